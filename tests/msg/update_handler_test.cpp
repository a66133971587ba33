// SPDX-License-Identifier: Apache-2.0
// The update handler and context population: a published update reaches
// the handler through qorm_sdb_process_msg, and the records take over the
// contexts of the message's list, in memory only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "msg/msg_fixture.h"
#include "platform/fu.h"
#include "platform/sdb_publisher.h"
#include "platform/syserr.h"
#include "platform/testkit.h"
#include "support/test_tracker.h"
#include "support/testkit_helpers.h"

namespace {

// One opcode ties a test together: it goes to file_record, file_update_handler, open_queues and
// make_msg, and a test that uses several of these must give each of them the same value.
constexpr uint32_t kUpdateOpc = 601;

// The tests reach the context population in two ways: through qorm_sdb_process_msg with a whole
// message, or directly through populate(), which builds the list from given entries and so needs
// no publisher, queue or filed handler.
class UpdatePath : public MsgTest {
  protected:
    // A context list as the SDB library hands it out for an area.
    sdb_context_entry_t *list_of(const Bytes &area_bytes, uint32_t *count) {
        // The list is still in use after this method returns, so the area is copied into a member.
        // Entries pointing into a local copy would dangle by the time populate passes them on.
        area_ = area_bytes;
        sdb_context_entry_t *entries = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(sdb_get_context_buf_n(area_.data(), static_cast<uint32_t>(area_.size()), &entries, count, &len), 0u);
        return entries;
    }
    uint32_t populate(const std::vector<std::pair<std::string, Bytes>> &entries) {
        uint32_t count = 0;
        sdb_context_entry_t *list = list_of(area(entries), &count);
        mts_msg_t msg = make_msg(kUpdateOpc, {});
        uint32_t rc = 0;
        // capture_stdout hands back the printed text, which is dropped here, so the result code
        // has to leave the lambda through rc.
        qt::capture_stdout([&] { rc = populate_sdb_context(&msg, list, count); });
        pf_msg_free(&msg);
        return rc;
    }
    // Gives a record an old context for the code under test to replace. The bytes come from
    // mtrack_alloc under the context type, so they show up in live_by_type. A buffer already on
    // the record is not freed, so call this only while its context is null.
    static void give_context(qorm_sdb_info_t *record, const Bytes &bytes) {
        record->context = static_cast<uint8_t *>(mtrack_alloc(404, QORM_SDB_MEM_sdb_context_t,
                                                              static_cast<uint32_t>(bytes.size())));
        std::copy(bytes.begin(), bytes.end(), record->context);
        record->context_len = static_cast<uint32_t>(bytes.size());
    }
    Bytes area_;
};

TEST_F(UpdatePath, PublishedUpdateReachesTheHandlerAndTheRecordTakesItsContext) {
    make_subscriber(kVdc, QORM_SBCR_READ_TOKENS);
    qorm_sdb_info_t *record = file_record("routes", {kUpdateOpc});
    file_update_handler(kUpdateOpc);
    open_queues({kUpdateOpc});
    ASSERT_EQ(sdb_pub_create(record->sdb_uri), 0u);

    mts_msg_t msg = publish_and_receive(kUpdateOpc, record->sdb_uri, text_bytes("payload!"));
    EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &msg), 0u);
    // One message must cause exactly one refresh. Nothing else was published in between, so the
    // publisher's current context is the one the record has to hold.
    EXPECT_EQ(pf_calls("sdb_refresh_context"), 1u);
    EXPECT_EQ(context_of(record), pub_context(record->sdb_uri));

    // The service finds its data behind the area; nothing is stored yet.
    const uint8_t *data = qorm_sdb_msg_payload_get(&msg);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), 8), "payload!");
    EXPECT_FALSE(has_stored_token(record));
    EXPECT_EQ(pf_calls("pss2_store"), 0u);

    // A later update replaces the context.
    fu_mts_drop(sub_q_, &msg);
    msg = publish_and_receive(kUpdateOpc, record->sdb_uri);
    EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &msg), 0u);
    EXPECT_EQ(context_of(record), pub_context(record->sdb_uri));
    fu_mts_drop(sub_q_, &msg);
}

