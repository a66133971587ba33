// SPDX-License-Identifier: Apache-2.0
// Asking publishers for tokens: who is asked, what is sent, how long the
// subscriber waits, and what an answer does to the records.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/fu.h"
#include "platform/mts.h"
#include "platform/mts_service.h"
#include "platform/sdb_publisher.h"
#include "platform/sysmgr.h"
#include "platform/testkit.h"
#include "qorm/qorm_msg.h"
#include "subscriber/subscriber_fixture.h"
#include "support/test_tracker.h"

namespace sub {
namespace {

// The cases run the subscriber's token queries against a fake publisher, or against a bare queue
// that never replies, and read the outcome from record flags, the call log, debug lines and event
// history. Two flags carry the state: QORM_SDB_FLAG_TOKEN_QUERIED marks a query sent and not yet
// answered, QORM_SDB_FLAG_OPENED an SDB opened with its token. Subscriber init runs a query pass
// itself, so records, receivers and wait settings that should affect that pass must be in place
// before it. Later passes are started with qorm_query_pblr_for_token, and some cases hand an
// answer straight to the response handler.
constexpr uint32_t kWaitEntryType = QORM_SDB_MEM_char_uri_t;

class TokenQuery : public SubscriberTest {
  protected:
    // A short wait, so an unanswered query ends the pass quickly.
    static void bound_the_wait(int32_t ms) {
        // The wait is made of many short receives, so the receive timeout has to stay well below
        // the bound: with ms = 400 and 20 ms slices, about 20 receives fit.
        pf_set_setting(nullptr, "qorm_token_wait_ms", ms);
        pf_set_setting(nullptr, "mts_recv_timeout_ms", 20);
    }

    // Calls recorded for `queue` whose text starts with `call`.
    static size_t calls_on(const char *call, uint32_t queue) {
        // The trailing comma keeps queue numbers apart: "(q=1," does not match a call on queue 12.
        // Only calls logged after pf_record_calls(1) can be counted, so callers switch recording
        // on first.
        const std::string prefix = std::string(call) + "(q=" + std::to_string(queue) + ",";
        size_t n = 0;
        for (size_t i = 0; i < pf_call_log_count(); ++i)
            if (std::string(pf_call_log_at(i)).rfind(prefix, 0) == 0) ++n;
        return n;
    }

    uint32_t init(uint32_t flags = QORM_SBCR_READ_TOKENS) {
        qorm_sdb_sbcr_init_arg_t a = arg(flags);
        return qorm_sdb_subscriber_init(&a);
    }
};

TEST_F(TokenQuery, OnlyClosedSdbsOfTheVdcThatOthersPublishAreAsked) {
    // Each record but "plain" fails exactly one condition for being asked: a GSDB flag, being
    // published by this service, a query opcode of 0, or belonging to vdc 3 instead of 2.
    file({{"plain", 1001},
          {"gsdb", 1002, QORM_SDB_FLAG_GSDB},
          {"own", 1003},
          {"noquery", 1004, 0, 0},
          {"elsewhere", 1005, 0, kQueryOpc, 3}});
    for (const char *u : {"plain", "gsdb", "own"}) make_live(full(u));
    pf_set_created_by_pblr(full("own").c_str(), 1);
    start_publisher();
    qt::capture_debug();

    ASSERT_EQ(init(), 0u);

    // The publisher must have seen the query before its list is read. Comparing the whole list
    // afterwards also proves that no second URI was asked.
    ASSERT_EQ(sdb_fake_pub_wait(pub_, 1, 5000), 1u);
    EXPECT_EQ(queried_uris(), std::vector<std::string>{full("plain")});
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "skip " + full("elsewhere", 3) + "..doesnt belong to vdc 2\n").size(),
              1u);
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "URI " + full("gsdb") + " is GSDB. skip\n").size(), 1u);
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "service is publisher for uri " + full("own") + ". do not send query\n")
                  .size(),
              1u);
    EXPECT_EQ(qt::hist_matching(QORM_EVENT_CODE(QORM_ERROR_EVENT),
                                "): sbcr query opc is not specified for " + full("noquery"))
                  .size(),
              1u);
    EXPECT_NE(record(full("plain"))->db_flags & QORM_SDB_FLAG_OPENED, 0u);
    // Testing both bits against 0 shows that a skipped SDB was neither opened nor marked as asked,
    // so no answer is expected for it.
    for (const char *u : {"gsdb", "own"})
        EXPECT_EQ(record(full(u))->db_flags & (QORM_SDB_FLAG_OPENED | QORM_SDB_FLAG_TOKEN_QUERIED), 0u) << u;
}

