// SPDX-License-Identifier: Apache-2.0
// A notification in the service's hand goes through the update handler,
// the payload accessor and the save before drop, and each step asks the
// SDB library itself: the save reads the context list and has it
// confirmed again, and sees the payload, the registry and the SDB as they
// are at the drop (rewritten, refiled or moved on by another message).
// Each case runs with debug output off and on; both must store the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "msg/msg_fixture.h"
#include "platform/fu.h"
#include "platform/sdb_codes.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "support/testkit_helpers.h"

namespace {

constexpr uint32_t kOpc = 601;

void debug_output(bool on) {
    if (on) {
        qt::capture_debug();
        return;
    }
    pf_dbg_channel_enable(QORM_DBG_ERROR, 0);
    pf_dbg_channel_enable(QORM_DBG_DEBUG, 0);
    pf_records_clear();
}

class MsgInHand : public MsgTest, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        MsgTest::SetUp();
        make_subscriber(kVdc, QORM_SBCR_READ_TOKENS);
        record_ = file_record("routes", {kOpc});
        file_update_handler(kOpc);
        open_queues({kOpc});
        ASSERT_EQ(sdb_pub_create(record_->sdb_uri), 0u);
        debug_output(GetParam());
    }

    qorm_sdb_info_t *record_ = nullptr;
};

TEST_P(MsgInHand, HandledUpdateIsReadByEachStepAndStoredOnce) {
    mts_msg_t msg = publish_and_receive(kOpc, record_->sdb_uri, text_bytes("data"));
    pf_calls_reset();
    EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &msg), 0u);
    EXPECT_EQ(pf_calls("sdb_get_context"), 1u);
    EXPECT_EQ(pf_calls("sdb_refresh_context"), 1u);
    const uint8_t *data = qorm_sdb_msg_payload_get(&msg);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), 4), "data");
    EXPECT_EQ(pf_calls("sdb_get_context"), 2u);  // the accessor reads the list itself
    EXPECT_EQ(qorm_pre_mts_drop(sub_q_, &msg), 0u);
    EXPECT_EQ(stored_token(record_), pub_context(record_->sdb_uri));
    // The save reads the list and has the SDB library confirm it once more,
    // although the handler did both for this very message.
    EXPECT_EQ(pf_calls("sdb_get_context"), 3u);
    EXPECT_EQ(pf_calls("sdb_refresh_context"), 2u);
    EXPECT_EQ(pf_calls("pss2_store"), 1u);
    // The update handler's result line, on the answer asked before it.
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "msg_handler rcode: 0(").size(), GetParam() ? 1u : 0u);
    fu_mts_drop(sub_q_, &msg);
}

// The handler's refresh accepted the contexts, the drop's answers stale:
// the drop's verdict decides, and nothing is stored.
TEST_P(MsgInHand, HandledUpdateWhoseDropRefreshAnswersStaleStoresNothing) {
    mts_msg_t msg = publish_and_receive(kOpc, record_->sdb_uri);
    EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &msg), 0u);
    EXPECT_EQ(context_of(record_), pub_context(record_->sdb_uri));
    ASSERT_EQ(pf_script("sdb_refresh_context", 1, 1, SDB_ERR_CONTEXT_STALE), 0u);
    pf_calls_reset();
    EXPECT_EQ(qorm_pre_mts_drop(sub_q_, &msg), 0u);
    EXPECT_EQ(pf_calls("sdb_refresh_context"), 1u);
    EXPECT_EQ(pf_calls("pss2_store"), 0u);
    EXPECT_FALSE(has_stored_token(record_));
    if (GetParam()) {
        EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, std::string("ignore update/create notification of ") +
                                                       record_->sdb_uri + ". 0x411a0014\n")
                      .size(),
                  1u);
    }
    fu_mts_drop(sub_q_, &msg);
}