// The context buffer given back and allocated again for each update is
// logged as every typed allocation is, on the debug channel when it is on,
// and not at all when it is off.
TEST_F(UpdatePath, EachUpdatesContextBufferIsLoggedWhenDebugLinesAreWanted) {
    make_subscriber(kVdc, QORM_SBCR_READ_TOKENS);
    qorm_sdb_info_t *record = file_record("routes", {kUpdateOpc});
    file_update_handler(kUpdateOpc);
    open_queues({kUpdateOpc});
    ASSERT_EQ(sdb_pub_create(record->sdb_uri), 0u);
    const std::string malloc_line = "Malloc in populate_sdb_context@utils/fsmutils/qorm_client[";
    const std::string free_line = "Free ptr in populate_sdb_context@utils/fsmutils/qorm_client[";
    for (const bool on : {true, false, true}) {
        SCOPED_TRACE(on ? "debug on" : "debug off");
        pf_dbg_channel_enable(QORM_DBG_DEBUG, on ? 1 : 0);
        pf_records_clear();
        mts_msg_t msg = publish_and_receive(kUpdateOpc, record->sdb_uri);
        const bool had_buffer = record->context != nullptr;
        qt::capture_stdout([&] { EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &msg), 0u); });
        EXPECT_EQ(context_of(record), pub_context(record->sdb_uri));
        EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, malloc_line).size(), on ? 1u : 0u);
        // The first update has no buffer to give back yet.
        EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, free_line).size(), on && had_buffer ? 1u : 0u);
        fu_mts_drop(sub_q_, &msg);
    }
}

TEST_F(UpdatePath, RefusedRefreshLeavesTheRecordsAndStillAnswersZero) {
    make_subscriber(kVdc, QORM_SBCR_READ_TOKENS);
    qorm_sdb_info_t *record = file_record("routes", {kUpdateOpc});
    file_update_handler(kUpdateOpc);
    open_queues({kUpdateOpc});
    ASSERT_EQ(sdb_pub_create(record->sdb_uri), 0u);
    // Both messages are received before either is processed, which lets the test hand them over in
    // reverse order.
    mts_msg_t older = publish_and_receive(kUpdateOpc, record->sdb_uri);
    mts_msg_t newer = publish_and_receive(kUpdateOpc, record->sdb_uri);

    EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &newer), 0u);
    // This is a copy of the bytes, so a later write to the record's buffer cannot change what it
    // is compared with.
    const Bytes newest = context_of(record);
    qt::capture_debug();
    EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &older), 0u);  // the SDB library says stale
    EXPECT_EQ(context_of(record), newest);
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "rcode[411a0014]\n").size(), 1u);
    fu_mts_drop(sub_q_, &older);
    fu_mts_drop(sub_q_, &newer);
}

// Whatever the SDB library refuses a refresh with, no record of the
// message's list takes a context from it, with debug output on or off.
TEST_F(UpdatePath, ARefusedRefreshLeavesEveryListedRecordsContextAsItWas) {
    make_subscriber(kVdc, QORM_SBCR_READ_TOKENS);
    file_update_handler(kUpdateOpc);
    open_queues({kUpdateOpc});
    std::vector<qorm_sdb_info_t *> records;
    for (const char *name : {"a", "b", "c"}) records.push_back(file_record(name, {kUpdateOpc}));
    for (size_t i = 0; i < records.size(); ++i) give_context(records[i], Bytes(SDB_TOKEN_LEN, static_cast<uint8_t>(i)));
    const Bytes payload = area({{records[0]->sdb_uri, Bytes(SDB_TOKEN_LEN, 0xA0)},
                                {records[1]->sdb_uri, Bytes(SDB_TOKEN_LEN, 0xB0)},
                                {records[2]->sdb_uri, Bytes(SDB_TOKEN_LEN, 0xC0)}});
    for (const bool dbg : {false, true})
        for (const uint32_t refusal : {SDB_ERR_CONTEXT_STALE, SDB_ERR_CONTEXT_REJECTED, SDB_ERR_NO_MEMORY}) {
            SCOPED_TRACE(std::to_string(refusal) + (dbg ? ", debug on" : ", debug off"));
            if (dbg) {
                qt::capture_debug();
            } else {
                pf_dbg_channel_enable(QORM_DBG_DEBUG, 0);
            }
            const uint32_t made = test_tracker::stats().allocs_by_type[QORM_SDB_MEM_sdb_context_t];
            ASSERT_EQ(pf_script("sdb_refresh_context", 1, 1, refusal), 0u);
            mts_msg_t msg = make_msg(kUpdateOpc, payload);
            EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &msg), 0u);
            pf_msg_free(&msg);
            pf_script_clear("sdb_refresh_context");
            for (size_t i = 0; i < records.size(); ++i)
                EXPECT_EQ(context_of(records[i]), Bytes(SDB_TOKEN_LEN, static_cast<uint8_t>(i))) << records[i]->sdb_uri;
            EXPECT_EQ(test_tracker::stats().allocs_by_type[QORM_SDB_MEM_sdb_context_t], made);
        }
}