TEST_F(TokenQuery, StandbyAsksNothingAndIgnoresAnswers) {
    file({{"alpha", 1001}});
    make_live(full("alpha"));
    start_publisher();
    // The state must be standby before init, since init would otherwise query the live publisher
    // and open alpha.
    pf_set_supstate(SYSMGR_SUPSTATE_STANDBY);
    ASSERT_EQ(init(), 0u);
    EXPECT_EQ(pf_calls("fu_mts_send_notify"), 0u);
    EXPECT_EQ(qorm_query_pblr_for_token(sdbq_), 0u);

    uint8_t area[512];
    uint32_t len = 0;
    const std::string uri = full("alpha");
    const char *uris[] = {uri.c_str()};
    ASSERT_EQ(sdb_pub_area(uris, 1, area, sizeof area, &len), 0u);
    mts_msg_t msg{};
    msg.magic = MTS_MSG_MAGIC;
    // A well-formed answer for a filed SDB is used here, so standby is the only reason left for
    // the handler to leave the record alone.
    pf_msg_make(&msg, kQueryOpc, area, len, mts_node_for_vdc(kVdc, 0), kPeerSap, kVdc - 1);
    // The message still counts as consumed in standby; only its effect on the record is
    // suppressed.
    EXPECT_EQ(qorm_sdb_sharedb_pblr_query_resp_msg_handler(sdbq_, &msg), QORM_SYSERR_MSG_CONSUMED);
    const qorm_sdb_info_t *r = record(uri);
    EXPECT_EQ(r->context, nullptr);
    EXPECT_EQ(r->db_flags & QORM_SDB_FLAG_OPENED, 0u);
    pf_msg_free(&msg);
}

TEST_F(TokenQuery, QueryWithoutReceiverLeavesTheSdbToALaterPass) {
    file({{"alpha", 1001}});
    make_live(full("alpha"));
    qt::capture_debug();
    ASSERT_EQ(init(), 0u);  // nobody to ask yet
    const qorm_sdb_info_t *r = record(full("alpha"));
    // With no receivers the queried flag must stay clear. Were it set, the next pass would skip
    // alpha and the SDB would never be asked.
    EXPECT_EQ(r->db_flags & QORM_SDB_FLAG_TOKEN_QUERIED, 0u);
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "query token of " + full("alpha") + " in vdc 2. nr_rcvrs 0\n").size(),
              1u);

    start_publisher();
    // An answer was handled: the pass reports it consumed, not 0.
    EXPECT_EQ(qorm_query_pblr_for_token(sdbq_), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_NE(r->db_flags & QORM_SDB_FLAG_OPENED, 0u);
    // Nothing left to ask.
    EXPECT_EQ(qorm_query_pblr_for_token(sdbq_), 0u);
}

