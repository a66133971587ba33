// SPDX-License-Identifier: Apache-2.0
// Saving before drop: the context a notification brought is stored in the
// VDC's tokens store once the service is done with it, by the first record
// whose opcodes hold the message's, and read back by a fresh process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "msg/msg_fixture.h"
#include "platform/fu.h"
#include "platform/pss.h"
#include "platform/pss_testkit.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "support/testkit_helpers.h"

namespace {

// Drives the save before drop by two routes. Published notifications are received from a queue,
// usually run through qorm_sdb_process_msg, and given to qorm_pre_mts_drop before fu_mts_drop
// releases them; made payloads go straight to qorm_pre_mts_drop. Outcomes are read from the tokens
// store, the number of pss2_store calls and the recorded debug lines. Many cases expect no store,
// so they first arrange that a store would otherwise be possible. One test ends by running this
// binary again to read the token back.
constexpr uint32_t kUpdateOpc = 601;
constexpr uint32_t kCreateDelOpc = 700;

// Two lowercase digits per byte without separators, so {0x0A, 0xFF} becomes "0aff". A token may
// hold zero bytes, which an environment variable cannot carry; its hex form can.
std::string hex(const Bytes &b) {
    std::string out;
    char two[3];
    for (uint8_t c : b) {
        snprintf(two, sizeof(two), "%02x", c);
        out += two;
    }
    return out;
}

// Debug output on (recorded, records cleared) or off: save before drop
// takes the full registry walk only while debug lines are wanted.
void debug_output(bool on) {
    if (on) {
        qt::capture_debug();
        return;
    }
    pf_dbg_channel_enable(QORM_DBG_ERROR, 0);
    pf_dbg_channel_enable(QORM_DBG_DEBUG, 0);
    // Lines recorded by an earlier pass with debug on would otherwise be counted in a pass with
    // debug off, which expects none.
    pf_records_clear();
}

class PreDrop : public MsgTest {
  protected:
    // A TOKEN-mode subscriber with one filed SDB the publisher has created.
    qorm_sdb_info_t *token_subscriber(uint32_t query_opc = kQueryOpc) {
        make_subscriber(kVdc, QORM_SBCR_READ_TOKENS);
        qorm_sdb_info_t *record = file_record("routes", {kUpdateOpc}, kCreateDelOpc, query_opc);
        file_update_handler(kUpdateOpc);
        file_create_del_handler(kCreateDelOpc);
        open_queues({kUpdateOpc, kCreateDelOpc});
        // The publisher creates the SDB under the record's full sdb_uri, so the record has to be
        // filed first. EXPECT is used because gtest's ASSERT macros cannot stand in a function
        // that returns a value.
        EXPECT_EQ(sdb_pub_create(record->sdb_uri), 0u);
        return record;
    }
    // One update as the service handles it: processed, then the save before drop.
    uint32_t update_and_drop(qorm_sdb_info_t *record) {
        mts_msg_t msg = publish_and_receive(kUpdateOpc, record->sdb_uri);
        EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &msg), 0u);
        // The save works on the message, so it must come before fu_mts_drop; its code is kept and
        // returned once the message is released.
        const uint32_t rc = qorm_pre_mts_drop(sub_q_, &msg);
        fu_mts_drop(sub_q_, &msg);
        return rc;
    }
    // No handler sees the message first, so the save has to read and judge the payload by itself.
    // The message never came from a queue and is released with pf_msg_free instead of fu_mts_drop.
    uint32_t drop_made(uint32_t opc, const Bytes &payload, std::string *printed = nullptr) {
        mts_msg_t msg = make_msg(opc, payload);
        uint32_t rc = 0;
        const std::string out = qt::capture_stdout([&] { rc = qorm_pre_mts_drop(1, &msg); });
        if (printed != nullptr) *printed = out;
        pf_msg_free(&msg);
        return rc;
    }
};

