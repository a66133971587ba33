// SPDX-License-Identifier: Apache-2.0
// qorm_sdb_process_msg: who sees a message (the SDB library, the filed
// handler) and what comes back, by the state of the message's VDC.
#include <gtest/gtest.h>

#include <string>

#include "msg/msg_fixture.h"
#include "platform/sdb.h"
#include "platform/sdb_peers.h"
#include "platform/syserr.h"
#include "platform/testkit.h"
#include "qorm_sdb/vdc_array.h"
#include "support/testkit_helpers.h"

namespace {

// Drives qorm_sdb_process_msg with built messages and checks the value returned, how often
// sdb_dispatch was entered and how often a filed handler ran. The VDC a message belongs to is its
// VDC byte plus one; that VDC's is_subscriber_init_done flag and the publisher setting decide how
// far the message gets. Tests set this state first, then call process(), which builds, hands over
// and frees one message. The handlers report through two namespace-level variables, which SetUp
// clears before each test.
constexpr uint32_t kHandlerResult = 0x5A5A0001;
constexpr uint32_t kPlainOpc = 500;                   // not the SDB library's: sdb_dispatch says 0xFFFFFFFF
constexpr uint32_t kSdbOwnOpc = SDB_OPC_PEER_WAKE;    // the SDB library's own: consumed
constexpr uint32_t kSdbBadOpc = SDB_OPC_FIRST + 0xE;  // in its range but unknown to it: a failure

uint32_t handler_calls = 0;
uint32_t handler_queue = 0;

// Stores the queue it was given so that a test can check that the caller's queue number (0x77 from
// process()) arrives unchanged.
uint32_t recording_handler(uint32_t queue, mts_msg_t *) {
    ++handler_calls;
    handler_queue = queue;
    return kHandlerResult;
}

// A service's handler that switches debug lines on while it runs.
uint32_t debug_on_handler(uint32_t, mts_msg_t *) {
    ++handler_calls;
    // Debug goes on before the return, so the caller's line about the handler's result is the
    // first one that can see the change.
    qt::capture_debug();
    return kHandlerResult;
}

class Dispatch : public MsgTest {
  protected:
    void SetUp() override {
        MsgTest::SetUp();
        handler_calls = 0;
        handler_queue = 0;
    }

    // Leaves the opcode with recording_handler or with no handler at all, whatever an earlier case
    // filed. The entry taken out of the database belongs to the caller, which destroys it here;
    // `removed` starts null because there may be nothing to remove.
    void refile(uint32_t opc, bool filed) {
        qorm_sdb_mts_msg_info_t *removed = nullptr;
        qorm_sdb_mts_msg_db_remove(qorm_msg_info_db, opc, &removed);
        qorm_sdb_mts_msg_info_destroy(removed);
        if (filed) file_handler(opc, QORM_MSG_TYPE_UPDATE, recording_handler);
    }