TEST_F(TokenQuery, QueryCarriesTheUuidAndTheUriPaddedWithNuls) {
    // The longest name a record has is 255 characters: it still ends in NUL.
    const std::string long_uri(240, 'x');
    file({{"a", 1001}, {long_uri, 1002}});
    // A plain queue registered for the query opcode stands in for a publisher. It must exist
    // before init so that the send finds a receiver, and it keeps the messages for reading
    // afterwards.
    const uint32_t peer = mts_queue_open(kPeerSap, kVdc, 0);
    ASSERT_EQ(mts_options_set(peer, kQueryOpc, 0x11), 0);
    // Nobody answers these two queries, so init runs to its bound; 100 ms keeps that short.
    bound_the_wait(100);
    pf_set_uuid(0xA1B2C3D4u);
    ASSERT_EQ(init(), 0u);

    for (const std::string &uri : {full("a"), full(long_uri)}) {
        SCOPED_TRACE(uri.size());
        ASSERT_LE(uri.size(), 255u);
        mts_msg_t msg{};
        msg.magic = MTS_MSG_MAGIC;
        ASSERT_EQ(fu_mts_recv(peer, &msg, nullptr), 0u);
        // The payload has a fixed size whatever the URI length: 4 bytes of uuid and a 256-byte URI
        // field.
        ASSERT_EQ(mts_payload_size(&msg), 260u);
        const auto *p = static_cast<const uint8_t *>(mts_payload_get(&msg));
        uint32_t uuid = 0;
        // The uuid is copied out in host order, without a byte swap.
        memcpy(&uuid, p, 4);
        EXPECT_EQ(uuid, 0xA1B2C3D4u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(p + 4), uri.size()), uri);
        // For a URI of 255 characters the loop checks one byte, index 259, which is the
        // terminating NUL. For a short name it covers the whole rest of the field, so leftover
        // bytes from an earlier query would show.
        for (size_t i = 4 + uri.size(); i < 260; ++i) ASSERT_EQ(p[i], 0) << i;
        fu_mts_drop(peer, &msg);
    }
}

TEST_F(TokenQuery, SilentPublisherEndsTheWaitAtTheBoundWithThoseSdbsClosedAndQueried) {
    file({{"alpha", 1001}, {"beta", 1002}, {"gamma", 1003}});
    for (const char *u : {"alpha", "beta", "gamma"}) make_live(full(u));
    start_publisher(SDB_FAKE_SILENT);
    sdb_fake_step_t answer{};
    answer.mode = SDB_FAKE_ANSWER;
    // The pushed step is used up by the first query, alpha's; beta and gamma then fall back to the
    // silent mode the publisher was started with.
    ASSERT_EQ(sdb_fake_pub_push(pub_, &answer), 0u);  // only the first query is answered
    bound_the_wait(400);
    pf_record_calls(1);
    qt::capture_debug();

    ASSERT_EQ(init(), 0u);

    EXPECT_NE(record(full("alpha"))->db_flags & QORM_SDB_FLAG_OPENED, 0u);
    for (const char *u : {"beta", "gamma"}) {
        const qorm_sdb_info_t *r = record(full(u));
        // Masking both flags and comparing with one checks two things at once: the query is still
        // marked as sent, and the SDB is not open.
        EXPECT_EQ(r->db_flags & (QORM_SDB_FLAG_OPENED | QORM_SDB_FLAG_TOKEN_QUERIED), QORM_SDB_FLAG_TOKEN_QUERIED) << u;
        EXPECT_EQ(r->context, nullptr) << u;
    }
    // Unanswered queries do not fail init: it returns 0 and the vdc is marked as done all the
    // same.
    EXPECT_TRUE(qorm_global_info[kVdc].is_subscriber_init_done);
    EXPECT_EQ(qt::hist_matching(QORM_EVENT_CODE(QORM_ERROR_EVENT), "): vdc 2: 2 token queries unanswered after 400 ms")
                  .size(),
              1u);
    // Receives kept failing until the bound, each followed by a heartbeat
    // (the one further heartbeat is alpha's open with its token).
    EXPECT_FALSE(qt::dbg_matching(QORM_DBG_DEBUG, "mts_recv failed with " + std::to_string(ETIMEDOUT)).empty());
    // The receive that delivered alpha's answer is followed by a heartbeat like the failed ones,
    // so the two counts differ only by the one from the open.
    EXPECT_EQ(pf_calls("sysmgr_heartbeat"), calls_on("fu_mts_recv", sdbq_) + 1);
    // Every query and the one answer dropped; no wait entry left.
    EXPECT_EQ(calls_on("fu_mts_drop", sdbq_), 4u);
    EXPECT_EQ(test_tracker::stats().live_by_type[kWaitEntryType], 0u);

    // A queried SDB is not asked again by a later pass.
    const uint32_t asked = sdb_fake_pub_query_count(pub_);
    EXPECT_EQ(qorm_query_pblr_for_token(sdbq_), 0u);
    EXPECT_EQ(sdb_fake_pub_query_count(pub_), asked);
}