TEST_F(PreDrop, PublishedUpdateIsStoredAndAFreshProcessReadsItBack) {
    qorm_sdb_info_t *record = token_subscriber();
    EXPECT_EQ(update_and_drop(record), 0u);
    const Bytes token = pub_context(record->sdb_uri);
    EXPECT_EQ(context_of(record), token);
    EXPECT_EQ(stored_token(record), token);

    // The service goes away (a store is open in one process at a time) and starts again.
    pf_pss_close_all();
    // The store behind this handle was closed by the line above, so the handle is cleared with it.
    qorm_global_info[kVdc].tokens_pss = 0;
    // The child works on the same platform root and gets the expected token as hex through
    // QT_EXPECTED_TOKEN. The pattern must follow the name of the suite below, or the child runs
    // none of its checks. A gtest binary exits non-zero when a test fails, which brings the
    // verdict back as status.
    const int status = qt::run_self({"PLATFORM_ROOT=" + root_.path(), "PLATFORM_VDC=2", "PLATFORM_SRV_TYPE=3",
                                     "QT_EXPECTED_TOKEN=" + hex(token)},
                                    "PreDropRestart.*");
    EXPECT_EQ(status, 0);
}

// Run by the case above in a fresh process on the same platform root.
TEST(PreDropRestart, SavedTokenIsReadBackAndResumesTheSdb) {
    // In an ordinary run there is no token left by a parent process, and QT_EXPECTED_TOKEN is not
    // set for the comparison below.
    if (!qt::in_child()) GTEST_SKIP() << "runs in the restarted process only";
    // No fixture runs here, so the VDC's flags and uuid are set by hand before its tokens store is
    // brought up.
    qorm_global_info[2].flags = QORM_SBCR_READ_TOKENS;
    qorm_global_info[2].uuid = fu_global.uuid;
    ASSERT_EQ(create_pss2save_sdb_token(2, 0), 0u);
    uint32_t opcodes[] = {kUpdateOpc};
    // Describes the SDB that token_subscriber filed in the parent. kVdc and kQueryOpc are
    // protected members of MsgTest and out of reach of a plain TEST, so 2 and 77 are written out
    // and must follow those constants.
    qorm_sdb_desc_t desc{};
    desc.uri = const_cast<char *>("routes");
    desc.num_up_opc = 1;
    desc.up_opc = opcodes;
    desc.vdc_id = 2;
    desc.query_opc = 77;
    qorm_sdb_info_t *record = nullptr;
    ASSERT_EQ(qorm_sdb_info_constructor(&desc, &record), 0u);
    ASSERT_EQ(qorm_read_token_from_pss(record), 0u);
    EXPECT_EQ(hex(Bytes(record->context, record->context + record->context_len)), getenv("QT_EXPECTED_TOKEN"));

    // Opened from that token, the SDB resumes where the service left it.
    EXPECT_EQ(qorm_sdb_sharedb_open(nullptr, record), 0u);
    sdb_stub_open_info_t info{};
    ASSERT_EQ(sdb_stub_open_info(record->sdb_uri, &info), 0u);
    // token_mode alone would only show that the open used a token; resynced at 0 shows that it
    // went on from there without a resync.
    EXPECT_EQ(info.token_mode, 1u);
    EXPECT_EQ(info.resynced, 0u);
}

TEST_F(PreDrop, OnlyTheFirstMatchingRecordSaves) {
    qorm_sdb_info_t *first = token_subscriber();
    // VDC 3 also reads tokens and its record has a query opcode, so the second record would
    // qualify for a store if the first did not take it.
    make_subscriber(3, QORM_SBCR_READ_TOKENS);
    qorm_sdb_info_t *second = file_record("routes", {kUpdateOpc}, 0, kQueryOpc, 3);
    // The URIs differ in the VDC number, and 2 sorts before 3.
    ASSERT_LT(std::string(first->sdb_uri), std::string(second->sdb_uri));  // the walk meets `first` first
    qt::capture_debug();

    EXPECT_EQ(update_and_drop(first), 0u);
    EXPECT_EQ(pf_calls("pss2_store"), 1u);
    EXPECT_EQ(stored_token(first), pub_context(first->sdb_uri));
    EXPECT_FALSE(has_stored_token(second));
    // Logged for the second record, which the walk still visits after the save; with debug output
    // off there is no full walk and no such line.
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "context is already saved for opc 601\n").size(), 1u);
}

