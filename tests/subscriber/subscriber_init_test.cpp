// SPDX-License-Identifier: Apache-2.0
// Subscriber initialisation of one VDC on the stand-in, end to end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/mts.h"
#include "platform/pss.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "qorm/qorm_msg_db.h"
#include "qorm/qorm_tokens.h"
#include "subscriber/subscriber_fixture.h"
#include "support/test_tracker.h"

namespace sub {
namespace {

// Returns the record filed for the opcode, or null when there is none. The result code of the
// search is dropped, so the null that r starts with is what callers see as "nothing filed".
const qorm_sdb_mts_msg_info_t *handler_record(uint32_t opcode) {
    qorm_sdb_mts_msg_info_t *r = nullptr;
    qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, opcode, &r);
    return r;
}

// The status is dropped here too. Zeroing info first gives its fields defined values whatever the
// call reports.
sdb_stub_open_info_t open_info(const std::string &uri) {
    sdb_stub_open_info_t info{};
    sdb_stub_open_info(uri.c_str(), &info);
    return info;
}

// Adds a common starting point of three live SDBs, each with its own update opcode, so that a test
// can tell them apart by URI and by opcode.
class SubscriberInit : public SubscriberTest {
  protected:
    // The records are filed before the SDBs are made live. Filing opens nothing, so the subscriber
    // finds three closed records whose SDBs already hold a change.
    void file_three_live() {
        file({{"alpha", 1001}, {"beta", 1002}, {"gamma", 1003}});
        for (const char *u : {"alpha", "beta", "gamma"}) make_live(full(u));
    }
    // Listed in the order of filing, which the tests expect as registry order. full() can be used
    // in this initialiser because the base constructor, which sets the names it depends on, has
    // already run.
    const std::vector<std::string> three_ = {full("alpha"), full("beta"), full("gamma")};
};

// The publisher has to be running before the init, because the init sends the token queries itself
// and waits for the answers. With no receiver the SDBs would stay closed and the checks on
// contexts and tokens would fail.
TEST_F(SubscriberInit, TokenModeFillsTheVdcRegistersOpensAndQueriesInRegistryOrder) {
    file_three_live();
    start_publisher();
    pf_record_calls(1);
    qorm_sdb_sbcr_init_arg_t a = arg();

    ASSERT_EQ(qorm_sdb_subscriber_init(&a), 0u);

    const auto infos = qt::hist_matching(QORM_EVENT_CODE(QORM_INFO_EVENT), "qorm_sdb_subscriber_init(");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_NE(infos[0].find("): svc 0x8 0"), std::string::npos) << infos[0];
    const qorm_vdc_info_t &v = qorm_global_info[kVdc];
    EXPECT_EQ(v.flags, QORM_SBCR_READ_TOKENS);
    EXPECT_EQ(v.uuid, kUuid);
    EXPECT_EQ(v.sdbq, sdbq_);
    // arg() gives no options. The record keeps 0xFFFF to say so, while the opcodes checked below
    // get 0x11.
    EXPECT_EQ(v.mts_opt, 0xFFFFu);
    ASSERT_NE(v.pss_suffix, nullptr);
    EXPECT_STREQ(v.pss_suffix, "svc");
    EXPECT_NE(v.pss_suffix, suffix_);  // a copy of its own
    ASSERT_EQ(v.num_q, 1u);
    // A different address shows that the array was copied, and the element check after it shows
    // that the content came along. The caller's array need not outlive the call.
    EXPECT_NE(v.mts_q, mts_q_);
    EXPECT_EQ(v.mts_q[0], other_q_);
    EXPECT_NE(v.tokens_pss, 0u);
    EXPECT_TRUE(v.is_subscriber_init_done);

    // Every opcode filed with its handler, all given 0x11 on the service's own queue only.
    struct Filed {
        uint32_t opcode;
        uint32_t msg_type;
        qorm_msg_handler_fn handler;  // null: not compared (module-internal handler)
    };
    // The last three rows are the update opcodes given in file_three_live(), so this table has to
    // change along with that list.
    const Filed filed[] = {
        {kQueryOpc, QORM_MSG_TYPE_TOKEN_QUERY, qorm_sdb_sharedb_pblr_query_resp_msg_handler},
        {kCrDelOpc, QORM_MSG_TYPE_CREATE_DEL, nullptr},
        {MTS_OPC_VDC_SHARE_UNSHARE, QORM_MSG_TYPE_SHARE_UNSHARE, nullptr},
        {MTS_OPC_SYSMGR_VDC_GSYNC_DONE_SHARE, QORM_MSG_TYPE_SHARE_UNSHARE, nullptr},
        {1001, QORM_MSG_TYPE_UPDATE, nullptr},
        {1002, QORM_MSG_TYPE_UPDATE, nullptr},
        {1003, QORM_MSG_TYPE_UPDATE, nullptr},
    };
    for (const Filed &f : filed) {
        SCOPED_TRACE(f.opcode);
        const qorm_sdb_mts_msg_info_t *r = handler_record(f.opcode);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->msg_type, f.msg_type);
        EXPECT_NE(r->handler, nullptr);
        if (f.handler != nullptr) {
            EXPECT_EQ(r->handler, f.handler);
        }
        EXPECT_EQ(mts_options_get(sdbq_, f.opcode), 0x11);
        // other_q_ is the queue handed over in the array, yet no options are set there: -1 is the
        // reply for an opcode without any.
        EXPECT_EQ(mts_options_get(other_q_, f.opcode), -1);
    }

