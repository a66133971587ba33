// SPDX-License-Identifier: Apache-2.0
// Notifications: who receives them, what they carry, and full queues.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "mts_fixture.h"

namespace {

using mt::prepared;
using mt::Transport;

using Fanout = Transport;

// Sends notifications from one queue and checks which other queues get them, what each copy
// carries and what happens when a receiver has no room. A case opens queues, registers an opcode
// on them with mts_options_set and sends; the returned number of deliveries is then compared with
// mts_queue_pending or with what fu_mts_recv hands out. A queue keeps the depth it was opened
// with, so cases about full queues set mts_queue_depth before opening.
TEST_F(Fanout, ReachesExactlyTheQueuesWithTheOpcodeRegistered) {
    struct Case {
        const char *what;
        bool set;
        int16_t options;
        bool receives;
    };
    // Delivery hangs on bit 0x10 alone. 0x01 lacks it, 0xFFF0 (-16) has it, and 0xFFEF (-17) has
    // every bit except that one, so the sign of the value must not decide.
    const Case cases[] = {
        {"never set", false, 0, false},
        {"none (0)", true, 0, false},
        {"persistent only", true, 0x01, false},
        {"registered", true, 0x10, true},
        {"registered and persistent", true, 0x11, true},
        {"negative with the bit", true, static_cast<int16_t>(0xFFF0), true},
        {"negative without the bit", true, static_cast<int16_t>(0xFFEF), false},
    };
    const uint32_t sender = open(1);
    std::vector<uint32_t> receivers;
    int32_t expected = 0;
    for (const Case &c : cases) {
        // The vector grows by one each round, so the queues get SAPs 100 to 106 and receivers[i]
        // belongs to cases[i] in the check at the end.
        const uint32_t q = open(100 + static_cast<uint32_t>(receivers.size()));
        if (c.set) {
            ASSERT_EQ(mts_options_set(q, mt::kOpc, c.options), 0);
        }
        receivers.push_back(q);
        expected += c.receives ? 1 : 0;
    }
    EXPECT_EQ(send(sender, "x"), expected);
    for (size_t i = 0; i < receivers.size(); ++i)
        EXPECT_EQ(mts_queue_pending(receivers[i]), cases[i].receives ? 1u : 0u) << cases[i].what;
}

TEST_F(Fanout, OptionsClearedAgainNoLongerReceive) {
    const uint32_t sender = open(1);
    const uint32_t q = open_registered(2);
    EXPECT_EQ(send(sender, "a"), 1);
    // -1 is 0xFFFF and so has bit 0x10 set, yet it does not register: unlike the other negative
    // values it clears the entry.
    ASSERT_EQ(mts_options_set(q, mt::kOpc, -1), 0);
    EXPECT_EQ(send(sender, "b"), 0);
    // Message "a", sent before the clearing, is still waiting; clearing stops new deliveries but
    // takes nothing out of the queue.
    EXPECT_EQ(mts_queue_pending(q), 1u);
}

TEST_F(Fanout, AnOpcodeNobodyRegisteredHasNoReceiver) {
    const uint32_t sender = open(1);
    const uint32_t q = open_registered(2);
    EXPECT_EQ(send(sender, "x", mt::kOpc + 1), 0);
    EXPECT_EQ(mts_queue_pending(q), 0u);
    EXPECT_EQ(mts_errno_get(sender), 0);  // no receiver is no error
}

TEST_F(Fanout, StaysInTheSendersVdcAndSkipsTheSenderItself) {
    const uint32_t sender = open_registered(1, 2);  // registered itself, as a querying subscriber is
    const uint32_t same_vdc = open_registered(2, 2);
    const uint32_t same_vdc_same_sap = open_registered(1, 2);
    const uint32_t other_vdc = open_registered(3, 1);
    // The two are same_vdc and same_vdc_same_sap. The sender is left out by its queue handle and
    // not by its SAP, otherwise the second queue on SAP 1 would miss the message too.
    EXPECT_EQ(send(sender, "x"), 2);
    EXPECT_EQ(mts_queue_pending(sender), 0u);
    EXPECT_EQ(mts_queue_pending(same_vdc), 1u);
    EXPECT_EQ(mts_queue_pending(same_vdc_same_sap), 1u);
    EXPECT_EQ(mts_queue_pending(other_vdc), 0u);
}

TEST_F(Fanout, ClosedQueuesReceiveNothing) {
    const uint32_t sender = open(1);
    const uint32_t q = open_registered(2);
    mts_queue_close(q);
    EXPECT_EQ(send(sender, "x"), 0);
}

using Stamping = Transport;

TEST_F(Stamping, SourceAndVdcComeFromTheSendingQueueWhateverTheHandleSays) {
    // An explicit node, so that the address checked below differs from the one a queue gets when
    // opened with node 0. Its second byte, 0x02, fits VDC 3 counted from 0.
    const uint32_t node = 0x0B020042;
    const uint32_t sender = mts_queue_open(77, 3, node);
    ASSERT_NE(sender, 0u);
    const uint32_t q = open_registered(2, 3);

    // Starts from a prepared handle because the send refuses one without the magic. The fields set
    // next hold values that the send must not let through, so one that is copied from the handle
    // instead of stamped shows up in the checks.
    mts_msg_t forged = prepared();
    forged.buf_id = 5;
    forged.buf_gen = 9;
    forged.opcode = 1;
    forged.rr_token = 4242;
    forged.queue = q;
    forged.vdc = 200;
    memset(forged.spare, 0xAB, sizeof forged.spare);
    ASSERT_EQ(fu_mts_send_notify(sender, mt::kOpc, "p", 1, &forged), 1);
    // The sender's handle is rewritten too.
    EXPECT_EQ(forged.buf_id, 0u);
    EXPECT_EQ(forged.opcode, mt::kOpc);
    EXPECT_NE(forged.rr_token, 4242u);
    EXPECT_EQ(forged.queue, sender);
    EXPECT_EQ(forged.vdc, 2);

    mts_msg_t got = prepared();
    ASSERT_EQ(fu_mts_recv(q, &got, nullptr), 0u);
    mts_addr_t addr{};
    ASSERT_EQ(mts_saddr_get(&got, &addr), 0u);
    EXPECT_EQ(addr.node, node);
    EXPECT_EQ(addr.sap, 77u);
    // Read as a raw byte and not by member name, so that a change of the structure's layout fails
    // here too.
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&got)[24], 2);  // VDC 3, counted from 0
    EXPECT_EQ(mts_opc_get(&got), mt::kOpc);
    EXPECT_EQ(mts_rr_token_get(&got), mts_rr_token_get(&forged));
    EXPECT_EQ(got.queue, q);
    EXPECT_EQ(mts_is_reject(&got), 0u);
    EXPECT_EQ(mts_sync_event_get(&got), 0u);
}

