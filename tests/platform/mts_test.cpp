// SPDX-License-Identifier: Apache-2.0
// Messages made by tests: handles, source addresses, staleness; queue VDCs.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/mts.h"
#include "platform/testkit.h"

namespace {

// Messages and queue VDCs outlive a single test, so the state is reset on both sides of each one.
class Mts : public ::testing::Test {
protected:
    void SetUp() override { pf_reset(); }
    void TearDown() override { pf_reset(); }
};

TEST_F(Mts, MadeMessageCarriesItsHandleFieldsAndSourceAddress) {
    const char payload[] = "data";
    mts_msg_t msg;
    // The fill pattern exposes fields that pf_msg_make leaves unwritten: queue must come back as
    // 0, not as 0xEE bytes.
    memset(&msg, 0xEE, sizeof msg);
    ASSERT_EQ(pf_msg_make(&msg, 4242, payload, sizeof payload, 0x01020304, 77, 5), 0u);
    EXPECT_EQ(msg.magic, MTS_MSG_MAGIC);
    EXPECT_NE(msg.buf_id, 0u);
    EXPECT_EQ(msg.opcode, 4242u);
    EXPECT_NE(msg.rr_token, 0u);  // every message has a token
    EXPECT_EQ(msg.queue, 0u);
    // The last argument, 5, is checked through its raw byte offset, so a change to the handle's
    // layout fails here.
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&msg)[24], 5);

    mts_addr_t addr{};
    EXPECT_EQ(mts_saddr_get(&msg, &addr), 0u);
    EXPECT_EQ(addr.node, 0x01020304u);
    EXPECT_EQ(addr.sap, 77u);

    mts_msg_t copy = msg;  // a copied handle names the same message
    addr = {};
    EXPECT_EQ(mts_saddr_get(&copy, &addr), 0u);
    EXPECT_EQ(addr.sap, 77u);
    pf_msg_free(&msg);
}

TEST_F(Mts, HandlesThatNameNoMessageAreRefusedWithAZeroedAddress) {
    mts_msg_t freed;
    ASSERT_EQ(pf_msg_make(&freed, 1, nullptr, 0, 9, 9, 0), 0u);
    pf_msg_free(&freed);
    mts_msg_t reused;  // likely the same slot, with a newer generation
    ASSERT_EQ(pf_msg_make(&reused, 2, nullptr, 0, 8, 8, 0), 0u);

    mts_msg_t zeroed{};
    // This handle and the next start as copies of a live one, so only the single changed field can
    // cause the refusal.
    mts_msg_t no_magic = reused;
    no_magic.magic = 0;
    mts_msg_t out_of_range = reused;
    out_of_range.buf_id = 1000000;
    for (const mts_msg_t *h : {&freed, &zeroed, &no_magic, &out_of_range}) {
        // The address starts as 1, 1 so that the zeroing on refusal is visible.
        mts_addr_t addr{1, 1};
        EXPECT_NE(mts_saddr_get(h, &addr), 0u);
        EXPECT_EQ(addr.node, 0u);
        EXPECT_EQ(addr.sap, 0u);
    }
    mts_addr_t addr{1, 1};
    EXPECT_NE(mts_saddr_get(nullptr, &addr), 0u);
    EXPECT_EQ(addr.node, 0u);
    EXPECT_NE(mts_saddr_get(&reused, nullptr), 0u);

    EXPECT_EQ(mts_saddr_get(&reused, &addr), 0u);
    EXPECT_EQ(addr.node, 8u);
    pf_msg_free(&freed);  // a second free of a stale handle is harmless
    // Had the stale free released the slot by number alone, the newer message would be gone here.
    EXPECT_EQ(mts_saddr_get(&reused, &addr), 0u);
}

TEST_F(Mts, MakeRefusesMissingArguments) {
    mts_msg_t msg;
    EXPECT_NE(pf_msg_make(nullptr, 1, nullptr, 0, 0, 0, 0), 0u);
    // A null payload is refused only with a length: the same null with length 0 makes a message in
    // the tests above.
    EXPECT_NE(pf_msg_make(&msg, 1, nullptr, 4, 0, 0, 0), 0u);
}

TEST_F(Mts, QueueVdcIsWhatTheTestSetElseZero) {
    EXPECT_EQ(mts_get_q_vdc(10), 0);
    pf_set_q_vdc(10, 3);
    pf_set_q_vdc(11, 0xFFFF);
    EXPECT_EQ(mts_get_q_vdc(10), 3);
    // The largest 16-bit value must come back whole, neither negative nor taken for unset.
    EXPECT_EQ(mts_get_q_vdc(11), 0xFFFF);
    EXPECT_EQ(mts_get_q_vdc(12), 0);
}

TEST_F(Mts, ResetReleasesEveryMessage) {
    mts_msg_t msg;
    ASSERT_EQ(pf_msg_make(&msg, 1, nullptr, 0, 9, 9, 0), 0u);
    pf_reset();
    // The handle still has its old magic and buf_id, so the refusal must come from the message
    // store.
    mts_addr_t addr;
    EXPECT_NE(mts_saddr_get(&msg, &addr), 0u);
}

}  // namespace
