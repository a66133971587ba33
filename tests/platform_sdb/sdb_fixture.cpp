// SPDX-License-Identifier: Apache-2.0
#include "sdb_fixture.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "platform/pss_testkit.h"
#include "platform/testkit.h"

namespace fs = std::filesystem;

// Gives each test its own temporary directory and a reset transport and SDB stub, and wraps the C
// calls for areas, contexts, queues and opens in helpers that return plain values. The helpers
// that check results use EXPECT, so a failed call marks the test failed and still returns
// something.
void SdbTest::SetUp() {
    pf_reset();
    sdb_stub_reset();
    std::string tmpl = (fs::temp_directory_path() / "sdb_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // mkdtemp has replaced the X's in tmpl in place, so the name is taken only now.
    base_ = tmpl;
    root_ = base_ + "/root";
    ASSERT_EQ(pf_set_root(root_.c_str()), 0);
    // Short receive slices: a test that expects nothing waits this long.
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 100);
}

void SdbTest::TearDown() {
    sdb_stub_reset();
    pf_set_root(nullptr);
    pf_reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(base_, ec);
}

Bytes area(const std::vector<std::pair<std::string, Bytes>> &entries) {
    std::vector<sdb_area_item_t> items;
    // Bound by reference because the items keep pointers into the entries; a copy would be gone
    // after each turn.
    for (const auto &[uri, tok] : entries)
        items.push_back(sdb_area_item_t{uri.c_str(), tok.data(), static_cast<uint32_t>(tok.size())});
    uint32_t len = 0;
    // The sizing pass: with no buffer the build must report too big, yet still set len.
    EXPECT_EQ(sdb_area_build(items.data(), static_cast<uint32_t>(items.size()), nullptr, 0, &len), SDB_ERR_TOO_BIG);
    Bytes out(len);
    EXPECT_EQ(sdb_area_build(items.data(), static_cast<uint32_t>(items.size()), out.data(), len, &len), 0u);
    return out;
}

Bytes context_of(const std::string &uri) {
    Bytes t(SDB_TOKEN_LEN);
    uint32_t len = 0;
    EXPECT_EQ(sdb_pub_context(uri.c_str(), t.data(), static_cast<uint32_t>(t.size()), &len), 0u) << uri;
    return t;
}

uint32_t open_queue(uint32_t sap, const std::vector<uint32_t> &opcodes) {
    const uint32_t q = mts_queue_open(sap, 1, 0);
    EXPECT_NE(q, 0u);
    for (uint32_t opc : opcodes) EXPECT_EQ(mts_options_set(q, opc, 0x11), 0);
    return q;
}

Received receive(uint32_t queue, const fu_mts_recv_sel_t *sel) {
    Received r;
    mts_msg_t m{};
    m.magic = MTS_MSG_MAGIC;
    if (fu_mts_recv(queue, &m, sel) != 0) return r;
    r.opcode = mts_opc_get(&m);
    r.token = mts_rr_token_get(&m);
    const auto *p = static_cast<const uint8_t *>(mts_payload_get(&m));
    if (p != nullptr) r.payload.assign(p, p + mts_payload_size(&m));
    // Dropped only after the payload has been copied out of the message.
    fu_mts_drop(queue, &m);
    return r;
}

// Checking the pending count first lets an empty queue end the loop without waiting out a receive
// timeout.
std::vector<Received> drain(uint32_t queue) {
    std::vector<Received> out;
    while (mts_queue_pending(queue) != 0) out.push_back(receive(queue));
    return out;
}

// Empty when the area does not parse or has no entries.
Bytes first_token(const Bytes &area_bytes) {
    sdb_context_entry_t *e = nullptr;
    uint32_t n = 0, len = 0;
    if (sdb_get_context_buf_n(area_bytes.data(), static_cast<uint32_t>(area_bytes.size()), &e, &n, &len) != 0 || n == 0)
        return {};
    return Bytes(e[0].token->bytes, e[0].token->bytes + e[0].token->len);
}

Bytes token(uint64_t instance, uint64_t seq) {
    Bytes t(SDB_TOKEN_LEN);
    for (int i = 0; i < 8; ++i) {
        // Most significant byte first: token(1, 0x0203) sets t[7] = 1, t[14] = 2 and t[15] = 3.
        t[i] = static_cast<uint8_t>(instance >> (56 - 8 * i));
        t[8 + i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
    }
    return t;
}

uint32_t open_with(const std::string &uri, const Bytes &tok) {
    // The token struct takes a mutable pointer, so it gets a copy that lives until sdb_open
    // returns.
    Bytes copy = tok;
    sdb_token_t t{static_cast<uint32_t>(copy.size()), copy.data()};
    const sdb_open_opt_t opt{SDB_OPEN_OPT_TOKEN, &t};
    return sdb_open(uri.c_str(), SDB_OPEN_SUBSCRIBE, 7, &opt, 0);
}