// A receiver that never answers, with a transport whose receive fails at
// once or runs its slice out: the wait ends at the bound after a bounded
// number of receives, each followed by one heartbeat.
struct SilentCase {
    const char *name;
    uint32_t scripted_errno;  // 0: the receive really waits its slice out
    uint32_t receive_ms;      // the longest a receive may take: the slice, or the retry pace
};

class SilentReceiver : public TokenQuery, public testing::WithParamInterface<SilentCase> {};

TEST_P(SilentReceiver, WaitEndsAtTheBoundWithBoundedReceivesAndHeartbeats) {
    constexpr uint32_t kBoundMs = 200;
    file({{"alpha", 1001}});
    make_live(full("alpha"));
    const uint32_t peer = mts_queue_open(kPeerSap, kVdc, 0);
    ASSERT_EQ(mts_options_set(peer, kQueryOpc, 0x11), 0);
    bound_the_wait(kBoundMs);
    // The scripted failure stays in force until pf_script_clear, so every receive in the wait
    // returns at once with this errno.
    if (GetParam().scripted_errno != 0) pf_script("fu_mts_recv", 1, 0, GetParam().scripted_errno);
    // Resetting here leaves setup out of the counts, which then cover init alone.
    pf_calls_reset();
    qt::capture_debug();

    ASSERT_EQ(init(), 0u);

    const uint32_t receives = pf_calls("fu_mts_recv");
    EXPECT_GE(receives, 2u);
    // The limit is the bound divided by the pace, plus 2 for slack at the edges: 200 / 5 + 2 = 42
    // receives when each fails at once, 200 / 20 + 2 = 12 when each times out. A loop that retried
    // without pausing would go far beyond it.
    EXPECT_LE(receives, kBoundMs / GetParam().receive_ms + 2);
    // No SDB is opened here, so there is no extra heartbeat and the counts match exactly.
    EXPECT_EQ(pf_calls("sysmgr_heartbeat"), receives);
    // Each heartbeat line must name the wait function, which shows that the heartbeats come from
    // the wait loop and not from another step of init.
    for (const std::string &line : qt::dbg_matching(QORM_DBG_DEBUG, "): sent heartbeat\n"))
        EXPECT_EQ(qt::named_operation(line), "qorm_wait_for_pblr_response") << line;
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "): sent heartbeat\n").size(), receives);
    const int err = GetParam().scripted_errno != 0 ? static_cast<int>(GetParam().scripted_errno) : ETIMEDOUT;
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "mts_recv failed with " + std::to_string(err) + " for uri ").size(),
              receives);
    EXPECT_EQ(qt::hist_matching(QORM_EVENT_CODE(QORM_ERROR_EVENT), "): vdc 2: 1 token queries unanswered after 200 ms")
                  .size(),
              1u);
    EXPECT_EQ(record(full("alpha"))->db_flags & (QORM_SDB_FLAG_OPENED | QORM_SDB_FLAG_TOKEN_QUERIED),
              QORM_SDB_FLAG_TOKEN_QUERIED);
    EXPECT_TRUE(qorm_global_info[kVdc].is_subscriber_init_done);
    // The script is cleared before the case ends so that later receives do not inherit the
    // failure.
    pf_script_clear("fu_mts_recv");
    mts_queue_close(peer);
}