    // Asked in registry order, each answer applied: opened with the publisher's context and saved.
    ASSERT_EQ(sdb_fake_pub_wait(pub_, 3, 5000), 3u);
    EXPECT_EQ(queried_uris(), three_);
    for (const std::string &uri : three_) {
        SCOPED_TRACE(uri);
        const qorm_sdb_info_t *r = record(uri);
        ASSERT_NE(r, nullptr);
        // Masking both bits and comparing with one of them checks two things at once: the SDB is
        // open, and its query mark is gone now that the answer has been applied.
        EXPECT_EQ(r->db_flags & (QORM_SDB_FLAG_OPENED | QORM_SDB_FLAG_TOKEN_QUERIED), QORM_SDB_FLAG_OPENED);
        EXPECT_EQ(record_context(r), current_context(uri));
        EXPECT_EQ(stored_token(r), current_context(uri));
        const sdb_stub_open_info_t info = open_info(uri);
        EXPECT_EQ(info.open, 1u);
        EXPECT_EQ(info.token_mode, 1u);
    }
    // One call serves the whole VDC, however many SDBs it has: three here, still one call.
    EXPECT_EQ(pf_calls("fu_create_sdbs"), 1u);
}

TEST_F(SubscriberInit, AnswersAreTakenInTheOrderAskedEvenWhenTheFirstComesLast) {
    // alpha's publisher answers late; beta's and gamma's, another one, at once.
    constexpr uint32_t kOtherQueryOpc = kQueryOpc + 1;
    // The 0 is the flags field, spelled out to reach the query opcode behind it. With an opcode of
    // their own, beta and gamma go to the second publisher and are not held up by alpha's delay.
    file({{"alpha", 1001}, {"beta", 1002, 0, kOtherQueryOpc}, {"gamma", 1003, 0, kOtherQueryOpc}});
    for (const char *u : {"alpha", "beta", "gamma"}) make_live(full(u));
    start_publisher();
    sdb_fake_step_t late{};
    late.mode = SDB_FAKE_LATE;
    late.delay_ms = 200;
    // A pushed step applies to one query, so the 200 ms delay falls on alpha, the first asked. The
    // answers of beta and gamma can then arrive first, and the init must hold them until alpha's
    // is applied.
    ASSERT_EQ(sdb_fake_pub_push(pub_, &late), 0u);
    sdb_fake_pub_t *quick = sdb_fake_pub_new(kPeerSap + 1, kVdc, kOtherQueryOpc);
    ASSERT_NE(quick, nullptr);
    ASSERT_EQ(sdb_fake_pub_start(quick), 0u);
    qt::capture_debug();
    qorm_sdb_sbcr_init_arg_t a = arg();

    ASSERT_EQ(qorm_sdb_subscriber_init(&a), 0u);

    // The answers applied, in the order of the SDBs they opened.
    const std::vector<std::string> applied = qt::dbg_matching(QORM_DBG_DEBUG, ". save token in pss\n");
    ASSERT_EQ(applied.size(), 3u);
    // The position in the log is matched with the position in three_, which is what proves the
    // order. The space after the URI keeps a longer name with the same beginning from matching.
    for (size_t i = 0; i < 3; ++i) EXPECT_NE(applied[i].find("sdb_open " + three_[i] + " "), std::string::npos) << applied[i];
    for (const std::string &uri : three_) EXPECT_NE(record(uri)->db_flags & QORM_SDB_FLAG_OPENED, 0u) << uri;
    sdb_fake_pub_free(quick);
}