    // Takes the raw VDC byte, not the VDC id: kVdc - 1 = 1 addresses VDC 2. The message is freed
    // here whatever the result, also when it is QORM_SYSERR_MSG_CONSUMED.
    uint32_t process(uint32_t opc, uint8_t vdc_byte) {
        mts_msg_t msg = make_msg(opc, {1, 2, 3}, vdc_byte);
        const uint32_t rc = qorm_sdb_process_msg(0x77, &msg);
        pf_msg_free(&msg);
        return rc;
    }
};

// One row: the state before the message, then the expected return value and the exact number of
// sdb_dispatch calls and handler runs.
struct DispatchCase {
    const char *name;
    bool init_done;
    bool publisher;
    uint32_t opc;
    bool handler_filed;
    uint32_t expected;
    uint32_t dispatch_calls;
    uint32_t handler_runs;
};

TEST_F(Dispatch, ResultFollowsVdcStateSdbLibraryAndHandler) {
    // The SDB library is asked when the VDC is initialised or a publisher is set. Without
    // initialisation its result is returned as it is, for example 0x411A0001 for kSdbBadOpc. With
    // initialisation only a consumed message stops there; otherwise the handler's result replaces
    // the library's, and with no handler the result is 0 even after a library failure.
    const DispatchCase cases[] = {
        {"not initialised, subscriber only", false, false, kPlainOpc, true, 0, 0, 0},
        {"not initialised, publisher, not an SDB message", false, true, kPlainOpc, true, SDB_DISPATCH_NOT_SDB, 1, 0},
        {"not initialised, publisher, SDB library fails", false, true, kSdbBadOpc, true, 0x411A0001, 1, 0},
        {"not initialised, publisher, SDB library consumes", false, true, kSdbOwnOpc, true, QORM_SYSERR_MSG_CONSUMED,
         1, 0},
        {"initialised, SDB library consumes: handler not called", true, false, kSdbOwnOpc, true,
         QORM_SYSERR_MSG_CONSUMED, 1, 0},
        {"initialised, not an SDB message, handler", true, false, kPlainOpc, true, kHandlerResult, 1, 1},
        {"initialised, SDB library fails, handler still runs", true, false, kSdbBadOpc, true, kHandlerResult, 1, 1},
        {"initialised, not an SDB message, no handler", true, false, kPlainOpc, false, 0, 1, 0},
        {"initialised publisher, SDB library fails, no handler", true, true, kSdbBadOpc, false, 0, 1, 0},
    };
    for (const DispatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        qorm_global_info[kVdc].is_subscriber_init_done = c.init_done ? 1 : 0;
        fu_sdb_set_publisher(c.publisher ? 1 : 0);
        refile(c.opc, c.handler_filed);
        // The counts are cleared for each row, after the refiling, so that a row's expectations
        // cover its own message only.
        pf_calls_reset();
        handler_calls = 0;
        EXPECT_EQ(process(c.opc, kVdc - 1), c.expected);
        EXPECT_EQ(pf_calls("sdb_dispatch"), c.dispatch_calls);
        EXPECT_EQ(handler_calls, c.handler_runs);
        // handler_queue is not cleared between rows, so it says something only when this row's
        // handler ran.
        if (c.handler_runs != 0) {
            EXPECT_EQ(handler_queue, 0x77u);
        }
    }
}

TEST_F(Dispatch, NullMessageIsRefusedWithAnAssertion) {
    uint32_t rc = 0;
    // The assertion text goes to standard output, so the call runs inside the capture and its
    // result is carried out by reference.
    const std::string out = qt::capture_stdout([&] { rc = qorm_sdb_process_msg(1, nullptr); });
    EXPECT_EQ(rc, 15u);
    EXPECT_NE(out.find("Func name: qorm_sdb_process_msg Assert line: "), std::string::npos);
    EXPECT_EQ(pf_calls("sdb_dispatch"), 0u);
}

TEST_F(Dispatch, VdcByteZeroIsVdcOneNotTheCurrentVdc) {
    refile(kPlainOpc, true);
    qt::capture_debug();
    // The current VDC (2) is initialised, VDC 1 is not: nothing happens.
    qorm_global_info[kVdc].is_subscriber_init_done = 1;
    EXPECT_EQ(process(kPlainOpc, 0), 0u);
    EXPECT_EQ(pf_calls("sdb_dispatch"), 0u);
    // The message is dropped, yet its debug line is still written, and it names VDC 1: byte 0 plus
    // one.
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "vdc-id[1] mts_opc[500][").size(), 1u);

    // The flags are now swapped, so the handler can run only if VDC 1's flag was the one
    // consulted.
    qorm_global_info[kVdc].is_subscriber_init_done = 0;
    qorm_global_info[1].is_subscriber_init_done = 1;
    EXPECT_EQ(process(kPlainOpc, 0), kHandlerResult);
    EXPECT_EQ(handler_calls, 1u);
}