TEST_F(Stamping, VdcByteFollowsTheSendersServedVdc) {
    // 256 is the reason for counting from 0: 256 - 1 = 255 is the largest value a uint8_t holds,
    // while 256 itself would wrap to 0.
    for (const uint16_t vdc : {1, 2, 9, 256}) {
        SCOPED_TRACE(vdc);
        const uint32_t sender = open(1, vdc);
        const uint32_t q = open_registered(2, vdc);
        // Receivers from earlier rounds are still open and registered for the same opcode. The
        // count is 1 all the same, because they sit in other VDCs.
        ASSERT_EQ(send(sender, "v"), 1);
        mts_msg_t got = prepared();
        ASSERT_EQ(fu_mts_recv(q, &got, nullptr), 0u);
        EXPECT_EQ(got.vdc, static_cast<uint8_t>(vdc - 1));
        mts_addr_t addr{};
        ASSERT_EQ(mts_saddr_get(&got, &addr), 0u);
        EXPECT_EQ(addr.node, mts_node_for_vdc(vdc, 0));
        EXPECT_EQ(fu_mts_drop(q, &got), 0u);
    }
}

TEST_F(Stamping, EveryNotificationHasAFreshTokenSharedByItsReceivers) {
    const uint32_t sender = open(1);
    const uint32_t a = open_registered(2);
    const uint32_t b = open_registered(3);
    mts_msg_t first = prepared(), second = prepared();
    ASSERT_EQ(send(sender, "1", mt::kOpc, &first), 2);
    ASSERT_EQ(send(sender, "2", mt::kOpc, &second), 2);
    EXPECT_NE(mts_rr_token_get(&first), 0u);
    EXPECT_NE(mts_rr_token_get(&first), mts_rr_token_get(&second));
    for (const uint32_t q : {a, b}) {
        mts_msg_t m = prepared();
        // Both messages are waiting in each queue by now. A receive without a selector takes the
        // oldest, so the token has to be the one of the first send.
        ASSERT_EQ(fu_mts_recv(q, &m, nullptr), 0u);
        EXPECT_EQ(mts_rr_token_get(&m), mts_rr_token_get(&first));
    }
}

