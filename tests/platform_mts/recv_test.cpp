// SPDX-License-Identifier: Apache-2.0
// Receiving: selectors, the time bound, handles, drops and responses.
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "mts_fixture.h"

namespace {

using mt::prepared;
using mt::response_to;
using mt::Transport;

// A subscriber, a publisher and a bystander serving VDC 1; the publisher
// has the opcode registered.
class Exchange : public Transport {
protected:
    // Runs more than once in a test: the selector table below calls it again for each row.
    // Whatever is added here must therefore stand repetition, and sub and pub must be assigned
    // anew rather than kept from the previous run.
    void SetUp() override {
        Transport::SetUp();
        // The argument is the queue's SAP. The response tests rely on these two numbers: 2 comes
        // back as the source SAP of an answer, and a made message "from" SAP 1 is answered to sub.
        sub = open_registered(1);
        pub = open_registered(2);
    }

    // Query from the subscriber; the publisher receives it into *request.
    uint32_t query(const std::string &text, mts_msg_t *request) {
        // The send writes the new message's token into this handle. It is the value a response is
        // later selected by, so it is what query() returns.
        mts_msg_t sent = prepared();
        EXPECT_EQ(send(sub, text, mt::kOpc, &sent), 1);
        *request = prepared();
        // A null selector takes whatever waits first, so pub must have nothing else queued when
        // query() is called; the payload check below catches a leftover. The request is not
        // dropped here, which is what lets the caller answer it afterwards.
        EXPECT_EQ(fu_mts_recv(pub, request, nullptr), 0u);
        EXPECT_EQ(mt::payload_of(*request), text);
        return mts_rr_token_get(&sent);
    }
    // Always answers from pub and leaves the request held, so a caller may still read it or answer
    // it again. An empty text becomes a response of length 0.
    void answer(const mts_msg_t &request, const std::string &text, uint32_t flags = 0) {
        EXPECT_EQ(fu_mts_send_response(pub, text.data(), static_cast<uint32_t>(text.size()), &request, flags), 0u);
    }