TEST_F(UpdatePath, UnreadableContextListIsReturnedAndWrittenToTheEventHistory) {
    make_subscriber(kVdc, QORM_SBCR_READ_TOKENS);
    file_update_handler(kUpdateOpc);
    // The text is no context area, so the message is built by hand without publisher or queues and
    // is released with pf_msg_free.
    mts_msg_t msg = make_msg(kUpdateOpc, text_bytes("no context area here"));
    qt::capture_debug();
    uint32_t rc = 0;
    const std::string out = qt::capture_stdout([&] { rc = qorm_sdb_process_msg(1, &msg); });
    EXPECT_EQ(rc, SDB_ERR_BAD_AREA);
    EXPECT_EQ(qt::hist_matching(0x1940001, std::string("sdb_get_context failed with rcode[") +
                                               syserr2str(SDB_ERR_BAD_AREA) + "]")
                  .size(),
              1u);
    // Only the fixed part of the assert text is searched for, since the line number printed after
    // it moves with the source.
    EXPECT_NE(out.find("Func name: qorm_sdb_sharedb_update_msg_handler Assert line: "), std::string::npos);
    EXPECT_EQ(pf_calls("sdb_refresh_context"), 0u);
    pf_msg_free(&msg);
}

TEST_F(UpdatePath, LatestVdcRecordsAreNotTouched) {
    make_subscriber(kVdc, QORM_SBCR_READ_LATEST);
    qorm_sdb_info_t *record = file_record("routes", {kUpdateOpc});
    qt::capture_debug();
    // The list names the record's own URI with 16 bytes, yet the call succeeds without using them:
    // with READ_LATEST the context pointer stays null.
    EXPECT_EQ(populate({{record->sdb_uri, Bytes(16, 1)}}), 0u);
    EXPECT_EQ(record->context, nullptr);
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "sbcr is reading with latest\n").size(), 1u);
}

TEST_F(UpdatePath, EachListedRecordGetsABufferOfItsOwnEntry) {
    make_subscriber(kVdc, QORM_SBCR_READ_TOKENS);
    qorm_sdb_info_t *a = file_record("a", {kUpdateOpc});
    qorm_sdb_info_t *b = file_record("b", {kUpdateOpc});
    qorm_sdb_info_t *untokened = file_record("c", {kUpdateOpc}, 0, 0);
    give_context(a, Bytes(40, 0xAA));
    // Taken while a's 40-byte buffer is live. Afterwards a has swapped one buffer for another
    // (+0), c has none (+0) and b has its first (+1), hence live_before + 1.
    const uint32_t live_before = test_tracker::stats().live_by_type[QORM_SDB_MEM_sdb_context_t];

    EXPECT_EQ(populate({{a->sdb_uri, Bytes(3, 1)}, {untokened->sdb_uri, Bytes(5, 2)}, {b->sdb_uri, Bytes(7, 3)}}), 0u);
    EXPECT_EQ(context_of(a), Bytes(3, 1));
    EXPECT_EQ(context_of(b), Bytes(7, 3));
    EXPECT_EQ(untokened->context, nullptr);  // not read with tokens
    // a's old buffer went before its new one came: one buffer per SDB.
    EXPECT_EQ(test_tracker::stats().live_by_type[QORM_SDB_MEM_sdb_context_t], live_before + 1);

    // An empty list is a success and leaves the contexts from the call before in place.
    EXPECT_EQ(populate({}), 0u);
    EXPECT_EQ(context_of(a), Bytes(3, 1));
}