// The pace of retries after a failure at once is 5 ms, whatever the error
// (a timeout or "try again" answered without waiting included).
INSTANTIATE_TEST_SUITE_P(Receives, SilentReceiver,
                         testing::Values(SilentCase{"FailingAtOnce", EIO, 5}, SilentCase{"FailingAtOnceBadf", EBADF, 5},
                                         SilentCase{"TimeoutAnsweredAtOnce", ETIMEDOUT, 5},
                                         SilentCase{"AgainAnsweredAtOnce", EAGAIN, 5}, SilentCase{"TimingOut", 0, 20}),
                         [](const testing::TestParamInfo<SilentCase> &info) { return std::string(info.param.name); });

TEST_F(TokenQuery, AnswerArrivingAfterTheBoundStillOpensTheSdbThroughDispatch) {
    file({{"alpha", 1001}});
    make_live(full("alpha"));
    start_publisher(SDB_FAKE_LATE);
    sdb_fake_step_t late{};
    late.mode = SDB_FAKE_LATE;
    // The answer comes 600 ms after the query, well past the 150 ms wait, so init returns with
    // alpha still closed.
    late.delay_ms = 600;
    ASSERT_EQ(sdb_fake_pub_set_default(pub_, &late), 0u);
    bound_the_wait(150);
    ASSERT_EQ(init(), 0u);
    qorm_sdb_info_t *r = record(full("alpha"));
    ASSERT_EQ(r->db_flags & QORM_SDB_FLAG_OPENED, 0u);

    mts_msg_t msg{};
    msg.magic = MTS_MSG_MAGIC;
    uint32_t rc = ETIMEDOUT;
    // Up to 100 receives of 20 ms give about 2 s, enough for the roughly 450 ms that remain before
    // the answer.
    for (int i = 0; i < 100 && rc != 0; ++i) rc = fu_mts_recv(sdbq_, &msg, nullptr);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(qorm_sdb_process_msg(sdbq_, &msg), QORM_SYSERR_MSG_CONSUMED);
    fu_mts_drop(sdbq_, &msg);
    // Opening clears the queried mark: of the two flags only OPENED remains.
    EXPECT_EQ(r->db_flags & (QORM_SDB_FLAG_OPENED | QORM_SDB_FLAG_TOKEN_QUERIED), QORM_SDB_FLAG_OPENED);
    EXPECT_EQ(stored_token(r), current_context(full("alpha")));
}