TEST_F(PreDrop, StaleNotificationStoresNothingOtherRefreshFailuresStillStore) {
    qorm_sdb_info_t *record = token_subscriber();
    mts_msg_t older = publish_and_receive(kUpdateOpc, record->sdb_uri);
    mts_msg_t newer = publish_and_receive(kUpdateOpc, record->sdb_uri);
    // Only the newer message is handled, which moves the record's context past the one the older
    // message carries.
    ASSERT_EQ(qorm_sdb_process_msg(sub_q_, &newer), 0u);
    qt::capture_debug();

    // The older notification, confirmed after the newer one: declined.
    EXPECT_EQ(qorm_pre_mts_drop(sub_q_, &older), 0u);
    EXPECT_EQ(pf_calls("pss2_store"), 0u);
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, std::string("ignore update/create notification of ") +
                                                   record->sdb_uri + ". 0x411a0014\n")
                  .size(),
              1u);

    // Any other refusal keeps the record's context.
    pf_script("sdb_refresh_context", 1, 1, 0x411A0006);
    // The scripted code differs from the stale code 0x411a0014, so the save goes on and stores the
    // context the record got when this message was handled.
    EXPECT_EQ(qorm_pre_mts_drop(sub_q_, &newer), 0u);
    EXPECT_EQ(stored_token(record), pub_context(record->sdb_uri));
    fu_mts_drop(sub_q_, &older);
    fu_mts_drop(sub_q_, &newer);
}

TEST_F(PreDrop, LatestVdcStoresNothing) {
    make_subscriber(kVdc, QORM_SBCR_READ_LATEST);
    qorm_sdb_info_t *record = file_record("routes", {kUpdateOpc});
    file_update_handler(kUpdateOpc);
    open_queues({kUpdateOpc});
    ASSERT_EQ(sdb_pub_create(record->sdb_uri), 0u);
    qt::capture_debug();
    // Counting starts after the setup, so the single sdb_get_context call below shows that the
    // save stops at the VDC's mode before it reads the context list.
    pf_calls_reset();
    EXPECT_EQ(update_and_drop(record), 0u);
    EXPECT_EQ(pf_calls("pss2_store"), 0u);
    EXPECT_EQ(pf_calls("sdb_get_context"), 1u);  // the handler's only
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "opc 601 sbcr is reading LATEST\n").size(), 1u);
}

TEST_F(PreDrop, RejectedMessageStoresNothing) {
    qorm_sdb_info_t *record = token_subscriber();
    // Registers the opcode on the publisher's queue so that the subscriber's request can be
    // received there.
    ASSERT_EQ(mts_options_set(pub_q_, kUpdateOpc, MTS_OPT_REGISTERED), 0);
    // The subscriber asks; the publisher refuses with the same context list.
    const Bytes request = area({{record->sdb_uri, pub_context(record->sdb_uri)}});
    ASSERT_EQ(fu_mts_send_notify(sub_q_, kUpdateOpc, request.data(), static_cast<uint32_t>(request.size()), nullptr), 1);
    mts_msg_t asked = fresh_handle();
    ASSERT_EQ(fu_mts_recv(pub_q_, &asked, nullptr), 0u);
    ASSERT_EQ(fu_mts_send_response(pub_q_, request.data(), static_cast<uint32_t>(request.size()), &asked,
                                   FU_MTS_RESP_REJECT),
              0u);
    mts_msg_t refusal = fresh_handle();
    ASSERT_EQ(fu_mts_recv(sub_q_, &refusal, nullptr), 0u);
    ASSERT_EQ(mts_is_reject(&refusal), 1u);
    // The refusal never goes through the handler, so the record is given a one-byte context here.
    // With that and a valid context list, the rejection is what keeps the store from being called.
    record->context = static_cast<uint8_t *>(mtrack_alloc(404, QORM_SDB_MEM_sdb_context_t, 1));
    record->context_len = 1;
    qt::capture_debug();

    EXPECT_EQ(qorm_pre_mts_drop(sub_q_, &refusal), 0u);
    EXPECT_EQ(pf_calls("pss2_store"), 0u);
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "rejected message. ignore\n").size(), 1u);
    fu_mts_drop(pub_q_, &asked);
    fu_mts_drop(sub_q_, &refusal);
}

