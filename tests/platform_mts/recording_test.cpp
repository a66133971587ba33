// SPDX-License-Identifier: Apache-2.0
// The call log, and scripted answers of the transport and framework calls.
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mts_fixture.h"
#include "platform/sysmgr.h"

namespace {

using mt::prepared;
using mt::Transport;

// Checks the testkit's log of platform calls and the answers that tests script for them. Recording
// is off until pf_record_calls(1), and the log holds at most PF_MAX_RECORDS texts, the oldest
// going first. A scripted answer replaces the work of a call for a run of calls counted from when
// it was set; such calls are still logged and counted. call_log copies the texts into strings, so
// a case can compare the whole log at once and clear it afterwards.
std::vector<std::string> call_log() {
    std::vector<std::string> texts;
    for (size_t i = 0; i < pf_call_log_count(); ++i) texts.emplace_back(pf_call_log_at(i));
    return texts;
}

using CallLog = Transport;

TEST_F(CallLog, IsOffUntilAskedFor) {
    const uint32_t q = open_registered(1);
    sysmgr_heartbeat(0);
    mts_options_get(q, 1);
    EXPECT_EQ(pf_call_log_count(), 0u);
    EXPECT_EQ(pf_call_log_at(0), nullptr);
}

TEST_F(CallLog, EachCallLeavesItsNameAndArguments) {
    const uint32_t q = open_registered(5, 2);
    const uint32_t p = open(6, 2);
    mts_msg_t sent = prepared();
    ASSERT_EQ(fu_mts_send_notify(p, mt::kOpc, "abcd", 4, &sent), 1);
    mts_msg_t got = prepared();
    ASSERT_EQ(fu_mts_recv(q, &got, nullptr), 0u);
    // The token and both handles are turned into text before recording starts, so the preparation
    // leaves no records of its own.
    const std::string tok = std::to_string(mts_rr_token_get(&got));
    const std::string qs = std::to_string(q), ps = std::to_string(p);

    struct Case {
        std::function<void()> call;
        std::string text;
    };
    const fu_mts_recv_sel_t sel = mt::response_to(77);
    // The cases share q and got, so their order matters: fu_mts_drop gives the message back and
    // has to come after the cases that answer it or read from it. Null strings appear as (null), a
    // null message as token 0 and the node in hexadecimal.
    const Case cases[] = {
        {[&] { mts_options_set(q, 100, 17); }, "mts_options_set(q=" + qs + ", opc=100, opt=17)"},
        {[&] { mts_options_set(q, 100, -1); }, "mts_options_set(q=" + qs + ", opc=100, opt=-1)"},
        {[&] { mts_options_get(q, 100); }, "mts_options_get(q=" + qs + ", opc=100)"},
        {[&] { fu_mts_send_notify(p, 9, "xy", 2, nullptr); }, "fu_mts_send_notify(q=" + ps + ", opc=9, len=2)"},
        {[&] { fu_mts_send_response(q, "r", 1, &got, 0); },
         "fu_mts_send_response(q=" + qs + ", len=1, tok=" + tok + ", flags=0)"},
        {[&] {
             mts_msg_t m = prepared();
             fu_mts_recv(q, &m, &sel);
         },
         "fu_mts_recv(q=" + qs + ", sel=1,0,2,77)"},
        {[&] { mts_opc_get(&got); }, "mts_opc_get(tok=" + tok + ")"},
        {[&] { mts_payload_size(&got); }, "mts_payload_size(tok=" + tok + ")"},
        {[&] { mts_opc_get(nullptr); }, "mts_opc_get(tok=0)"},
        {[&] { mts_get_vdc_q(q, 1); }, "mts_get_vdc_q(q=" + qs + ", vdc_minus_1=1)"},
        {[&] { mts_opc_name_get(20511); }, "mts_opc_name_get(opc=20511)"},
        {[&] { mts_queue_pending(q); }, "mts_queue_pending(q=" + qs + ")"},
        {[&] { fu_mts_drop(q, &got); }, "fu_mts_drop(q=" + qs + ", tok=" + tok + ")"},
        {[&] { fu_create_sdbs(3); }, "fu_create_sdbs(vdc=3)"},
        {[&] { fu_is_sdb_created_by_pblr("volatile:/x"); }, "fu_is_sdb_created_by_pblr(uri=volatile:/x)"},
        {[&] { fu_is_sdb_created_by_pblr(nullptr); }, "fu_is_sdb_created_by_pblr(uri=(null))"},
        {[&] { sysmgr_heartbeat(0); }, "sysmgr_heartbeat(flags=0)"},
        {[&] { sysmgr_vdc_get(); }, "sysmgr_vdc_get()"},
        {[&] { sysmgr_set_vdc_ctxt(4); }, "sysmgr_set_vdc_ctxt(vdc=4)"},
        {[&] { sysmgr_uri_complete("a", nullptr, "c"); }, "sysmgr_uri_complete(base=a, middle=(null), uri=c)"},
        {[&] { mts_queue_open(8, 3, 0x0A020001); }, "mts_queue_open(sap=8, vdc=3, node=0xa020001)"},
    };
    for (const Case &c : cases) {
        pf_record_calls(1);
        // The selective receive waits for a response with token 77 that nobody sends. One
        // millisecond replaces the 5000 from SetUp, so this case times out at once.
        pf_set_setting(nullptr, "mts_recv_timeout_ms", 1);  // settings calls are not the transport's
        c.call();
        // Stopping keeps the records readable. They are compared first and cleared afterwards, so
        // the next case starts with an empty log.
        pf_record_calls(0);
        EXPECT_EQ(call_log(), std::vector<std::string>{c.text});
        pf_call_log_clear();
    }
}

TEST_F(CallLog, LongTextsAreKeptWhole) {
    // Long enough that a record kept in a short fixed buffer would come back cut off.
    const std::string uri(1000, 'u');
    pf_record_calls(1);
    fu_is_sdb_created_by_pblr(uri.c_str());
    EXPECT_EQ(call_log(), std::vector<std::string>{"fu_is_sdb_created_by_pblr(uri=" + uri + ")"});
}

TEST_F(CallLog, KeepsOrderScriptedCallsAndOnlyTheLatestRecords) {
    pf_record_calls(1);
    // Answers the first heartbeat only; the second does its normal work. Both have to appear in
    // the log, in the order they were made.
    pf_script("sysmgr_heartbeat", 1, 1, 5);
    EXPECT_EQ(sysmgr_heartbeat(1), 5u);
    sysmgr_heartbeat(2);
    EXPECT_EQ(call_log(), (std::vector<std::string>{"sysmgr_heartbeat(flags=1)", "sysmgr_heartbeat(flags=2)"}));

    // Two records are there already, so 2 + PF_MAX_RECORDS + 3 is five over the limit. The five
    // that go are the two from above and flags 0, 1 and 2, which leaves flags=3 as the oldest.
    for (uint32_t i = 0; i < PF_MAX_RECORDS + 3; ++i) sysmgr_heartbeat(i);
    EXPECT_EQ(pf_call_log_count(), PF_MAX_RECORDS);
    EXPECT_STREQ(pf_call_log_at(0), "sysmgr_heartbeat(flags=3)");  // the five oldest aged out
}

TEST_F(CallLog, ClearEmptiesAndResetAlsoStopsRecording) {
    pf_record_calls(1);
    sysmgr_heartbeat(0);
    pf_call_log_clear();
    EXPECT_EQ(pf_call_log_count(), 0u);
    sysmgr_heartbeat(0);
    EXPECT_EQ(pf_call_log_count(), 1u);
    // Unlike a clear, the reset also switches recording off, so a case that resets midway has to
    // call pf_record_calls(1) again to go on logging.
    pf_reset();
    EXPECT_EQ(pf_call_log_count(), 0u);
    sysmgr_heartbeat(0);
    EXPECT_EQ(pf_call_log_count(), 0u);
}

using Scripted = Transport;

TEST_F(Scripted, ReceiveFailureLooksLikeATransportFailureAndKeepsTheHandleUsable) {
    const uint32_t q = open_registered(1);
    const uint32_t p = open(2);
    ASSERT_EQ(send(p, "real"), 1);
    // A message is already waiting, so a real receive would succeed at once; the two timeouts can
    // only come from the script.
    pf_script("fu_mts_recv", 1, 2, ETIMEDOUT);
    for (int i = 0; i < 2; ++i) {
        mts_msg_t m = prepared();
        errno = 0;
        EXPECT_EQ(fu_mts_recv(q, &m, nullptr), static_cast<uint32_t>(ETIMEDOUT));
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_EQ(mts_errno_get(q), ETIMEDOUT);
        // The failed receive leaves the magic in place and no buffer in the handle, so a caller
        // may pass the same handle again without preparing it anew.
        EXPECT_EQ(m.magic, MTS_MSG_MAGIC);
        EXPECT_EQ(m.buf_id, 0u);
    }
    EXPECT_EQ(take(q), "real");  // the message waited through the scripted calls
    // Two scripted calls and the one made inside take().
    EXPECT_EQ(pf_calls("fu_mts_recv"), 3u);
}

TEST_F(Scripted, SendAndResponseAnswersAreReturnedWithoutSending) {
    const uint32_t q = open_registered(1);
    const uint32_t p = open(2);
    // Just one queue is registered, so a result of 3 cannot come from a real delivery.
    pf_script("fu_mts_send_notify", 1, 1, 3);
    mts_msg_t sent = prepared();
    sent.rr_token = 55;
    EXPECT_EQ(fu_mts_send_notify(p, mt::kOpc, "x", 1, &sent), 3);
    EXPECT_EQ(sent.magic, MTS_MSG_MAGIC);
    // The old token 55 is wiped even though nothing was sent, so the caller cannot go on to wait
    // for a response to a stale token.
    EXPECT_EQ(mts_rr_token_get(&sent), 0u);
    EXPECT_EQ(mts_queue_pending(q), 0u);

    mts_msg_t req;
    // The request names VDC 1's node and SAP 2 as its source, which is the address of p. That is
    // why the one unscripted response at the end arrives there.
    ASSERT_EQ(pf_msg_make(&req, mt::kOpc, "q", 1, mts_node_for_vdc(1, 0), 2, 0), 0u);
    pf_script("fu_mts_send_response", 1, 1, 0);
    EXPECT_EQ(fu_mts_send_response(q, "r", 1, &req, 0), 0u);
    EXPECT_EQ(mts_queue_pending(p), 0u);
    // A scripted error is also remembered as the queue's errno, just as a real one would be. It
    // covers a single call, so the response after it is really sent.
    pf_script("fu_mts_send_response", 1, 1, ENOBUFS);
    EXPECT_EQ(fu_mts_send_response(q, "r", 1, &req, 0), static_cast<uint32_t>(ENOBUFS));
    EXPECT_EQ(mts_errno_get(q), ENOBUFS);
    EXPECT_EQ(fu_mts_send_response(q, "r", 1, &req, 0), 0u);
    EXPECT_EQ(mts_queue_pending(p), 1u);
}

TEST_F(Scripted, MessageAccessorsAndQueueLookupsAnswerTheScript) {
    const uint32_t q = open(1, 3);
    static char fake_payload[] = "fake";
    pf_script("mts_get_q_vdc", 1, 1, 7);
    pf_script("mts_get_vdc_q", 1, 1, 42);
    // Script values are plain integers, so a pointer is passed through uintptr_t and has to come
    // back unchanged.
    pf_script("mts_payload_get", 1, 1, reinterpret_cast<uintptr_t>(fake_payload));
    // -1 is widened to 64 bits here and has to come back as the int -1 that a failed call returns.
    pf_script("mts_options_set", 1, 1, static_cast<uint64_t>(-1));
    EXPECT_EQ(mts_get_q_vdc(q), 7);
    EXPECT_EQ(mts_get_q_vdc(q), 3);
    EXPECT_EQ(mts_get_vdc_q(q, 0), 42u);
    // The null message does not matter, because the script answers in place of the real lookup.
    EXPECT_EQ(mts_payload_get(nullptr), fake_payload);
    EXPECT_EQ(mts_options_set(q, 1, 17), -1);
    EXPECT_EQ(mts_options_get(q, 1), -1);  // the scripted set changed nothing
}

TEST_F(Scripted, OpcodeNamesAreNeverNull) {
    EXPECT_STREQ(mts_opc_name_get(20511), "MTS_OPC_VDC_SHARE_UNSHARE");
    EXPECT_STREQ(mts_opc_name_get(10263), "MTS_OPC_SYSMGR_VDC_GSYNC_DONE_SHARE");
    EXPECT_STREQ(mts_opc_name_get(4294967295u), "MTS_OPC_4294967295");
    pf_script("mts_opc_name_get", 1, 1, reinterpret_cast<uintptr_t>("NAMED"));
    // A scripted null turns into an empty string, so callers can print a name without checking it.
    // An opcode without a known name gets its decimal number instead, up to 4294967295, the
    // largest 32-bit value.
    pf_script("mts_opc_name_get", 2, 1, 0);
    EXPECT_STREQ(mts_opc_name_get(1), "NAMED");
    EXPECT_STREQ(mts_opc_name_get(1), "");
    EXPECT_EQ(pf_calls("mts_opc_name_get"), 5u);
}

}  // namespace