// Another receiver of the query answers first with a context the SDB
// never issued: the answer is passed over, neither applied nor saved, and
// the publisher's answer that follows opens the SDB and is saved.
TEST_F(TokenQuery, AnAnswerTheSdbNeverIssuedIsPassedOverForThePublishersAnswer) {
    file({{"alpha", 1001}});
    make_live(full("alpha"));
    const Bytes real = current_context(full("alpha"));
    ASSERT_EQ(real.size(), 16u);
    ASSERT_EQ(init(), 0u);  // nobody to ask yet: alpha stays closed, unasked
    struct Case {
        const char *what;
        int instance_xor;  // into the token's first byte
        uint64_t ahead;    // added to its sequence
    };
    const Case cases[] = {
        {"its sequence 1,000 ahead", 0, 1000},
        {"another instance of the SDB", 0x40, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes forged = real;
        forged[0] = static_cast<uint8_t>(forged[0] ^ c.instance_xor);
        uint64_t seq = 0;
        for (int i = 8; i < 16; ++i) seq = seq << 8 | forged[i];
        seq += c.ahead;
        for (int i = 15; i >= 8; --i, seq >>= 8) forged[i] = static_cast<uint8_t>(seq);
        const std::string uri = full("alpha");
        const sdb_area_item_t item{uri.c_str(), forged.data(), 16};
        uint8_t area[512];
        uint32_t len = 0;
        ASSERT_EQ(sdb_area_build(&item, 1, area, sizeof area, &len), 0u);

        // The hostile receiver answers at once; the publisher after it.
        sdb_fake_pub_t *hostile = sdb_fake_pub_new(kPeerSap + 1, kVdc, kQueryOpc);
        ASSERT_NE(hostile, nullptr);
        sdb_fake_step_t raw{};
        raw.mode = SDB_FAKE_RAW;
        raw.raw = area;
        raw.raw_len = len;
        ASSERT_EQ(sdb_fake_pub_set_default(hostile, &raw), 0u);
        ASSERT_EQ(sdb_fake_pub_start(hostile), 0u);
        sdb_fake_pub_t *publisher = sdb_fake_pub_new(kPeerSap, kVdc, kQueryOpc);
        ASSERT_NE(publisher, nullptr);
        sdb_fake_step_t late{};
        late.mode = SDB_FAKE_LATE;
        late.delay_ms = 100;
        ASSERT_EQ(sdb_fake_pub_set_default(publisher, &late), 0u);
        ASSERT_EQ(sdb_fake_pub_start(publisher), 0u);
        bound_the_wait(10000);
        qt::capture_debug();

        EXPECT_EQ(qorm_query_pblr_for_token(sdbq_), QORM_SYSERR_MSG_CONSUMED);

        sdb_fake_query_t q{};
        ASSERT_EQ(sdb_fake_pub_wait(hostile, 1, 5000), 1u);
        ASSERT_EQ(sdb_fake_pub_query_at(hostile, 0, &q), 0u);
        EXPECT_EQ(q.answered, 1u) << "what the hostile receiver got: its answer sent";
        EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "answer for uri " + uri + " passed over. wait on\n").size(), 1u);
        qorm_sdb_info_t *r = record(uri);
        EXPECT_EQ(r->db_flags & (QORM_SDB_FLAG_OPENED | QORM_SDB_FLAG_TOKEN_QUERIED), QORM_SDB_FLAG_OPENED);
        EXPECT_EQ(record_context(r), real);
        EXPECT_EQ(stored_token(r), real);
        sdb_stub_open_info_t info{};
        ASSERT_EQ(sdb_stub_open_info(uri.c_str(), &info), 0u);
        EXPECT_EQ(info.resynced, 0u) << "opened at the publisher's context, not resynced";
        EXPECT_EQ(test_tracker::stats().live_by_type[kWaitEntryType], 0u);

        sdb_fake_pub_free(hostile);
        sdb_fake_pub_free(publisher);
        // Closed again for the next case, its token gone with it.
        ASSERT_EQ(qorm_sdb_sharedb_close(uri.c_str(), r), 0u);
        r->db_flags &= ~QORM_SDB_FLAG_TOKEN_QUERIED;
    }
}

TEST_F(TokenQuery, NoMemoryForTheWaitEntryDropsTheQueryAndLeavesTheSdbQueried) {
    file({{"alpha", 1001}});
    make_live(full("alpha"));
    // Without a receiver alpha is not marked as queried, so the pass below asks for it and reaches
    // the allocation that is made to fail.
    ASSERT_EQ(init(), 0u);  // no publisher yet: nothing asked
    start_publisher();
    pf_record_calls(1);
    qt::capture_debug();

    test_tracker::fail_nth(1, false);  // the wait entry is the pass's only allocation
    // Starting from 1 makes the expected 0 prove that the call set it.
    uint32_t rc = 1;
    const std::string out = qt::capture_stdout([&] { rc = qorm_query_pblr_for_token(sdbq_); });

    EXPECT_EQ(rc, 0u);  // nothing was awaited
    EXPECT_EQ(test_tracker::stats().failed, 1u);
    EXPECT_NE(out.find("Func name: qorm_add_msg_to_wait_list"), std::string::npos);
    EXPECT_EQ(calls_on("fu_mts_drop", sdbq_), 1u);
    const qorm_sdb_info_t *r = record(full("alpha"));
    // The query had already been sent when the allocation failed, so the mark stays although no
    // wait entry exists.
    EXPECT_EQ(r->db_flags & (QORM_SDB_FLAG_OPENED | QORM_SDB_FLAG_TOKEN_QUERIED), QORM_SDB_FLAG_TOKEN_QUERIED);
    EXPECT_EQ(test_tracker::stats().live_by_type[kWaitEntryType], 0u);
}