TEST_F(PreDrop, RecordsWithoutQueryOpcodeOrMatchingOpcodeAreNeverStored) {
    // Query opcode 0 marks a record that is not read with tokens: the update is handled normally,
    // yet nothing is stored even though the VDC is in TOKEN mode.
    qorm_sdb_info_t *record = token_subscriber(0);
    EXPECT_EQ(update_and_drop(record), 0u);
    EXPECT_EQ(pf_calls("pss2_store"), 0u);

    qt::capture_debug();
    EXPECT_EQ(drop_made(999, area({{record->sdb_uri, Bytes(16, 1)}})), 0u);
    // The walk logs this line for a record that does not carry the opcode; one record is filed, so
    // it appears once.
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "opc 999 is not found in sdb ").size(), 1u);
    EXPECT_EQ(pf_calls("pss2_store"), 0u);
}

TEST_F(PreDrop, AnnouncedCreateStoresTheContextItCarried) {
    qorm_sdb_info_t *record = token_subscriber();
    ASSERT_EQ(sdb_pub_write(record->sdb_uri, "k", 1, "v", 1), 0u);
    mts_msg_t msg = announce_and_receive(kCreateDelOpc, FU_SDB_CREATE_DEL_ACTION_CREATE, record->sdb_uri);
    // The create/delete handler reports the message as consumed instead of returning 0, and the
    // save before drop still has to run for it.
    EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &msg), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(qorm_pre_mts_drop(sub_q_, &msg), 0u);
    // The count covers the handler and the save together, so the announced context is judged once
    // between them.
    EXPECT_EQ(pf_calls("sdb_refresh_context_buf_n"), 1u);
    EXPECT_EQ(stored_token(record), pub_context(record->sdb_uri));
    fu_mts_drop(sub_q_, &msg);
}

// A list naming no SDB of the registry, or none at all, ends on the
// "not found" line and stores nothing.
TEST_F(PreDrop, ContextListWithoutAKnownFirstSdbLogsNotFound) {
    token_subscriber();
    const struct {
        const char *name;
        Bytes payload;
        std::string uri;
    } cases[] = {
        {"unknown SDB first", area({{"volatile:/dev/shm/2/elsewhere", Bytes(16, 1)}}), "volatile:/dev/shm/2/elsewhere"},
        {"empty list", area({}), ""},
    };
    // With debug output off the registry walk is skipped: the same outcome, without the lines.
    for (const bool debug : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (debug ? ", debug on" : ", debug off"));
            debug_output(debug);
            EXPECT_EQ(drop_made(kUpdateOpc, c.payload), 0u);
            EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "): URI " + c.uri + " not found rcode 0x").size(), debug ? 1u : 0u);
            EXPECT_EQ(pf_calls("pss2_store"), 0u);
            // An empty list supplies no URI, and a null pointer given to a printf-style formatter
            // commonly prints as "(null)", so each recorded line is searched for it.
            for (const qt::DbgRecord &d : qt::dbg_records()) EXPECT_EQ(d.text.find("(null)"), std::string::npos) << d.text;
        }
    }
}

struct CreateDelPayloadCase {
    const char *name;
    Bytes payload;
    // Whether an assert line is expected on standard output; that nothing is stored holds for each
    // row regardless.
    bool asserts;
};

TEST_F(PreDrop, CreateDeletePayloadsWithoutAUsableContextStoreNothing) {
    qorm_sdb_info_t *record = token_subscriber();
    // Gives the save something it could store, so that a count of zero is down to the payload and
    // not to an empty record.
    record->context = static_cast<uint8_t *>(mtrack_alloc(404, QORM_SDB_MEM_sdb_context_t, 1));
    record->context_len = 1;
    const Bytes tlv = create_del_tlv(FU_SDB_CREATE_DEL_ACTION_CREATE, record->sdb_uri);
    const Bytes ctx = area({{record->sdb_uri, pub_context(record->sdb_uri)}});
    Bytes no_nul = tlv;
    // The last byte of the record is the uri's terminator. With the context area appended in the
    // table, a reader looking for the NUL would run on into the following bytes.
    no_nul[no_nul.size() - 1] = 'x';
    Bytes ctx_too_long = ctx;
    ctx_too_long[7] += 1;  // stated area length one beyond the payload

    // The first row is well formed and merely carries no context behind its record, so it passes
    // without an assert; the others are cut short, inconsistent or empty.
    const CreateDelPayloadCase cases[] = {
        {"exactly its record", tlv, false},
        {"record cut short", Bytes(tlv.begin(), tlv.end() - 2), true},
        {"uri without NUL", no_nul + ctx, true},
        {"context length beyond the payload", tlv + ctx_too_long, true},
        {"no payload", {}, true},
    };
    for (const bool debug : {false, true}) {
        for (const CreateDelPayloadCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (debug ? ", debug on" : ", debug off"));
            debug_output(debug);
            std::string printed;
            // The assert lines are searched in the standard output that drop_made returns;
            // standard error is captured only to keep it out of the test's own output.
            qt::capture_stderr([&] { EXPECT_EQ(drop_made(kCreateDelOpc, c.payload, &printed), 0u); });
            EXPECT_EQ(pf_calls("pss2_store"), 0u);
            EXPECT_EQ(printed.find("Assert line") != std::string::npos, c.asserts) << printed;
        }
    }
}