using Payloads = Transport;

TEST_F(Payloads, EachReceiverGetsItsOwnExactCopy) {
    const uint32_t sender = open(1);
    const uint32_t a = open_registered(2);
    const uint32_t b = open_registered(3);
    std::string text(300, 'q');
    text[7] = '\0';  // binary, not a string
    ASSERT_EQ(send(sender, text), 2);
    text.assign(300, 'z');  // the sender's buffer is its own again

    mts_msg_t ma = prepared(), mb = prepared();
    ASSERT_EQ(fu_mts_recv(a, &ma, nullptr), 0u);
    ASSERT_EQ(fu_mts_recv(b, &mb, nullptr), 0u);
    EXPECT_EQ(mts_payload_size(&ma), 300u);
    // Writes into the first receiver's buffer before the second one is read: if the two shared
    // storage, the '!' would turn up in mb. The text expected there is 7 + 1 + 292 = 300 bytes,
    // with the zero byte kept in place.
    static_cast<char *>(mts_payload_get(&ma))[0] = '!';
    EXPECT_EQ(mt::payload_of(mb), std::string(7, 'q') + '\0' + std::string(292, 'q'));
    EXPECT_NE(mts_payload_get(&ma), mts_payload_get(&mb));
}

TEST_F(Payloads, NoPayloadIsNullAndZero) {
    const uint32_t sender = open(1);
    const uint32_t q = open_registered(2);
    mts_msg_t sent = prepared();
    ASSERT_EQ(fu_mts_send_notify(sender, mt::kOpc, nullptr, 0, &sent), 1);
    mts_msg_t got = prepared();
    ASSERT_EQ(fu_mts_recv(q, &got, nullptr), 0u);
    EXPECT_EQ(mts_payload_get(&got), nullptr);
    EXPECT_EQ(mts_payload_size(&got), 0u);
    EXPECT_EQ(mts_opc_get(&got), mt::kOpc);
}

