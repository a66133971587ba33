// SPDX-License-Identifier: Apache-2.0
#include "pss_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/testkit.h"

namespace fs = std::filesystem;

// Runs pf_reset() before setting the new root, so state from an earlier test is dropped first;
// TearDown undoes these steps in reverse.
void PssTest::SetUp() {
    pf_reset();
    std::string tmpl = (fs::temp_directory_path() / "pss_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside tmpl itself, so base_ can be copied only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    ASSERT_EQ(pf_set_root(root_.c_str()), 0);
}

void PssTest::TearDown() {
    // Stores are closed before the root is switched and their files are deleted.
    pf_pss_close_all();
    pf_set_root(nullptr);
    pf_reset();
    // With an error code, a failed removal doesn't throw out of the teardown.
    std::error_code ec;
    fs::remove_all(base_, ec);
}

uint32_t PssTest::open(const std::string &name, uint32_t mode, const pss2_params_t *params) {
    // Starts non-zero so that the check below passes only if pss2_open itself writes 0.
    uint32_t error = 0xDEAD;
    const uint32_t h = pss2_open(name.c_str(), mode, 0x1234, 0, params, &error);
    EXPECT_EQ(error, 0u) << name << " mode " << mode;
    EXPECT_NE(h, 0u) << name << " mode " << mode;
    return h;
}

uint32_t PssTest::open_error(const char *name, uint32_t mode, const pss2_params_t *params) {
    uint32_t error = 0;
    const uint32_t h = pss2_open(name, mode, 0x1234, 0, params, &error);
    EXPECT_EQ(h, 0u) << (name ? name : "(null)") << " mode " << mode;
    // An unexpected handle is closed so that it doesn't stay open for the rest of the test.
    if (h != 0) pss2_close(h);
    return error;
}

pss2_datum_t datum(const std::string &s) { return pss2_datum_t{s.data(), static_cast<uint32_t>(s.size())}; }
// The length leaves out the terminating NUL: "k" gives 1.
pss2_datum_t datum(const char *s) { return pss2_datum_t{s, static_cast<uint32_t>(strlen(s))}; }

uint32_t PssTest::put(uint32_t h, const std::string &key, const std::string &value) {
    const pss2_datum_t k = datum(key), v = datum(value);
    return pss2_store(h, &k, &v);
}

std::optional<std::string> PssTest::get(uint32_t h, const std::string &key, uint32_t *error) {
    const pss2_datum_t k = datum(key);
    uint32_t e = 0xDEAD;
    const pss2_datum_t *v = pss2_fetch(h, &k, &e);
    if (error != nullptr) *error = e;
    // Pointer and error word must agree: null needs a non-zero error, a value needs 0.
    if (v == nullptr) {
        EXPECT_NE(e, 0u);
        return std::nullopt;
    }
    EXPECT_EQ(e, 0u);
    // Copies by length, so values with NUL bytes come back whole.
    return std::string(static_cast<const char *>(v->data), v->length);
}

uint32_t PssTest::del(uint32_t h, const std::string &key, uint32_t flags) {
    const pss2_datum_t k = datum(key);
    return pss2_delete(h, &k, flags);
}

std::string PssTest::file(const std::string &name) {
    char path[4096];
    EXPECT_EQ(pf_pss_path(name.c_str(), path, sizeof path), 0u) << name;
    return path;
}

std::vector<std::string> PssTest::tree() const {
    std::vector<std::string> out;
    std::error_code ec;
    // On an error the iterator becomes the end iterator, so a missing base_ gives an empty list.
    for (auto it = fs::recursive_directory_iterator(base_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(fs::relative(it->path(), base_).string());
    // Directory order is unspecified; sorting makes two listings comparable.
    std::sort(out.begin(), out.end());
    return out;
}