struct OpcodeCase {
    uint32_t opc;
    uint32_t belongs;
    uint32_t create_del;
};

TEST_F(PreDrop, CreateDeleteOpcodeIsTestedBeforeTheUpdateOpcodes) {
    // 700 is both an update opcode and the create/delete opcode. Testing the update list first
    // would find it there and leave the flag at 0, whereas the first row expects 1. 601 and 602
    // are found only in the update list, giving 1 with flag 0, and 603 is in neither.
    qorm_sdb_info_t *record = file_record("lists", {601, 700, 602}, 700);
    const OpcodeCase cases[] = {{700, 1, 1}, {601, 1, 0}, {602, 1, 0}, {603, 0, 0}};
    for (const OpcodeCase &c : cases) {
        SCOPED_TRACE(c.opc);
        // Cleared for each row, so the 1 set for opcode 700 cannot carry over into the row for
        // 601.
        uint32_t flag = 0;
        EXPECT_EQ(qorm_is_opc_in_sdb_opc_list(record, c.opc, &flag), c.belongs);
        EXPECT_EQ(flag, c.create_del);
    }
    uint32_t flag = 0;
    // A null record counts as not carrying the opcode.
    EXPECT_EQ(qorm_is_opc_in_sdb_opc_list(nullptr, 700, &flag), 0u);
}

// The registry's first fetch failing for any reason but "empty" is the
// save's result, and nothing is stored; an empty registry saves nothing
// and is no failure. Either way the debug output is set.
TEST_F(PreDrop, AFirstRegistryFetchThatFailsIsTheResult) {
    qorm_sdb_info_t *record = token_subscriber();
    struct Case {
        const char *name;
        uint32_t fetch;  // the first fetch's answer
        uint32_t result;
    };
    const Case cases[] = {{"out of memory", ADB_ERR_NOMEM, ADB_ERR_NOMEM},
                          {"invalid", ADB_ERR_INVALID, ADB_ERR_INVALID},
                          {"empty", ADB_ERR_NO_ENTRY, 0}};
    for (const bool dbg : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dbg ? ", debug on" : ", debug off"));
            mts_msg_t msg = publish_and_receive(kUpdateOpc, record->sdb_uri);
            EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &msg), 0u);
            debug_output(dbg);
            ASSERT_EQ(pf_script("adb_fwd_itr_get_first", 1, 1, c.fetch), 0u);
            uint32_t rc = 1;
            qt::capture_stdout([&] { rc = qorm_pre_mts_drop(sub_q_, &msg); });
            pf_script_clear("adb_fwd_itr_get_first");
            EXPECT_EQ(rc, c.result);
            EXPECT_FALSE(has_stored_token(record));
            fu_mts_drop(sub_q_, &msg);
        }
}

TEST_F(PreDrop, MissingMessageIsRefused) {
    // The codes differ: qorm_pre_mts_drop and qorm_sdb_save_context answer 15 for a missing
    // message, while qorm_sdb_save_context_before_mts_drop answers 0 for its null argument. A
    // caller cannot tell that last case from success.
    qt::capture_stdout([] {
        EXPECT_EQ(qorm_pre_mts_drop(1, nullptr), 15u);
        EXPECT_EQ(qorm_sdb_save_context(nullptr, nullptr), 15u);
        EXPECT_EQ(qorm_sdb_save_context_before_mts_drop(nullptr, 0), 0u);
    });
}

}  // namespace