TEST_F(SubscriberInit, LatestModeFilesNoAnswerHandlerKeepsNoStoreAndSetsNoUpdateOptions) {
    file_three_live();
    // This mode needs no publisher. One runs so that the query count of zero at the end means that
    // nothing was asked, not that nobody was there to be asked.
    start_publisher();
    // options_set() reads the recorded calls. Without recording, its list would be empty whatever
    // the init did, and the check below would prove nothing.
    pf_record_calls(1);
    qorm_sdb_sbcr_init_arg_t a = arg(QORM_SBCR_READ_LATEST);

    ASSERT_EQ(qorm_sdb_subscriber_init(&a), 0u);

    EXPECT_TRUE(qorm_global_info[kVdc].is_subscriber_init_done);
    EXPECT_EQ(qorm_global_info[kVdc].tokens_pss, 0u);
    EXPECT_EQ(pf_calls("pss2_open"), 0u);
    EXPECT_EQ(handler_record(kQueryOpc), nullptr);
    // The create/delete opcode still gets its options in this mode. Just the update opcodes go
    // without.
    EXPECT_EQ(mts_options_get(sdbq_, kCrDelOpc), 0x11);
    for (uint32_t opc : {1001u, 1002u, 1003u}) {
        ASSERT_NE(handler_record(opc), nullptr);
        EXPECT_TRUE(options_set(sdbq_, opc).empty()) << opc;
        EXPECT_EQ(mts_options_get(sdbq_, opc), -1) << opc;
    }
    for (const std::string &uri : three_) {
        EXPECT_NE(record(uri)->db_flags & QORM_SDB_FLAG_OPENED, 0u);
        EXPECT_EQ(open_info(uri).token_mode, 0u);
    }
    EXPECT_EQ(sdb_fake_pub_query_count(pub_), 0u);
}

// One scripted platform answer and what the init must make of it. creates tells a failure before
// the SDBs are created (0) from a failure of the creation itself (1).
struct OutcomeCase {
    const char *call;  // scripted platform call
    uint64_t answer;
    uint32_t result;
    uint32_t creates;  // fu_create_sdbs calls
    bool done;
};

class InitOutcome : public SubscriberInit, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(InitOutcome, ResultIsThatOfCreatingTheSdbsAndTheVdcIsDoneOnlyAfterIt) {
    const OutcomeCase &c = GetParam();
    file_three_live();
    // Scripted after the filing, so that no platform call made while filing can use up the answer.
    // It holds for one call.
    pf_script(c.call, 1, 1, c.answer);
    // Latest mode sends no token queries, so the outcome depends on the scripted call alone and no
    // publisher is needed.
    qorm_sdb_sbcr_init_arg_t a = arg(QORM_SBCR_READ_LATEST);
    uint32_t rc = 0;
    qt::capture_stdout([&] { rc = qorm_sdb_subscriber_init(&a); });
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(pf_calls("fu_create_sdbs"), c.creates);
    EXPECT_EQ(static_cast<bool>(qorm_global_info[kVdc].is_subscriber_init_done), c.done);
}

// An answer of 0 gives result 0 and a VDC marked done. 0x4321 comes back unchanged from the one
// creation call and leaves the VDC not done, and 0x77 ends the init before that call is made.
INSTANTIATE_TEST_SUITE_P(Outcomes, InitOutcome,
                         testing::Values(OutcomeCase{"fu_create_sdbs", 0, 0, 1, true},
                                         OutcomeCase{"fu_create_sdbs", 0x4321, 0x4321, 1, false},
                                         // The first registry walk fails: nothing is opened or created.
                                         OutcomeCase{"adb_fwd_itr_get_first", 0x77, 0x77, 0, false}),
                         [](const testing::TestParamInfo<OutcomeCase> &i) {
                             // The longest text is "0x", 16 digits and the NUL, 19 bytes in all.
                             // The answer has to be part of the name because fu_create_sdbs
                             // appears in two cases and test names must be unique.
                             char hex[24];
                             snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(i.param.answer));
                             return std::string(i.param.call) + "_answers_" + hex;
                         });