TEST_F(Dispatch, VdcBeyondTheArrayIsNeverInitialised) {
    refile(kPlainOpc, true);
    const uint32_t entries = qorm_internal_vdc_count();
    // Byte 200 means VDC 201, which must lie outside the array for this test to mean anything.
    ASSERT_LT(entries, 201u);
    // With every entry marked initialised, an index wrapped or clamped back into the array would
    // run the handler and show up in handler_calls.
    for (uint32_t v = 0; v < entries; ++v) qorm_global_info[v].is_subscriber_init_done = 1;  // the whole array
    qt::capture_debug();

    EXPECT_EQ(process(kPlainOpc, 200), 0u);  // VDC 201: subscriber only, nothing done
    EXPECT_EQ(pf_calls("sdb_dispatch"), 0u);

    fu_sdb_set_publisher(1);  // publisher: the SDB library sees it, no handler runs
    EXPECT_EQ(process(kPlainOpc, 200), SDB_DISPATCH_NOT_SDB);
    EXPECT_EQ(process(kSdbOwnOpc, 255), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(pf_calls("sdb_dispatch"), 2u);
    EXPECT_EQ(handler_calls, 0u);

    // VDC number 255 is VDC id 256, computed in 16 bits.
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "vdc-id[201] ").size(), 2u);
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "vdc-id[256] ").size(), 1u);
}

TEST_F(Dispatch, EachOutcomeIsLoggedInItsOwnWords) {
    qorm_global_info[kVdc].is_subscriber_init_done = 1;
    refile(kSdbBadOpc, true);
    qt::capture_debug();

    EXPECT_EQ(process(kSdbBadOpc, kVdc - 1), kHandlerResult);
    const std::string failed = "sdb_dispatch() FAILED for vdc: 2, opc: " + std::to_string(kSdbBadOpc) +
                               ", rcode: 0x411a0001 (" + syserr2str(0x411A0001) + ")";
    ASSERT_EQ(qt::hist_matching(0x1940001, failed).size(), 1u);
    // rfind with position 0 matches only at the start, so the history text must begin with the
    // function's name.
    EXPECT_EQ(qt::hist_matching(0x1940001, failed)[0].rfind("qorm_sdb_process_msg(", 0), 0u);
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_ERROR, failed).size(), 1u);
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "msg_handler rcode: 0x5a5a0001(").size(), 1u);

    // Only kSdbBadOpc has a handler in this test. This message ends with the library consuming it,
    // and kPlainOpc below gets as far as the handler lookup and finds none.
    process(kSdbOwnOpc, kVdc - 1);
    // The newline is part of the pattern, so the opcode must end the line and a longer number
    // cannot match.
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "sdb_dispatch() success for vdc: 2, opc: " +
                                                   std::to_string(kSdbOwnOpc) + "\n")
                  .size(),
              1u);

    process(kPlainOpc, kVdc - 1);
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "No msg handler in QORM for mts_opc[500][").size(), 1u);
    EXPECT_EQ(qt::hist_events().size(), 1u);  // only the failure reached the event history
}

// After a service's handler the line asks again whether it is wanted (the
// handler may have switched debug on); the library's own update handler
// switches nothing, so its line follows the answer asked before it.
TEST_F(Dispatch, TheHandlersResultLineFollowsWhatIsWantedAfterAServicesHandler) {
    qorm_global_info[kVdc].is_subscriber_init_done = 1;
    qorm_sdb_mts_msg_info_t *removed = nullptr;
    qorm_sdb_mts_msg_db_remove(qorm_msg_info_db, kPlainOpc, &removed);
    qorm_sdb_mts_msg_info_destroy(removed);
    file_handler(kPlainOpc, QORM_MSG_TYPE_UPDATE, debug_on_handler);
    // Debug is off when the message arrives; only debug_on_handler turns it on, in the middle of
    // processing.
    pf_dbg_channel_enable(QORM_DBG_DEBUG, 0);
    EXPECT_EQ(process(kPlainOpc, kVdc - 1), kHandlerResult);
    EXPECT_EQ(handler_calls, 1u);
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "msg_handler rcode: 0x5a5a0001(").size(), 1u);
    // The line naming the VDC is due before the handler runs, so it must be missing although debug
    // is on by now.
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "vdc-id[2] ").size(), 0u) << "asked off before the handler";
}

}  // namespace