// Whatever the lengths, the old buffer is released and a new one made:
// the memory tracker sees one release and one allocation per context.
TEST_F(UpdatePath, EveryNewContextReleasesTheOldBufferAndGetsANewOne) {
    make_subscriber(kVdc, QORM_SBCR_READ_TOKENS);
    qorm_sdb_info_t *a = file_record("a", {kUpdateOpc});
    struct LengthCase {
        const char *name;
        size_t old_len;
        size_t new_len;
    };
    const LengthCase cases[] = {
        {"same length", 16, 16},
        {"shorter", 16, 4},
        {"longer", 4, 24},
        {"same length, one byte", 1, 1},
    };
    for (const LengthCase &c : cases) {
        SCOPED_TRACE(c.name);
        give_context(a, Bytes(c.old_len, 0xAA));
        const test_tracker::Stats before = test_tracker::stats();
        EXPECT_EQ(populate({{a->sdb_uri, Bytes(c.new_len, 0x5C)}}), 0u);
        const test_tracker::Stats &after = test_tracker::stats();
        EXPECT_EQ(context_of(a), Bytes(c.new_len, 0x5C));
        EXPECT_EQ(after.frees, before.frees + 1);
        EXPECT_EQ(after.allocs_by_type[QORM_SDB_MEM_sdb_context_t],
                  before.allocs_by_type[QORM_SDB_MEM_sdb_context_t] + 1);
        EXPECT_EQ(after.live_by_type[QORM_SDB_MEM_sdb_context_t], before.live_by_type[QORM_SDB_MEM_sdb_context_t]);
        EXPECT_EQ(after.last_type, static_cast<uint32_t>(QORM_SDB_MEM_sdb_context_t));
        mtrack_free(a->context);
        a->context = nullptr;
        a->context_len = 0;
    }
}

TEST_F(UpdatePath, ResultIsTheLookupOfTheLastEntry) {
    make_subscriber(kVdc, QORM_SBCR_READ_TOKENS);
    qorm_sdb_info_t *a = file_record("a", {kUpdateOpc});
    const std::string unknown = "volatile:/dev/shm/2/unknown";

    // An unknown URI does not stop the walk, and only the last lookup decides the result. A
    // failure therefore does not mean that nothing was applied, and the zero two lines below hides
    // a miss on the first entry.
    EXPECT_NE(populate({{a->sdb_uri, Bytes(4, 9)}, {unknown, Bytes(4, 8)}}), 0u);
    EXPECT_EQ(context_of(a), Bytes(4, 9));  // applied although the result is a failure
    EXPECT_EQ(populate({{unknown, Bytes(4, 8)}, {a->sdb_uri, Bytes(2, 7)}}), 0u);
    EXPECT_EQ(context_of(a), Bytes(2, 7));
}

TEST_F(UpdatePath, FailedContextAllocationLeavesNoLengthWithoutBytes) {
    make_subscriber(kVdc, QORM_SBCR_READ_TOKENS);
    qorm_sdb_info_t *a = file_record("a", {kUpdateOpc});
    qorm_sdb_info_t *b = file_record("b", {kUpdateOpc});
    qorm_sdb_info_t *c = file_record("c", {kUpdateOpc});
    give_context(b, Bytes(6, 0xBB));
    give_context(c, Bytes(6, 0xCC));

    test_tracker::fail_nth(2, false);  // a's buffer is made, b's is refused
    // Unlike an unknown URI, a refused allocation ends the walk at once with 1, so c keeps its old
    // six bytes.
    EXPECT_EQ(populate({{a->sdb_uri, Bytes(3, 1)}, {b->sdb_uri, Bytes(9, 2)}, {c->sdb_uri, Bytes(5, 3)}}), 1u);
    EXPECT_EQ(context_of(a), Bytes(3, 1));
    // b's old buffer is already gone when the new one is refused. Pointer and length must both be
    // cleared: a length of 6 or 9 beside a null pointer would send readers to bytes that do not
    // exist.
    EXPECT_EQ(b->context, nullptr);
    EXPECT_EQ(b->context_len, 0u);
    EXPECT_EQ(context_of(c), Bytes(6, 0xCC));  // never visited
}

TEST_F(UpdatePath, MissingArgumentsAreRefused) {
    EXPECT_EQ(qt::capture_stdout([] { EXPECT_EQ(populate_sdb_context(nullptr, nullptr, 0), 15u); }).empty(), false);
    mts_msg_t msg = make_msg(kUpdateOpc, {});
    // The message is valid here, so the refusal comes from a count of 2 without a list to go with
    // it.
    qt::capture_stdout([&] { EXPECT_EQ(populate_sdb_context(&msg, nullptr, 2), 15u); });
    pf_msg_free(&msg);
}

}  // namespace
