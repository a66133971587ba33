/* SPDX-License-Identifier: Apache-2.0 */
// Records and tables shaped like the client's two message formats, a
// byte builder for hand-made encodings, and guarded buffers that fault on
// any read past their end.
#ifndef TESTS_PLATFORM_TLVU_FIXTURE_H
#define TESTS_PLATFORM_TLVU_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/testkit.h"
#include "platform/tlvu.h"

namespace tt {

// ---- a header of three words (all kind 1) ----
struct hdr_rec {
    uint32_t first;
    uint32_t fsm_offset;
    uint32_t third;
};

// Zeroing by size is enough because this record owns no memory; cd_default_init has to free its
// string first.
inline uint32_t hdr_default_init(void *r) {
    memset(r, 0, sizeof(hdr_rec));
    return 0;
}

typedef TLVU_TABLE(3) hdr_tbl_t;
// Types 1, 2 and 3 follow the order of the struct's members, and TLVU_FIELD_END closes the list.
inline const hdr_tbl_t hdr_tbl = {{sizeof(hdr_rec), "hdr_rec", hdr_default_init, 0},
                                  {TLVU_FIELD_U32(1, hdr_rec, first), TLVU_FIELD_U32(2, hdr_rec, fsm_offset),
                                   TLVU_FIELD_U32(3, hdr_rec, third), TLVU_FIELD_END}};

// ---- an action word and an owned string (kind 1, kind 8) ----
struct cd_rec {
    uint32_t action;
    // Owned by the record and released with free(), so it must be null or come from malloc or
    // strdup, never a literal.
    char *uri;
};

// Frees the old string before clearing it, so the record must already hold null or a heap pointer:
// uninitialised memory would go to free().
inline uint32_t cd_default_init(void *r) {
    auto *c = static_cast<cd_rec *>(r);
    c->action = 0;
    free(c->uri);
    c->uri = nullptr;
    return 0;
}
// The size counts the terminator: "abc" gives 4 and an empty string 1. A null record or string
// gives TLVU_SIZE_INVALID.
inline uint32_t cd_uri_data_sz(const void *r) {
    const auto *c = static_cast<const cd_rec *>(r);
    return c == nullptr || c->uri == nullptr ? TLVU_SIZE_INVALID : (uint32_t)strlen(c->uri) + 1;
}
// Hands out a fresh duplicate with *copy set to 1, so the record keeps its own string. The string
// must be non-null here; cd_uri_data_sz is the one that tests for that.
inline uint32_t cd_uri_to_tlv(const void *r, void *, const void **data, uint32_t *len, uint32_t *copy) {
    const auto *c = static_cast<const cd_rec *>(r);
    // 15 answers a null pointer, 1 a failed strdup; cd_uri_to_struct uses the same two codes.
    if (c == nullptr || data == nullptr || len == nullptr || copy == nullptr) return 15;
    *len = (uint32_t)strlen(c->uri) + 1;
    *data = strdup(c->uri);
    if (*data == nullptr) return 1;
    *copy = 1;
    return 0;
}
// No length is passed, so the data must end in a zero byte. The old string goes first: data must
// not point into it, and a failed strdup leaves the field null.
inline uint32_t cd_uri_to_struct(void *r, const void *data) {
    auto *c = static_cast<cd_rec *>(r);
    if (c == nullptr) return 15;
    free(c->uri);
    c->uri = strdup(static_cast<const char *>(data));
    return c->uri == nullptr ? 1 : 0;
}

typedef TLVU_TABLE(2) cd_tbl_t;
inline const cd_tbl_t cd_tbl = {
    {sizeof(cd_rec), "cd_rec", cd_default_init, 0},
    {TLVU_FIELD_U32(4, cd_rec, action),
     TLVU_FIELD_CONV(5, cd_rec, uri, cd_uri_to_tlv, cd_uri_to_struct, cd_uri_data_sz), TLVU_FIELD_END}};

// The codec takes a pointer to the header, so tables with different field counts pass through the
// same parameter type.
inline const tlvu_table_hdr_t *HDR = &hdr_tbl.hdr;
inline const tlvu_table_hdr_t *CD = &cd_tbl.hdr;

// ---- bytes ----
using Bytes = std::vector<uint8_t>;

// Most significant byte first: 0x01020304 becomes 01 02 03 04.
inline Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// String data with its terminator.
inline Bytes str(const std::string &s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
inline Bytes raw(const std::string &s) { return Bytes(s.begin(), s.end()); }
// A field whose length word is the data's size, or `len` when given.
inline Bytes field(uint32_t type, const Bytes &data) { return cat({be32(type), be32((uint32_t)data.size()), data}); }
// The length word may disagree with the data, which is how a test builds a field that claims too
// much or too little.
inline Bytes field_len(uint32_t type, uint32_t len, const Bytes &data) { return cat({be32(type), be32(len), data}); }
// The length word covers the fields but not the record's own 8-byte header: one field with 4 data
// bytes makes a body of 12 and 20 bytes in all.
inline Bytes record(std::initializer_list<Bytes> fields) {
    Bytes body = cat(fields);
    return cat({be32(TLVU_TYPE_RECORD), be32((uint32_t)body.size()), body});
}
// A record header saying `len` whatever follows.
inline Bytes record_len(uint32_t len, std::initializer_list<Bytes> fields) {
    return cat({be32(TLVU_TYPE_RECORD), be32(len), cat(fields)});
}

// For action 7 and "ab" the fields take 8 + 4 and 8 + 3 bytes, so the length word says 23 and the
// result has 31 bytes.
inline Bytes cd_bytes(uint32_t action, const std::string &uri) {
    return record({field(4, be32(action)), field(5, str(uri))});
}

// A copy of `n` bytes ending right before an inaccessible page: reading one
// byte past them faults.
class Guarded {
public:
    Guarded(const void *src, size_t n) : n_(n) {
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        // Whole pages for the data plus one guard page. With 4096-byte pages, n = 10 maps 8192
        // bytes and the data starts at offset 4086; n = 0 maps the guard page alone, so even the
        // first byte faults.
        span_ = ((n + page - 1) / page + 1) * page;
        base_ = static_cast<uint8_t *>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) abort();
        if (mprotect(base_ + span_ - page, page, PROT_NONE) != 0) abort();
        data_ = base_ + span_ - page - n;
        // With n = 0 data_ points into the guard page and src may be null, so there must be no
        // copy.
        if (n != 0) memcpy(data_, src, n);
    }
    explicit Guarded(const Bytes &b) : Guarded(b.data(), b.size()) {}
    // Keeps only the first n bytes, to cut an encoding short; n must not exceed b.size(), as the
    // copy reads that many.
    Guarded(const Bytes &b, size_t n) : Guarded(b.data(), n) {}
    ~Guarded() { munmap(base_, span_); }
    // A copy would unmap the same span a second time.
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;

    uint8_t *data() const { return data_; }
    uint32_t size() const { return (uint32_t)n_; }

private:
    uint8_t *base_;
    uint8_t *data_;
    size_t n_;
    size_t span_;
};

// Decode with the allocate option; null on failure.
inline cd_rec *decode_cd(const void *tlv, uint32_t len, uint32_t *rc) {
    void *r = nullptr;
    *rc = tlvu_table_convert_tlv_to_struct(&r, tlv, len, CD, TLVU_OPT_ALLOC);
    return static_cast<cd_rec *>(r);
}

inline Bytes encode(const tlvu_table_hdr_t *table, const void *rec, void *arg = nullptr) {
    void *buf = nullptr;
    uint32_t len = 0;
    const uint32_t rc = tlvu_table_convert_struct_to_tlv(&buf, 0, table, rec, &len, arg, TLVU_OPT_ALLOC);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. After a failure the caller gets whatever was produced, possibly nothing.
    EXPECT_EQ(rc, TLVU_OK) << tlvu_strerror(rc);
    Bytes out;
    if (buf != nullptr) out.assign(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + len);
    free(buf);
    return out;
}

class Tlvu : public ::testing::Test {
protected:
    void SetUp() override { pf_reset(); }
    void TearDown() override { pf_script_clear(nullptr); }
};

}  // namespace tt

#endif