// Answers handed to the handler directly, as dispatch does.
class AnswerHandler : public TokenQuery {
  protected:
    // Init finds no receiver, so both SDBs start closed and unmarked, and what a case sees on them
    // comes from its own answers. Debug capture begins after init to keep init's lines out of the
    // counts.
    void SetUp() override {
        TokenQuery::SetUp();
        file({{"alpha", 1001}, {"beta", 1002}});
        for (const char *u : {"alpha", "beta"}) make_live(full(u));
        ASSERT_EQ(init(), 0u);  // no publisher: both stay closed
        qt::capture_debug();
    }

    // The answer a publisher sends: a context area of these entries.
    uint32_t answer(const std::vector<sdb_area_item_t> &items, std::string *stdout_text = nullptr) {
        uint8_t area[2048];
        uint32_t len = 0;
        EXPECT_EQ(sdb_area_build(items.data(), static_cast<uint32_t>(items.size()), area, sizeof area, &len), 0u);
        return answer_raw(area, len, stdout_text);
    }

    // Wraps the payload in a message from the peer, runs the handler with stdout captured and
    // returns its code. A consumed result does not pass ownership on: the message is still freed
    // here.
    uint32_t answer_raw(const void *payload, uint32_t len, std::string *stdout_text = nullptr) {
        mts_msg_t msg{};
        msg.magic = MTS_MSG_MAGIC;
        pf_msg_make(&msg, kQueryOpc, payload, len, mts_node_for_vdc(kVdc, 0), kPeerSap, kVdc - 1);
        uint32_t rc = 0;
        const std::string out = qt::capture_stdout([&] { rc = qorm_sdb_sharedb_pblr_query_resp_msg_handler(sdbq_, &msg); });
        if (stdout_text != nullptr) *stdout_text = out;
        pf_msg_free(&msg);
        return rc;
    }

    const std::string alpha_ = full("alpha");
    const std::string beta_ = full("beta");
};

// Both entries carry valid tokens, so the difference between the records comes from their position
// in the list alone. Beta holds its context in memory, but nothing is opened or stored for it.
TEST_F(AnswerHandler, EveryListedSdbGetsItsContextButOnlyTheFirstIsOpenedAndSaved) {
    const Bytes a = current_context(alpha_);
    const Bytes b = current_context(beta_);
    EXPECT_EQ(answer({{alpha_.c_str(), a.data(), 16}, {beta_.c_str(), b.data(), 16}}), QORM_SYSERR_MSG_CONSUMED);

    const qorm_sdb_info_t *ra = record(alpha_);
    const qorm_sdb_info_t *rb = record(beta_);
    EXPECT_EQ(record_context(ra), a);
    EXPECT_EQ(record_context(rb), b);
    EXPECT_NE(ra->db_flags & QORM_SDB_FLAG_OPENED, 0u);
    EXPECT_EQ(rb->db_flags & QORM_SDB_FLAG_OPENED, 0u);
    EXPECT_EQ(stored_token(ra), a);
    EXPECT_TRUE(stored_token(rb).empty());
}