    // Queue ids, valid from SetUp() until a test closes the queue.
    uint32_t sub = 0, pub = 0;
};

using Selective = Exchange;

TEST_F(Selective, TakesOnlyTheAwaitedResponseAndLeavesTheRestInOrder) {
    mts_msg_t req_a, req_b;
    const uint32_t tok_a = query("qa", &req_a);
    const uint32_t tok_b = query("qb", &req_b);
    // With equal tokens the two selectors below would be the same, and the order of the takes
    // would prove nothing.
    ASSERT_NE(tok_a, tok_b);
    // The result counts the queues reached. Both sub and pub are registered for the opcode, so 1
    // also shows that the sender does not get its own message.
    ASSERT_EQ(send(pub, "n1"), 1);
    answer(req_a, "ra");
    ASSERT_EQ(send(pub, "n2"), 1);
    answer(req_b, "rb");
    ASSERT_EQ(send(pub, "n3"), 1);
    // In order of arrival: n1, ra, n2, rb, n3.
    ASSERT_EQ(mts_queue_pending(sub), 5u);

    const fu_mts_recv_sel_t for_b = response_to(tok_b), for_a = response_to(tok_a);
    // The later response is asked for first, so this take has to pass over n1, ra and n2. The next
    // one then passes over n1 to reach ra, which must still be there.
    EXPECT_EQ(take(sub, &for_b), "rb");
    EXPECT_EQ(take(sub, &for_a), "ra");
    // Drained by the pending count, because a take on an empty queue would wait out the time bound
    // and add an error text to the list.
    std::vector<std::string> rest;
    while (mts_queue_pending(sub) != 0) rest.push_back(take(sub));
    EXPECT_EQ(rest, (std::vector<std::string>{"n1", "n2", "n3"}));
}

TEST_F(Selective, SelectorWordsPickByOpcodeKindAndToken) {
    struct Case {
        const char *what;
        // w1 is the opcode and w2 the kind: 1 for notifications, 2 for responses. Zero in either
        // word leaves that property unchecked.
        uint32_t w1, w2;
        bool by_token;
        const char *first;  // null: nothing passes
    };
    // The queue holds n-opc, n-opc+1 and r in this order, and each row names the first one that
    // meets all its conditions. "any" gives n-opc, for example, while kind 2 skips both
    // notifications and gives r. In the last row the token fits r but the opcode does not, so
    // nothing passes.
    const Case cases[] = {
        {"any", 0, 0, false, "n-opc"},
        {"opcode", mt::kOpc + 1, 0, false, "n-opc+1"},
        {"responses", 0, 2, false, "r"},
        {"notifications", 0, 1, false, "n-opc"},
        {"notifications of an opcode", mt::kOpc + 1, 1, false, "n-opc+1"},
        {"token", 0, 0, true, "r"},  // the response carries the query's token
        {"response of the query's opcode", mt::kOpc, 2, true, "r"},
        {"response of another opcode", mt::kOpc + 1, 2, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();  // the same three messages for every case
        // Without this registration the n-opc+1 message below would not reach sub, and its send
        // would not return 1.
        ASSERT_EQ(mts_options_set(sub, mt::kOpc + 1, mt::kRegistered), 0);
        mts_msg_t req;
        const uint32_t tok = query("q", &req);
        ASSERT_EQ(send(pub, "n-opc"), 1);
        ASSERT_EQ(send(pub, "n-opc+1", mt::kOpc + 1), 1);
        answer(req, "r");

        // The row that matches nothing runs into the time bound, so a short one keeps the test
        // quick. The other rows find their message already waiting.
        pf_set_setting(nullptr, "mts_recv_timeout_ms", 1);
        fu_mts_recv_sel_t sel{};
        sel.w[0] = FU_MTS_SEL_SELECTIVE;
        sel.w[1] = c.w1;
        sel.w[2] = c.w2;
        sel.w[3] = c.by_token ? tok : 0;
        // take() reports a failed receive as the text "<errno N>", so a timeout can be compared
        // like a payload.
        EXPECT_EQ(take(sub, &sel), c.first != nullptr ? c.first : "<errno " + std::to_string(ETIMEDOUT) + ">");
        // Of three messages a match removes one and leaves 2; a timeout must leave all 3.
        EXPECT_EQ(mts_queue_pending(sub), c.first != nullptr ? 2u : 3u);
    }
}

TEST_F(Selective, BadSelectorsAndHandlesAreRefused) {
    // A waiting message makes the refusals meaningful: a receive that ignored the bad argument
    // would succeed and take it, which the pending count further down would show.
    ASSERT_EQ(send(pub, "n"), 1);
    struct Case {
        const char *what;
        uint32_t w0, w2;
    };
    // Kinds 0 to 2 are accepted in the table of the previous test, so 3 is the first value past
    // them.
    for (const Case c : {Case{"mode 2", 2, 0}, Case{"mode 0xFFFFFFFF", 0xFFFFFFFFu, 0}, Case{"kind 3", 1, 3}}) {
        fu_mts_recv_sel_t sel{};
        sel.w[0] = c.w0;
        sel.w[2] = c.w2;
        mts_msg_t m = prepared();
        // Every row expects the same code, so a value left by the row before would otherwise
        // satisfy the errno check.
        errno = 0;
        EXPECT_EQ(fu_mts_recv(sub, &m, &sel), static_cast<uint32_t>(EINVAL)) << c.what;
        EXPECT_EQ(errno, EINVAL);
    }
    // A zeroed handle lacks the magic number that prepared() sets, and a receive refuses to write
    // into it.
    mts_msg_t unprepared{};
    EXPECT_EQ(fu_mts_recv(sub, &unprepared, nullptr), static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(fu_mts_recv(sub, nullptr, nullptr), static_cast<uint32_t>(EINVAL));
    // The failure is also recorded on the queue itself, apart from the thread's errno.
    EXPECT_EQ(mts_errno_get(sub), EINVAL);
    EXPECT_EQ(mts_queue_pending(sub), 1u);  // nothing was taken
    fu_mts_recv_sel_t words_beyond_3_ignored{};
    words_beyond_3_ignored.w[5] = 77;
    words_beyond_3_ignored.w[9] = 1;
    EXPECT_EQ(take(sub, &words_beyond_3_ignored), "n");
}

using TimeBound = Exchange;

TEST_F(TimeBound, NothingArrivingFailsWithEtimedoutAndLeavesTheHandle) {
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 20);
    mts_msg_t m = prepared();
    m.opcode = 99;  // what the caller left in it
    errno = 0;
    EXPECT_EQ(fu_mts_recv(sub, &m, nullptr), static_cast<uint32_t>(ETIMEDOUT));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(mts_errno_get(sub), ETIMEDOUT);
    // The magic number and the caller's opcode both survive a timeout, so the same handle can be
    // passed to the next attempt without being prepared again.
    EXPECT_EQ(m.magic, MTS_MSG_MAGIC);
    EXPECT_EQ(m.opcode, 99u);
}

TEST_F(TimeBound, MessagesTheSelectorPassesOverDoNotEndTheWait) {
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 20);
    mts_msg_t req;
    const uint32_t tok = query("q", &req);
    ASSERT_EQ(send(pub, "n"), 1);
    const fu_mts_recv_sel_t sel = response_to(tok);
    EXPECT_EQ(take(sub, &sel), "<errno " + std::to_string(ETIMEDOUT) + ">");
    // The notification was passed over, not consumed, and is still there for a receive with
    // another selector.
    EXPECT_EQ(mts_queue_pending(sub), 1u);
    answer(req, "r");
    EXPECT_EQ(take(sub, &sel), "r");  // the wait can simply be tried again
}

TEST_F(TimeBound, ProcessSettingWinsAndZeroMeansTheDefault) {
    // A process-qualified value for this process is used (a tiny one);
    // 0 must not mean "do not wait": a message sent first is still there.
    pf_set_setting(program_invocation_short_name, "mts_recv_timeout_ms", 1);
    EXPECT_EQ(take(sub), "<errno " + std::to_string(ETIMEDOUT) + ">");
    pf_set_setting(program_invocation_short_name, "mts_recv_timeout_ms", 0);
    ASSERT_EQ(send(pub, "there"), 1);
    EXPECT_EQ(take(sub), "there");
}

TEST_F(TimeBound, ClosedQueueFailsWithEbadf) {
    // The closed id is kept and used below: the receive must fail at once with EBADF rather than
    // run into the time bound.
    mts_queue_close(sub);
    mts_msg_t m = prepared();
    EXPECT_EQ(fu_mts_recv(sub, &m, nullptr), static_cast<uint32_t>(EBADF));
    EXPECT_EQ(errno, EBADF);
}

using Handles = Exchange;

TEST_F(Handles, DroppingACopyReleasesTheMessageAndTheHandleIsReused) {
    ASSERT_EQ(send(pub, "one"), 1);
    ASSERT_EQ(send(pub, "two"), 1);
    mts_msg_t m = prepared();
    ASSERT_EQ(fu_mts_recv(sub, &m, nullptr), 0u);
    // A handle is a plain value that names a message by buf_id and buf_gen. Copying it adds no
    // reference, so m, original and copy stand for one message and a single drop ends it for all
    // three.
    const mts_msg_t original = m;
    mts_msg_t copy = m;
    EXPECT_EQ(fu_mts_drop(sub, &copy), 0u);
    EXPECT_EQ(copy.magic, MTS_MSG_MAGIC);  // emptied, ready for reuse
    EXPECT_EQ(copy.buf_id, 0u);

    // The original names nothing now.
    EXPECT_EQ(mts_payload_get(&original), nullptr);
    EXPECT_EQ(mts_payload_size(&original), 0u);
    EXPECT_EQ(mts_opc_get(&original), 0u);
    EXPECT_EQ(mts_rr_token_get(&original), 0u);
    // Starts non-zero so that the check below can tell a cleared address from an untouched one:
    // node must go from 1 to 0 although the call fails.
    mts_addr_t addr{1, 1};
    EXPECT_NE(mts_saddr_get(&original, &addr), 0u);
    EXPECT_EQ(addr.node, 0u);

    // Reused after the drop: received into without a drop of its own.
    ASSERT_EQ(fu_mts_recv(sub, &m, nullptr), 0u);
    EXPECT_EQ(mt::payload_of(m), "two");
    EXPECT_EQ(fu_mts_drop(sub, &m), 0u);
}

TEST_F(Handles, AStaleHandleIsRefusedAndDroppingTwiceIsHarmless) {
    ASSERT_EQ(send(pub, "old"), 1);
    mts_msg_t m = prepared();
    ASSERT_EQ(fu_mts_recv(sub, &m, nullptr), 0u);
    // Copied before the drop, because the drop empties m. The copy keeps the old slot and
    // generation and so becomes the stale handle.
    mts_msg_t stale = m;
    ASSERT_EQ(fu_mts_drop(sub, &m), 0u);
    EXPECT_EQ(fu_mts_drop(sub, &m), 0u);  // emptied: nothing to release
    ASSERT_EQ(send(pub, "new"), 1);        // likely the freed slot, newer generation
    mts_msg_t fresh = prepared();
    ASSERT_EQ(fu_mts_recv(sub, &fresh, nullptr), 0u);

    // Unlike the emptied m, which drops with 0, this handle still names a message, one that no
    // longer exists, hence ENOENT.
    EXPECT_EQ(fu_mts_drop(sub, &stale), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(mts_errno_get(sub), ENOENT);
    EXPECT_EQ(mts_payload_get(&stale), nullptr);
    EXPECT_EQ(mt::payload_of(fresh), "new");  // the live message is untouched
    EXPECT_EQ(fu_mts_drop(sub, &fresh), 0u);
}

TEST_F(Handles, ForgedHandlesNeverReachWaitingMessages) {
    ASSERT_EQ(send(pub, "held"), 1);
    ASSERT_EQ(send(pub, "waiting"), 1);
    mts_msg_t held = prepared();
    ASSERT_EQ(fu_mts_recv(sub, &held, nullptr), 0u);
    // Guess the neighbouring slots with every generation the held one could share.
    for (uint32_t id = 1; id < 8; ++id) {
        if (id == held.buf_id) continue;
        // Only the slot number changes; magic and generation stay those of a held message. A
        // matching slot and generation must not be enough when the message there has not been
        // received yet.
        mts_msg_t guess = held;
        guess.buf_id = id;
        EXPECT_EQ(mts_payload_get(&guess), nullptr) << id;
        EXPECT_NE(fu_mts_drop(sub, &guess), 0u) << id;
    }
    // Had one of the guessed drops released the waiting message, this take would time out.
    EXPECT_EQ(take(sub), "waiting");

    // A released slot is refilled by the next delivery under a newer
    // generation: the old handle one generation on names a waiting message.
    ASSERT_EQ(send(pub, "gone"), 1);
    mts_msg_t gone = prepared();
    ASSERT_EQ(fu_mts_recv(sub, &gone, nullptr), 0u);
    mts_msg_t next_gen = gone;
    ASSERT_EQ(fu_mts_drop(sub, &gone), 0u);
    ASSERT_EQ(send(pub, "refill"), 1);
    ++next_gen.buf_gen;
    EXPECT_EQ(mts_payload_get(&next_gen), nullptr);
    EXPECT_NE(fu_mts_drop(sub, &next_gen), 0u);
    EXPECT_EQ(take(sub), "refill");

    // Slot and generation are still right here, so the missing magic number alone causes the
    // refusal, with EINVAL instead of the ENOENT of a stale handle.
    mts_msg_t no_magic = held;
    no_magic.magic = 0;
    EXPECT_EQ(mts_payload_get(&no_magic), nullptr);
    EXPECT_EQ(fu_mts_drop(sub, &no_magic), static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(mt::payload_of(held), "held");
}

TEST_F(Handles, ASentHandleCarriesItsTokenAndDropsAsANoOp) {
    mts_msg_t sent = prepared();
    ASSERT_EQ(send(sub, "q", mt::kOpc, &sent), 1);
    const uint32_t tok = mts_rr_token_get(&sent);
    EXPECT_NE(tok, 0u);
    EXPECT_EQ(mts_payload_get(&sent), nullptr);  // the sender keeps no copy
    // The drop is made on a copy, so the token can still be read from the handle that was not
    // passed to it.
    mts_msg_t copy = sent;
    EXPECT_EQ(fu_mts_drop(sub, &copy), 0u);
    EXPECT_EQ(mts_rr_token_get(&sent), tok);
    EXPECT_EQ(mts_queue_pending(pub), 1u);  // dropping it recalls nothing
}

TEST_F(Handles, ClosingAQueueReleasesWhatItHolds) {
    ASSERT_EQ(send(pub, "held"), 1);
    ASSERT_EQ(send(pub, "waiting"), 1);
    mts_msg_t held = prepared();
    ASSERT_EQ(fu_mts_recv(sub, &held, nullptr), 0u);
    mts_queue_close(sub);
    EXPECT_EQ(mts_payload_get(&held), nullptr);
    // Dropping through the closed queue answers ENOENT, for the message that is gone, and not the
    // EBADF a receive gives.
    EXPECT_EQ(fu_mts_drop(sub, &held), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(mts_queue_pending(sub), 0u);
}

// Whatever was read of a held message answers for it only while it is
// held: a release by another thread, a queue close or a reset ends it, and
// the next message in the same slot answers with its own bytes.
TEST_F(Handles, WhatWasReadOfAMessageEndsWithItsRelease) {
    ASSERT_EQ(send(pub, "first"), 1);
    mts_msg_t m = prepared();
    ASSERT_EQ(fu_mts_recv(sub, &m, nullptr), 0u);
    mts_addr_t from{};
    // All three properties are read while the message is held, so an answer remembered from these
    // reads would show up as a wrong result after the release.
    ASSERT_EQ(mts_saddr_get(&m, &from), 0u);
    ASSERT_EQ(mts_opc_get(&m), mt::kOpc);
    ASSERT_EQ(mt::payload_of(m), "first");
    mts_msg_t copy = m;
    // Joined at once, so the release is complete before this thread reads again. This thread's own
    // handle is unchanged and must still stop answering.
    std::thread([&] { EXPECT_EQ(fu_mts_drop(sub, &copy), 0u); }).join();
    EXPECT_EQ(mts_payload_get(&m), nullptr);
    EXPECT_EQ(mts_payload_size(&m), 0u);
    EXPECT_EQ(mts_opc_get(&m), 0u);
    EXPECT_EQ(mts_saddr_get(&m, &from), static_cast<uint32_t>(ENOENT));

    ASSERT_EQ(send(pub, "second"), 1);
    mts_msg_t next = prepared();
    ASSERT_EQ(fu_mts_recv(sub, &next, nullptr), 0u);
    // The test depends on the slot being reused: only then could bytes remembered from "first" be
    // mistaken for those of "second". A change in how slots are chosen would fail here.
    EXPECT_EQ(next.buf_id, m.buf_id);  // the freed slot, a newer generation
    EXPECT_EQ(mt::payload_of(next), "second");
    EXPECT_EQ(mts_opc_get(&next), mt::kOpc);
    mts_queue_close(sub);
    EXPECT_EQ(mts_payload_get(&next), nullptr);
    EXPECT_EQ(mts_opc_get(&next), 0u);

    const char text[] = "made";
    mts_msg_t made = prepared();
    // sub is closed by now and the message was not delivered through a queue, so the reset below
    // is what ends it. The length includes the terminating zero: 5 bytes.
    ASSERT_EQ(pf_msg_make(&made, 7, text, sizeof text, 0, 0, 0), 0u);
    EXPECT_EQ(mts_opc_get(&made), 7u);
    pf_reset();
    EXPECT_EQ(mts_payload_get(&made), nullptr);
    EXPECT_EQ(mts_opc_get(&made), 0u);
}

TEST_F(Handles, TestMadeMessagesCanBeDroppedLikeReceivedOnes) {
    mts_msg_t m;
    ASSERT_EQ(pf_msg_make(&m, 7, "abc", 3, 0x0A000000, 4, 0), 0u);
    EXPECT_NE(mts_rr_token_get(&m), 0u);
    EXPECT_EQ(mts_payload_size(&m), 3u);
    // The message never arrived on sub, yet a drop through sub releases it and empties the handle
    // as for a received one.
    EXPECT_EQ(fu_mts_drop(sub, &m), 0u);
    EXPECT_EQ(m.buf_id, 0u);
}

using Responses = Exchange;

TEST_F(Responses, CarryTheRequestsOpcodeAndTokenAndTheRespondersAddress) {
    mts_msg_t req;
    const uint32_t tok = query("q", &req);
    answer(req, "ctx");
    EXPECT_EQ(mt::payload_of(req), "q");  // the request stays held
    mts_msg_t r = prepared();
    const fu_mts_recv_sel_t sel = response_to(tok);
    ASSERT_EQ(fu_mts_recv(sub, &r, &sel), 0u);
    // answer() passes neither opcode nor token, so both must have been taken from the request
    // handle.
    EXPECT_EQ(mts_opc_get(&r), mt::kOpc);
    EXPECT_EQ(mts_rr_token_get(&r), tok);
    EXPECT_EQ(mts_sync_event_get(&r), 1u);
    EXPECT_EQ(mts_is_reject(&r), 0u);
    mts_addr_t addr{};
    ASSERT_EQ(mts_saddr_get(&r, &addr), 0u);
    EXPECT_EQ(addr.sap, 2u);
    EXPECT_EQ(mt::payload_of(r), "ctx");
}

TEST_F(Responses, GoOnlyToTheRequesterWhateverIsRegistered) {
    const uint32_t bystander = open_registered(3);
    ASSERT_EQ(send(sub, "q"), 2);  // the bystander gets the query too
    mts_msg_t req = prepared();
    ASSERT_EQ(fu_mts_recv(pub, &req, nullptr), 0u);
    // An option of -1 removes the registration. The response can then only find sub through the
    // request, not through the opcode.
    ASSERT_EQ(mts_options_set(sub, mt::kOpc, -1), 0);  // the requester need not be registered
    answer(req, "r");
    EXPECT_EQ(mts_queue_pending(sub), 1u);
    // The bystander is still registered for this opcode, so a response routed by registration
    // would make this 2.
    EXPECT_EQ(mts_queue_pending(bystander), 1u);  // only the query
}

TEST_F(Responses, ARejectIsFlagged) {
    mts_msg_t req;
    const uint32_t tok = query("q", &req);
    answer(req, "", FU_MTS_RESP_REJECT);
    mts_msg_t r = prepared();
    const fu_mts_recv_sel_t sel = response_to(tok);
    ASSERT_EQ(fu_mts_recv(sub, &r, &sel), 0u);
    EXPECT_EQ(mts_is_reject(&r), 1u);
    // An empty message has a null payload even while held, so a null pointer alone does not mean
    // failure; the reject flag has to be asked for separately.
    EXPECT_EQ(mts_payload_get(&r), nullptr);
}

TEST_F(Responses, FailuresLeaveNothingBehind) {
    mts_msg_t req;
    query("q", &req);
    mts_msg_t dropped;
    query("q2", &dropped);
    // Keeps the slot and generation that the drop clears from the original, giving the table a
    // request that once existed.
    const mts_msg_t dropped_copy = dropped;
    ASSERT_EQ(fu_mts_drop(pub, &dropped), 0u);

    mts_msg_t response_msg;
    {
        answer(req, "r");
        response_msg = prepared();
        ASSERT_EQ(fu_mts_recv(sub, &response_msg, nullptr), 0u);  // the only one waiting
    }
    mts_msg_t unprepared{};
    struct Case {
        const char *what;
        uint32_t queue;
        const mts_msg_t *request;
        const void *payload;
        uint32_t length;
        uint32_t flags;
        int err;
    };
    // Each row spoils one thing and keeps the rest valid, so the code it expects can be traced to
    // that argument. The response row answers from sub, since sub is the queue that holds that
    // message.
    const Case cases[] = {
        {"closed responder", 999999, &req, "a", 1, 0, EBADF},
        {"null request", pub, nullptr, "a", 1, 0, EINVAL},
        {"unprepared request", pub, &unprepared, "a", 1, 0, EINVAL},
        {"dropped request", pub, &dropped_copy, "a", 1, 0, ENOENT},
        {"answer to a response", sub, &response_msg, "a", 1, 0, EINVAL},
        {"unknown flag", pub, &req, "a", 1, 2, EINVAL},
        {"null payload with a length", pub, &req, nullptr, 3, 0, EINVAL},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(fu_mts_send_response(c.queue, c.payload, c.length, c.request, c.flags),
                  static_cast<uint32_t>(c.err))
            << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    // Everything sent so far has been received, so any message still pending would come from a
    // call that reported failure.
    EXPECT_EQ(mts_queue_pending(sub), 0u);
    EXPECT_EQ(mts_queue_pending(pub), 0u);

    // The request is still held and valid, but its sender is gone. That gives EHOSTUNREACH, while
    // a closed responder gives EBADF.
    mts_queue_close(sub);
    EXPECT_EQ(fu_mts_send_response(pub, "a", 1, &req, 0), static_cast<uint32_t>(EHOSTUNREACH));
}

TEST_F(Responses, AnswerToATestMadeMessageFindsTheQueueByAddress) {
    // Together with SAP 1 this node forms sub's address. A made message has no sending queue
    // behind it, so the address is the only way to route the answer.
    const uint32_t node = mts_node_for_vdc(1, 0);
    mts_msg_t req;
    ASSERT_EQ(pf_msg_make(&req, mt::kOpc, "q", 1, node, 1, 0), 0u);  // "from" the subscriber's address
    answer(req, "r");
    const fu_mts_recv_sel_t sel = response_to(mts_rr_token_get(&req));
    EXPECT_EQ(take(sub, &sel), "r");

    mts_msg_t nobody;
    // No queue is open at this address, so the answer has nowhere to go.
    ASSERT_EQ(pf_msg_make(&nobody, mt::kOpc, "q", 1, 0x0AFF0000, 12345, 0), 0u);
    EXPECT_EQ(fu_mts_send_response(pub, "r", 1, &nobody, 0), static_cast<uint32_t>(EHOSTUNREACH));
    // Answering did not release either request, so both are freed here.
    pf_msg_free(&req);
    pf_msg_free(&nobody);
}

}  // namespace