// A newer notification saved before the handled one is dropped: the
// handled one is stale by then, and stores nothing over the newer save.
TEST_P(MsgInHand, SaveOfANewerMessageInBetweenMakesTheHandledOneStale) {
    mts_msg_t older = publish_and_receive(kOpc, record_->sdb_uri);
    mts_msg_t newer = publish_and_receive(kOpc, record_->sdb_uri);
    EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &older), 0u);
    EXPECT_EQ(qorm_pre_mts_drop(sub_q_, &newer), 0u);
    const uint32_t stores = pf_calls("pss2_store");
    EXPECT_EQ(stores, 1u);

    EXPECT_EQ(qorm_pre_mts_drop(sub_q_, &older), 0u);
    EXPECT_EQ(pf_calls("pss2_store"), stores);
    if (GetParam()) {
        EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, std::string("ignore update/create notification of ") +
                                                       record_->sdb_uri + ". 0x411a0014\n")
                      .size(),
                  1u);
    }
    fu_mts_drop(sub_q_, &older);
    fu_mts_drop(sub_q_, &newer);
}

// The service rewrites the context area after the handler read it: the
// save reads what the payload says now (an SDB nobody filed).
TEST_P(MsgInHand, AreaRewrittenAfterTheHandlerIsReadAgain) {
    mts_msg_t msg = publish_and_receive(kOpc, record_->sdb_uri);
    EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &msg), 0u);
    auto *payload = static_cast<uint8_t *>(mts_payload_get(&msg));
    const uint32_t size = mts_payload_size(&msg);
    const std::string uri = record_->sdb_uri;
    uint8_t *at = std::search(payload, payload + size, uri.begin(), uri.end());
    ASSERT_NE(at, payload + size);
    at[uri.size() - 1] ^= 0x20;  // "routes" becomes "routeS"

    EXPECT_EQ(qorm_pre_mts_drop(sub_q_, &msg), 0u);
    EXPECT_EQ(pf_calls("pss2_store"), 0u);
    EXPECT_FALSE(has_stored_token(record_));
    if (GetParam()) {
        EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, " not found rcode 0x").size(), 1u);
    }
    fu_mts_drop(sub_q_, &msg);
}

// The record the handler found is replaced under the same URI before the
// drop: the save goes to the record filed now, with its context.
TEST_P(MsgInHand, RecordReplacedAfterTheHandlerIsLookedUpAgain) {
    mts_msg_t msg = publish_and_receive(kOpc, record_->sdb_uri);
    EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &msg), 0u);
    const std::string uri = record_->sdb_uri;
    qorm_sdb_info_t *removed = nullptr;
    ASSERT_EQ(qorm_sdb_sharedb_remove(qorm_sdb_sharedb, record_->sdb_uri, &removed), 0u);
    ASSERT_EQ(removed, record_);  // kept until the end: another record's memory

    qorm_sdb_info_t *again = file_record("routes", {kOpc});
    ASSERT_EQ(std::string(again->sdb_uri), uri);
    const Bytes given(16, 0x5A);
    again->context = static_cast<uint8_t *>(mtrack_alloc(404, QORM_SDB_MEM_sdb_context_t, 16));
    std::copy(given.begin(), given.end(), again->context);
    again->context_len = 16;

    EXPECT_EQ(qorm_pre_mts_drop(sub_q_, &msg), 0u);
    EXPECT_EQ(stored_token(again), given);
    fu_mts_drop(sub_q_, &msg);
    EXPECT_EQ(qorm_sdb_info_destroy(removed), 0u);
}

// Another message handled in between: the first one's save judges its
// contexts again and stores the record's context as it is now.
TEST_P(MsgInHand, AnotherMessageHandledInBetweenIsJudgedAgain) {
    mts_msg_t first = publish_and_receive(kOpc, record_->sdb_uri);
    mts_msg_t second = publish_and_receive(kOpc, record_->sdb_uri);
    EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &first), 0u);
    EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &second), 0u);
    pf_calls_reset();

    EXPECT_EQ(qorm_pre_mts_drop(sub_q_, &first), 0u);  // stale now
    EXPECT_EQ(pf_calls("sdb_refresh_context"), 1u);
    EXPECT_EQ(pf_calls("pss2_store"), 0u);
    EXPECT_EQ(qorm_pre_mts_drop(sub_q_, &second), 0u);
    EXPECT_EQ(stored_token(record_), pub_context(record_->sdb_uri));
    fu_mts_drop(sub_q_, &first);
    fu_mts_drop(sub_q_, &second);
}

INSTANTIATE_TEST_SUITE_P(Debug, MsgInHand, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &p) { return p.param ? "On" : "Off"; });

}  // namespace