TEST_F(AnswerHandler, AnswerForAnOpenSdbChangesNothing) {
    const Bytes a = current_context(alpha_);
    ASSERT_EQ(answer({{alpha_.c_str(), a.data(), 16}}), QORM_SYSERR_MSG_CONSUMED);
    // The pointer is kept as well as the bytes: if it is unchanged after the second answer, the
    // context buffer was not replaced, even by an equal copy.
    const uint8_t *held = record(alpha_)->context;

    // The second answer has the same length but other bytes, so applying it by mistake would show
    // in both the context and the stored token.
    const Bytes other(16, 0x5A);
    std::string out;
    EXPECT_EQ(answer({{alpha_.c_str(), other.data(), 16}}, &out), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_NE(out.find("Func name: qorm_sdb_sharedb_pblr_query_resp_msg_handler"), std::string::npos);
    EXPECT_EQ(record(alpha_)->context, held);
    EXPECT_EQ(record_context(record(alpha_)), a);
    EXPECT_EQ(stored_token(record(alpha_)), a);
}

TEST_F(AnswerHandler, UnusableAnswersAreConsumedAndLeaveTheSdbClosed) {
    const Bytes a = current_context(alpha_);
    const std::string unknown = full("unknown");
    struct Case {
        const char *what;
        std::vector<sdb_area_item_t> items;
        const char *logged;
    };
    // An empty list leaves the URI blank, hence the two spaces in the expected text. In the second
    // case alpha is listed with a valid token, but behind an SDB that is not filed.
    const Case cases[] = {
        {"empty list", {}, "URI  not found rcode"},
        {"first SDB not filed", {{unknown.c_str(), a.data(), 16}, {alpha_.c_str(), a.data(), 16}}, "not found rcode"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier records are cleared so that the count of 1 belongs to this case alone.
        pf_records_clear();
        std::string out;
        EXPECT_EQ(answer(c.items, &out), QORM_SYSERR_MSG_CONSUMED);
        EXPECT_NE(out.find("Func name: qorm_sdb_sharedb_pblr_query_resp_msg_handler"), std::string::npos);
        EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, c.logged).size(), 1u);
    }
    // A payload that holds no context area.
    std::string out;
    const uint8_t junk[20] = {1, 2, 3};
    EXPECT_EQ(answer_raw(junk, sizeof junk, &out), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(answer_raw(nullptr, 0, &out), QORM_SYSERR_MSG_CONSUMED);
    // One line comes from the junk bytes and one from the empty payload.
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "sdb_get_context failed rcode 0x").size(), 2u);

    const qorm_sdb_info_t *r = record(alpha_);
    EXPECT_EQ(r->db_flags & QORM_SDB_FLAG_OPENED, 0u);
    EXPECT_EQ(r->context, nullptr);  // the list with an unknown first SDB was not applied
    EXPECT_TRUE(stored_token(r).empty());
}

// Only a context the SDB library refuses (0x411A000F) goes unsaved: an
// open that fails for any other reason still has the answer's token saved,
// for the next start to resume from.
TEST_F(AnswerHandler, AnOpenFailingForAnotherReasonStillSavesTheToken) {
    const uint32_t failures[] = {SDB_ERR_NOT_EXIST, SDB_ERR_STORAGE, SDB_ERR_NO_MEMORY, SDB_ERR_INVALID};
    uint8_t fill = 0x10;
    for (const uint32_t failure : failures) {
        SCOPED_TRACE(failure);
        const Bytes token(16, fill++);
        ASSERT_EQ(pf_script("sdb_open", 1, 1, failure), 0u);
        EXPECT_EQ(answer({{alpha_.c_str(), token.data(), 16}}), QORM_SYSERR_MSG_CONSUMED);
        pf_script_clear("sdb_open");
        const qorm_sdb_info_t *r = record(alpha_);
        EXPECT_EQ(r->db_flags & QORM_SDB_FLAG_OPENED, 0u);
        EXPECT_EQ(stored_token(r), token);
    }
}

TEST_F(AnswerHandler, ContextTheSdbRefusesIsNotSaved) {
    const uint8_t foreign[3] = {1, 2, 3};  // not a token of this SDB library
    EXPECT_EQ(answer({{alpha_.c_str(), foreign, 3}}), QORM_SYSERR_MSG_CONSUMED);
    const qorm_sdb_info_t *r = record(alpha_);
    // The failure code of the refused open is kept on the record, where a maintainer can tell it
    // from an SDB that was never answered.
    EXPECT_EQ(r->rcode, 0x411A000Fu);
    EXPECT_EQ(r->db_flags & QORM_SDB_FLAG_OPENED, 0u);
    EXPECT_TRUE(stored_token(r).empty());
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "sdb_open " + alpha_ + " rcode 0x411a000f. save token in pss\n").size(),
              1u);
}

}  // namespace
}  // namespace sub