TEST_F(SubscriberInit, BadReadFlagsChangeNothing) {
    file_three_live();
    // No bit, a single wrong bit, and mixtures of bits: the flags must match a known read mode as
    // a whole. All values can share one VDC because a refused init leaves its record untouched for
    // the next round.
    for (uint32_t flags : {0x0u, 0x1u, 0x4u, 0xAu, 0xEu}) {
        SCOPED_TRACE(flags);
        qorm_sdb_sbcr_init_arg_t a = arg(flags);
        uint32_t rc = 0;
        const std::string out = qt::capture_stdout([&] { rc = qorm_sdb_subscriber_init(&a); });
        EXPECT_EQ(rc, 15u);
        EXPECT_NE(out.find("Func name: qorm_sdb_subscriber_internal_init"), std::string::npos);
        const qorm_vdc_info_t &v = qorm_global_info[kVdc];
        EXPECT_EQ(v.flags, 0u);
        EXPECT_EQ(v.pss_suffix, nullptr);
        EXPECT_EQ(v.sdbq, 0u);
        EXPECT_FALSE(v.is_subscriber_init_done);
    }
    // Counted after the loop, so one zero covers all five refused attempts.
    EXPECT_EQ(pf_calls("pss2_open"), 0u);
    EXPECT_EQ(pf_calls("sdb_open"), 0u);
    EXPECT_EQ(pf_calls("mts_options_set"), 0u);
    EXPECT_EQ(handler_record(kCrDelOpc), nullptr);
}

TEST_F(SubscriberInit, MissingArgumentsAreRefusedBeforeAnythingChanges) {
    file_three_live();
    // Clears what the filing left behind, so that the history count at the end speaks for the
    // refused calls alone.
    pf_records_clear();
    uint32_t rc = 0;
    qt::capture_stdout([&] { rc = qorm_sdb_subscriber_init(nullptr); });
    EXPECT_EQ(rc, 15u);

    qorm_sdb_sbcr_init_arg_t no_suffix = arg();
    no_suffix.pss_suffix = nullptr;
    qorm_sdb_sbcr_init_arg_t no_queues = arg();
    // A count without an array is the error. A null array with a count of 0 is accepted, as
    // WithoutQueuesOnlyTheAnswerOpcodeIsFiled shows.
    no_queues.num_q = 2;
    no_queues.mts_q = nullptr;
    for (qorm_sdb_sbcr_init_arg_t *a : {&no_suffix, &no_queues}) {
        qt::capture_stdout([&] { rc = qorm_sdb_subscriber_init(a); });
        EXPECT_EQ(rc, 15u);
    }
    EXPECT_EQ(qorm_global_info[kVdc].flags, 0u);
    EXPECT_EQ(pf_calls("sdb_open"), 0u);
    EXPECT_EQ(pf_hist_count(), 0u);
}

TEST_F(SubscriberInit, VdcOutsideTheArrayIsRefused) {
    file_three_live();
    // Switched after the filing, so the records still belong to kVdc. Used as an index, 60 would
    // reach past the end of the per-VDC array, so the init has to refuse it before touching a
    // record.
    pf_set_vdc(60);  // the array holds VDCs 0 to 8
    qorm_sdb_sbcr_init_arg_t a = arg();
    uint32_t rc = 0;
    const std::string out = qt::capture_stdout([&] { rc = qorm_sdb_subscriber_init(&a); });
    EXPECT_EQ(rc, 15u);
    EXPECT_NE(out.find("Func name: qorm_sdb_subscriber_internal_init"), std::string::npos);
    EXPECT_EQ(pf_calls("pss2_open"), 0u);
    EXPECT_EQ(pf_calls("sdb_open"), 0u);
}

// The argument field is signed and the record's is not: 0xFFFF is given as -1 and read back as
// 65535.
struct OptionsCase {
    int16_t given;
    uint16_t kept;
    int16_t set;  // on the create/delete and update opcodes
};