TEST_F(Payloads, SendRefusesBadArgumentsWithoutSending) {
    const uint32_t sender = open(1);
    const uint32_t q = open_registered(2);
    const std::vector<unsigned char> huge((1u << 20) + 1);
    // Zeroed but without MTS_MSG_MAGIC, which is the one thing prepared() adds and the send
    // insists on.
    mts_msg_t unprepared{};
    struct Case {
        const char *what;
        uint32_t queue;
        const void *payload;
        uint32_t length;
        mts_msg_t *msg;
        int err;
    };
    mts_msg_t ok = prepared();
    const Case cases[] = {
        {"closed queue", 999999, "x", 1, &ok, EBADF},
        {"unprepared handle", sender, "x", 1, &unprepared, EINVAL},
        {"null payload with a length", sender, nullptr, 4, &ok, EINVAL},
        {"payload over 1 MiB", sender, huge.data(), static_cast<uint32_t>(huge.size()), &ok, EMSGSIZE},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(fu_mts_send_notify(c.queue, mt::kOpc, c.payload, c.length, c.msg), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
        // The closed queue case does not involve the sender, so its EBADF shows in errno only. The
        // other failures must also be remembered by the queue that tried to send.
        if (c.queue == sender) {
            EXPECT_EQ(mts_errno_get(sender), c.err) << c.what;
        }
    }
    EXPECT_EQ(mts_queue_pending(q), 0u);
    // A null handle is accepted, unlike an unprepared one; the caller then simply does not learn
    // the token. 1 << 20 is 1048576 bytes, one less than the refused size.
    EXPECT_EQ(fu_mts_send_notify(sender, mt::kOpc, huge.data(), 1u << 20, nullptr), 1);  // the limit itself passes
}

// Every queue opened in SetUp holds three messages, the sender's own included, which the response
// case relies on. Transport::SetUp has to run first, since its pf_reset closes the queues that are
// open, and the depth has to be set before open(), which is where it is read.
class FullQueue : public Transport {
protected:
    void SetUp() override {
        Transport::SetUp();
        pf_set_setting(nullptr, "mts_queue_depth", 3);
        sender = open(1);
        small = open_registered(2);
    }
    uint32_t sender = 0, small = 0;
};

TEST_F(FullQueue, ExtraDeliveriesFailWithEnobufsAndTheQueueStaysBounded) {
    std::vector<int32_t> counts;
    for (int i = 0; i < 6; ++i) counts.push_back(send(sender, std::to_string(i)));
    // A full receiver makes the count 0 and not -1: the send itself was valid, it just reached
    // nobody. ENOBUFS on the sender is what tells this apart from an opcode without receivers.
    EXPECT_EQ(counts, (std::vector<int32_t>{1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(mts_errno_get(sender), ENOBUFS);
    EXPECT_EQ(mts_queue_pending(small), 3u);
    for (const char *expected : {"0", "1", "2"}) EXPECT_EQ(take(small), expected);  // the first ones, in order
}

TEST_F(FullQueue, AFullReceiverIsCountedOutWhileTheOthersGetTheMessage) {
    pf_set_setting(nullptr, "mts_queue_depth", 0);  // the default for queues opened from now
    const uint32_t roomy = open_registered(3);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(sender, "fill"), 2);
    errno = 0;
    // small still has its depth of 3 and is full, so only roomy counts. A positive result can
    // therefore come with ENOBUFS, and a caller that needs every receiver reached has to look at
    // both.
    EXPECT_EQ(send(sender, "more"), 1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(mts_queue_pending(roomy), 4u);
}

TEST_F(FullQueue, ReceivedMessagesCountUntilDropped) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(sender, "m"), 1);
    mts_msg_t held[3] = {prepared(), prepared(), prepared()};
    for (mts_msg_t &m : held) ASSERT_EQ(fu_mts_recv(small, &m, nullptr), 0u);
    // Pending covers messages not yet received, while the depth also covers those received and
    // still held. Here 0 are pending and 3 are held, so the queue has no room although it looks
    // empty.
    EXPECT_EQ(mts_queue_pending(small), 0u);
    EXPECT_EQ(send(sender, "m"), 0);  // still full: nothing dropped yet
    // Drops the middle message, as the order of drops need not follow that of receives. One slot
    // comes free, so the next send is delivered and the one after it is not.
    ASSERT_EQ(fu_mts_drop(small, &held[1]), 0u);
    EXPECT_EQ(send(sender, "m"), 1);
    EXPECT_EQ(send(sender, "m"), 0);
}

TEST_F(FullQueue, ResponsesToAFullQueueFail) {
    const uint32_t responder = open_registered(9);
    mts_msg_t query = prepared();
    ASSERT_EQ(send(sender, "q", mt::kOpc, &query), 2);
    mts_msg_t request = prepared();
    ASSERT_EQ(fu_mts_recv(responder, &request, nullptr), 0u);
    // Uses another opcode because small is registered for kOpc and would receive the fill messages
    // as well. With kOpc + 1 the sender is the only receiver, so each fill counts 1.
    ASSERT_EQ(mts_options_set(sender, mt::kOpc + 1, mt::kRegistered), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(responder, "fill", mt::kOpc + 1), 1);  // the sender's queue is now full
    // A response returns the error code itself, where a notification returns a count or -1. The
    // full queue keeps its three messages and the response is not added.
    EXPECT_EQ(fu_mts_send_response(responder, "a", 1, &request, 0), static_cast<uint32_t>(ENOBUFS));
    EXPECT_EQ(mts_errno_get(responder), ENOBUFS);
    EXPECT_EQ(mts_queue_pending(sender), 3u);
}

TEST_F(FullQueue, DepthSettingsAreReadAtOpenAndCut) {
    struct Case {
        int32_t setting;
        uint32_t holds;
    };
    for (const Case c : {Case{1, 1}, Case{5, 5}, Case{-4, 4096}, Case{0, 4096}}) {
        pf_set_setting(nullptr, "mts_queue_depth", c.setting);
        // Registered for kOpc + 1 to keep small out of the count; the loop below goes on only
        // while a send reaches exactly one queue.
        const uint32_t q = open_registered(50, 1, mt::kOpc + 1);
        pf_set_setting(nullptr, "mts_queue_depth", 2);  // later changes do not move it
        uint32_t sent = 0;
        while (sent < 5000 && send(sender, "", mt::kOpc + 1) == 1) ++sent;
        // Zero and negative settings both give the default of 4096. The loop gives up at 5000,
        // above that default, so a queue without a bound fails this check instead of looping
        // forever.
        EXPECT_EQ(sent, c.holds) << c.setting;
        mts_queue_close(q);
    }
}

}  // namespace