class InitOptions : public SubscriberInit, public testing::WithParamInterface<OptionsCase> {};

TEST_P(InitOptions, OptionsGivenAreKeptUnlessNoneWereGiven) {
    const OptionsCase &c = GetParam();
    file_three_live();
    qorm_sdb_sbcr_init_arg_t a = arg();
    a.mts_opt = c.given;
    ASSERT_EQ(qorm_sdb_subscriber_init(&a), 0u);
    EXPECT_EQ(qorm_global_info[kVdc].mts_opt, c.kept);
    EXPECT_EQ(mts_options_get(sdbq_, kCrDelOpc), c.set);
    EXPECT_EQ(mts_options_get(sdbq_, 1001), c.set);
    // The answer opcode is always registered and persistent.
    EXPECT_EQ(mts_options_get(sdbq_, kQueryOpc), 0x11);
}

// 0 and 0xFFFF both count as none given: the record keeps 0xFFFF and the opcodes get 0x11. A given
// 0x1 is kept and set as it is, while the answer opcode stays at 0x11, which shows that it does
// not follow the argument.
INSTANTIATE_TEST_SUITE_P(Given, InitOptions,
                         testing::Values(OptionsCase{0, 0xFFFF, 0x11},
                                         OptionsCase{static_cast<int16_t>(0xFFFF), 0xFFFF, 0x11},
                                         OptionsCase{0x11, 0x11, 0x11}, OptionsCase{0x1, 0x1, 0x1}),
                         [](const testing::TestParamInfo<OptionsCase> &i) {
                             char name[24];
                             // Without the cast to 16 bits, -1 would be sign-extended and print as
                             // 0xffffffff. With it the name is Given_0xffff.
                             const auto given = static_cast<uint16_t>(i.param.given);
                             snprintf(name, sizeof name, "Given_0x%x", static_cast<unsigned>(given));
                             return std::string(name);
                         });

TEST_F(SubscriberInit, WithoutQueuesOnlyTheAnswerOpcodeIsFiled) {
    file_three_live();
    qorm_sdb_sbcr_init_arg_t a = arg();
    a.num_q = 0;
    a.mts_q = nullptr;
    // Having no queues is a valid request, so the init succeeds and merely skips filing the
    // create/delete and update handlers.
    EXPECT_EQ(qorm_sdb_subscriber_init(&a), 0u);
    EXPECT_EQ(qorm_global_info[kVdc].mts_q, nullptr);
    EXPECT_EQ(qorm_global_info[kVdc].num_q, 0u);
    EXPECT_NE(handler_record(kQueryOpc), nullptr);
    EXPECT_EQ(handler_record(kCrDelOpc), nullptr);
    EXPECT_EQ(handler_record(1001), nullptr);
}

TEST_F(SubscriberInit, SecondInitOfAnInitialisedVdcKeepsTheFirstRecord) {
    file_three_live();
    start_publisher();
    qorm_sdb_sbcr_init_arg_t first = arg();
    ASSERT_EQ(qorm_sdb_subscriber_init(&first), 0u);
    // A copy of the structure, not a reference, so its pointers can later be compared with those
    // of the live record.
    const qorm_vdc_info_t before = qorm_global_info[kVdc];

    char other_suffix[] = "other";
    uint32_t queues[2] = {sdbq_, other_q_};
    // The second argument differs from the first in mode, suffix, uuid, queues, options and SDB
    // queue, so any field taken over from it would show up below.
    qorm_sdb_sbcr_init_arg_t second = arg(QORM_SBCR_READ_LATEST);
    second.pss_suffix = other_suffix;
    second.uuid = 5;
    second.num_q = 2;
    second.mts_q = queues;
    second.mts_opt = 0x1;
    second.sdbq = other_q_;
    // Read after the first init, whose queries are already counted. An equal count at the end
    // means that the second one sent nothing.
    const uint32_t sent = pf_calls("fu_mts_send_notify");
    EXPECT_EQ(qorm_sdb_subscriber_init(&second), 0u);

    const qorm_vdc_info_t &after = qorm_global_info[kVdc];
    EXPECT_EQ(after.flags, before.flags);
    // The same address shows that the suffix was not replaced by a new copy, and the text check
    // below that its content is intact.
    EXPECT_EQ(after.pss_suffix, before.pss_suffix);
    EXPECT_STREQ(after.pss_suffix, "svc");
    EXPECT_EQ(after.uuid, before.uuid);
    EXPECT_EQ(after.sdbq, before.sdbq);
    EXPECT_EQ(after.mts_opt, before.mts_opt);
    EXPECT_EQ(after.num_q, before.num_q);
    EXPECT_EQ(after.mts_q, before.mts_q);
    EXPECT_EQ(after.tokens_pss, before.tokens_pss);
    // Everything is open already: nothing is asked again.
    EXPECT_EQ(pf_calls("fu_mts_send_notify"), sent);
}

TEST_F(SubscriberInit, RetryAfterAFailedInitReplacesWhatTheFirstAttemptCopied) {
    file_three_live();
    // Counts the queue arrays allocated and not yet released. A retry that forgot the old array
    // would raise it to 2.
    const auto live_queue_arrays = [] { return test_tracker::stats().live_by_type[QORM_SDB_MEM_mts_q_handle_t]; };

    // No memory for the queue array: no count without an array.
    test_tracker::fail_nth(1, false);
    qorm_sdb_sbcr_init_arg_t a = arg(QORM_SBCR_READ_LATEST);
    EXPECT_EQ(qorm_sdb_subscriber_init(&a), 1u);
    // A reference, so the later checks see the record as each attempt leaves it.
    const qorm_vdc_info_t &v = qorm_global_info[kVdc];
    EXPECT_EQ(v.num_q, 0u);
    EXPECT_EQ(v.mts_q, nullptr);
    EXPECT_FALSE(v.is_subscriber_init_done);

    // A later step fails: the VDC keeps the copies made so far ...
    pf_script("fu_create_sdbs", 1, 1, 0x4321);
    qt::capture_stdout([&] { EXPECT_EQ(qorm_sdb_subscriber_init(&a), 0x4321u); });
    EXPECT_EQ(v.num_q, 1u);
    EXPECT_EQ(live_queue_arrays(), 1u);

    // ... and the next attempt fills the record again, releasing them first.
    char other_suffix[] = "again";
    // The queues are in reverse order to what the fixture uses elsewhere, and there are two of
    // them, so both the count and the element at index 1 can come from the new array alone.
    uint32_t queues[2] = {other_q_, sdbq_};
    a.pss_suffix = other_suffix;
    a.num_q = 2;
    a.mts_q = queues;
    EXPECT_EQ(qorm_sdb_subscriber_init(&a), 0u);
    EXPECT_STREQ(v.pss_suffix, "again");
    ASSERT_EQ(v.num_q, 2u);
    EXPECT_EQ(v.mts_q[1], sdbq_);
    // Still 1 after a second array was made: the one kept from the failed attempt has been
    // released.
    EXPECT_EQ(live_queue_arrays(), 1u);
    EXPECT_TRUE(v.is_subscriber_init_done);
}

TEST_F(SubscriberInit, RetryHandedTheRecordsOwnCopiesKeepsThem) {
    file_three_live();
    pf_script("fu_create_sdbs", 1, 1, 0x4321);
    qorm_sdb_sbcr_init_arg_t first = arg(QORM_SBCR_READ_LATEST);
    qt::capture_stdout([&] { EXPECT_EQ(qorm_sdb_subscriber_init(&first), 0x4321u); });

    // As a per-VDC copy does: the argument points into the VDC record itself.
    const qorm_vdc_info_t &v = qorm_global_info[kVdc];
    qorm_sdb_sbcr_init_arg_t again = arg(QORM_SBCR_READ_LATEST);
    // Source and destination are now the same memory. A retry that released its old copies before
    // reading the argument would read freed memory, so the text and the queue are compared by
    // content afterwards.
    again.pss_suffix = v.pss_suffix;
    again.mts_q = v.mts_q;
    again.num_q = v.num_q;
    EXPECT_EQ(qorm_sdb_subscriber_init(&again), 0u);
    EXPECT_STREQ(v.pss_suffix, "svc");
    ASSERT_EQ(v.num_q, 1u);
    EXPECT_EQ(v.mts_q[0], other_q_);
}

}  // namespace
}  // namespace sub
