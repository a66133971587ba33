// SPDX-License-Identifier: Apache-2.0
// Notifications and responses between processes: who receives them,
// what they carry, their order, selective receives, and the source
// address the sending side stamps.
#include <sched.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "xproc_fixture.h"

namespace {

using xt::Child;
using xt::prepared;

// Reads until the first token that isn't a number: "12 13 " gives {12, 13}, and an empty line
// gives an empty vector, which callers catch by checking the size.
std::vector<uint32_t> numbers(const std::string &line) {
    std::istringstream in(line);
    std::vector<uint32_t> out;
    for (uint32_t v; in >> v;) out.push_back(v);
    return out;
}

using Delivery = xt::Domain;

TEST_F(Delivery, NotificationsReachTheRegisteredQueuesOfEveryProcessInTheSendersVdc) {
    struct Case {
        uint16_t vdc;
        bool registered;
        bool receives;
    };
    // The sender is in VDC 1, so the second case fails for want of registration and the third for
    // its VDC. The receiving case must stay first: the children read from queues[0].
    const Case cases[] = {{1, true, true}, {1, false, false}, {2, true, false}};
    // Each child opens a queue per case; asked, it tells what waits on each
    // and what came to the first: payload, source node and SAP, VDC byte, token.
    // Each child is a service of its own: a SAP of a VDC is one process's.
    uint32_t sap = 50;
    // Takes sap by reference, but each child is forked with the value of that moment: the first
    // keeps 50 although the test then raises its own copy to 51 for the second.
    const auto body = [&](Child &c) -> int {
        std::vector<uint32_t> queues;
        std::string handles;
        for (const Case &k : cases) {
            const uint32_t q = k.registered ? xt::open_registered(sap, k.vdc) : mts_queue_open(sap, k.vdc, 0);
            XCHECK(q != 0);
            queues.push_back(q);
            handles += std::to_string(q) + " ";
        }
        // Telling the handles also tells the test that the queues are open and registered; a
        // notification sent earlier could miss them.
        c.tell(handles);
        // Holds off the receive until the test has counted what is pending on these queues from
        // its own process.
        XCHECK(c.listen() == "check");
        std::string report;
        // Counted before the receive below, which would otherwise turn the first count from 1 to
        // 0.
        for (const uint32_t q : queues) report += std::to_string(mts_queue_pending(q)) + " ";
        mts_msg_t m = prepared();
        XCHECK(fu_mts_recv(queues[0], &m, nullptr) == 0);
        mts_addr_t addr{};
        XCHECK(mts_saddr_get(&m, &addr) == 0);
        report += xt::payload_of(m) + " " + std::to_string(addr.node) + " " + std::to_string(addr.sap) + " " +
                  std::to_string(m.vdc) + " " + std::to_string(mts_rr_token_get(&m));
        c.tell(report);
        return 0;
    };
    Child a(body);
    ++sap;
    Child b(body);
    const uint32_t sender = mts_queue_open(1, 1, 0);
    const uint32_t local = xt::open_registered(2, 1);
    std::vector<std::vector<uint32_t>> handles;
    for (Child *c : {&a, &b}) {
        handles.push_back(numbers(c->hear()));
        ASSERT_EQ(handles.back().size(), std::size(cases));
    }

    mts_msg_t sent = prepared();
    EXPECT_EQ(xt::send(sender, "hello", xt::kOpc, &sent), 3);  // both children's and our own
    EXPECT_EQ(mts_errno_get(sender), 0);
    for (const std::vector<uint32_t> &hs : handles)
        for (size_t i = 0; i < hs.size(); ++i) {
            // The handles belong to the children's queues, yet the test can ask about them from
            // here.
            EXPECT_EQ(mts_queue_pending(hs[i]), cases[i].receives ? 1u : 0u) << "queue " << i;
            EXPECT_EQ(mts_get_q_vdc(hs[i]), cases[i].vdc);
        }
    EXPECT_EQ(xt::take(local), "hello");

    // The counts 1 0 0 match the three cases. Then come the payload, the node of VDC 1, the
    // sender's SAP 1, the VDC byte, which counts from zero and so is 0 for VDC 1, and the token
    // the sender's own copy was given.
    const std::string expected =
        "1 0 0 hello " + std::to_string(mts_node_for_vdc(1, 0)) + " 1 0 " + std::to_string(mts_rr_token_get(&sent));
    for (Child *c : {&a, &b}) {
        c->say("check");
        EXPECT_EQ(c->hear(), expected);
        EXPECT_EQ(c->wait(), 0);
    }
}

// Two processes each put a request to the same publisher. Each picks its answer by the token of
// its own request, and once both answers are out, neither queue may hold anything more.
TEST_F(Delivery, ResponsesReachOnlyTheirRequester) {
    Child publisher([](Child &c) -> int {
        const uint32_t q = xt::open_registered(2);
        XCHECK(q != 0);
        c.tell("ready");
        // The two requests may arrive in either order; each answer quotes its request's payload,
        // so a swapped answer would show.
        for (int i = 0; i < 2; ++i) {
            mts_msg_t req = prepared();
            XCHECK(fu_mts_recv(q, &req, nullptr) == 0);
            const std::string text = "ctx:" + xt::payload_of(req);
            XCHECK(fu_mts_send_response(q, text.data(), static_cast<uint32_t>(text.size()), &req, 0) == 0);
            XCHECK(fu_mts_drop(q, &req) == 0);
        }
        c.tell("answered");
        return 0;
    });
    Child asker([](Child &c) -> int {
        XCHECK(c.listen() == "go");
        const uint32_t q = mts_queue_open(3, 1, 0);
        mts_msg_t sent = prepared();
        // One receiver: the publisher's is the only registered queue, as the two requesters open
        // theirs without registering.
        XCHECK(xt::send(q, "b", xt::kOpc, &sent) == 1);
        const fu_mts_recv_sel_t sel = xt::response_to(mts_rr_token_get(&sent));
        XCHECK(xt::take(q, &sel) == "ctx:b");
        // Looks for strays only after the publisher has answered both requests; an earlier look
        // could miss an answer still to come.
        XCHECK(c.listen() == "check");
        XCHECK(mts_queue_pending(q) == 0);
        return 0;
    });
    const uint32_t q = mts_queue_open(4, 1, 0);
    ASSERT_EQ(publisher.hear(), "ready");
    asker.say("go");
    mts_msg_t sent = prepared();
    ASSERT_EQ(xt::send(q, "a", xt::kOpc, &sent), 1);
    const fu_mts_recv_sel_t sel = xt::response_to(mts_rr_token_get(&sent));
    mts_msg_t r = prepared();
    ASSERT_EQ(fu_mts_recv(q, &r, &sel), 0u);
    EXPECT_EQ(xt::payload_of(r), "ctx:a");
    EXPECT_EQ(mts_sync_event_get(&r), 1u);
    mts_addr_t addr{};
    ASSERT_EQ(mts_saddr_get(&r, &addr), 0u);
    // The answer carries the address of the publisher's queue, SAP 2, not that of the requester.
    EXPECT_EQ(addr.sap, 2u);
    EXPECT_EQ(fu_mts_drop(q, &r), 0u);

    EXPECT_EQ(publisher.hear(), "answered");
    asker.say("check");
    EXPECT_EQ(mts_queue_pending(q), 0u);  // the asker's answer did not come here
    EXPECT_EQ(publisher.wait(), 0);
    EXPECT_EQ(asker.wait(), 0);
}

// Two processes send the numbers 0 to 9999 to one queue at the same time. Their messages may
// interleave freely, but each sender's own must arrive in sequence.
TEST_F(Delivery, EachSendersOrderIsKeptAndNothingIsLost) {
    constexpr int kEach = 10000;
    const uint32_t q = xt::open_registered(1);
    // A sender that finds the receiver full waits a little and sends the same message again.
    const auto sender = [](uint32_t sap) {
        return [sap](Child &c) -> int {
            const uint32_t s = mts_queue_open(sap, 1, 0);
            XCHECK(s != 0);
            // Neither starts until both have been created, so that their streams can overlap.
            XCHECK(c.listen() == "go");
            for (int i = 0; i < kEach; ++i) {
                const std::string text = std::to_string(i);
                for (;;) {
                    const int32_t n = xt::send(s, text);
                    if (n == 1) break;
                    // A full receiver, shown by 0 with ENOBUFS, is the only failure that is
                    // retried; anything else ends the child with an error, which the test sees in
                    // wait().
                    XCHECK(n == 0 && mts_errno_get(s) == ENOBUFS);
                    usleep(100);
                }
            }
            return 0;
        };
    };
    Child a(sender(10)), b(sender(11));
    a.say("go");
    b.say("go");
    // The next number due from each SAP, starting at 0 on first use. If 7 were lost, 8 would
    // arrive while 7 is due and the comparison would fail at once.
    std::map<uint32_t, int> next;
    for (int received = 0; received < 2 * kEach; ++received) {
        mts_msg_t m = prepared();
        ASSERT_EQ(fu_mts_recv(q, &m, nullptr), 0u) << "after " << received;
        mts_addr_t addr{};
        ASSERT_EQ(mts_saddr_get(&m, &addr), 0u);
        ASSERT_EQ(xt::payload_of(m), std::to_string(next[addr.sap])) << "from SAP " << addr.sap;
        ++next[addr.sap];
        ASSERT_EQ(fu_mts_drop(q, &m), 0u);
    }
    // Comparing the whole map also catches a message stamped with a SAP that neither sender has.
    EXPECT_EQ(next, (std::map<uint32_t, int>{{10, kEach}, {11, kEach}}));
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(mts_queue_pending(q), 0u);
}

// Senders that exit while their receiver is full: every message a sender
// was told went through is received once there is room, however many
// senders filled the queue before the receiver looked.
TEST_F(Delivery, WhatSendersThatExitedWereToldWentThroughIsAllReceived) {
    constexpr uint32_t kDepth = 8;
    struct Case {
        int senders;
        int each;
    };
    // Every case offers more than the depth of 8: 16, 24 and 40 messages.
    const Case cases[] = {{2, 8}, {3, 8}, {2, 20}};
    for (const Case &k : cases) {
        pf_set_setting(nullptr, "mts_queue_depth", kDepth);
        const uint32_t q = xt::open_registered(1);
        ASSERT_NE(q, 0u);
        int delivered = 0;
        for (int i = 0; i < k.senders; ++i) {
            // Each sender is waited for before the next is created, so they fill the queue one
            // after another and have exited before anything is received.
            Child sender([&, i](Child &c) -> int {
                const uint32_t s = mts_queue_open(static_cast<uint32_t>(10 + i), 1, 0);
                XCHECK(s != 0);
                int through = 0;
                // Refused sends are counted out and not retried. Nothing is received meanwhile, so
                // a full queue stays full and the messages that got through are numbered from 0
                // without gaps, as the order check below expects.
                for (int m = 0; m < k.each; ++m) through += xt::send(s, std::to_string(i) + ":" + std::to_string(m)) == 1;
                c.tell(std::to_string(through));
                return 0;
            });
            const std::string told = sender.hear();
            ASSERT_FALSE(told.empty());
            delivered += std::stoi(told);
            ASSERT_EQ(sender.wait(), 0);
        }
        ASSERT_GE(delivered, static_cast<int>(kDepth)) << "the queue took less than its depth";
        std::map<std::string, int> next;
        int received = 0;
        // The <= allows one receive beyond the promised count. With 8 delivered, a ninth receive
        // is tried: it should time out and leave received at 8, while an extra message would make
        // it 9 and fail the comparison.
        for (mts_msg_t m = prepared(); received <= delivered && fu_mts_recv(q, &m, nullptr) == 0; m = prepared()) {
            const std::string text = xt::payload_of(m);
            const std::string from = text.substr(0, text.find(':'));
            EXPECT_EQ(text, from + ":" + std::to_string(next[from]++)) << "out of order";
            ++received;
            ASSERT_EQ(fu_mts_drop(q, &m), 0u);
            // Shortens the wait for that last receive, which is expected to find nothing.
            if (received == delivered) pf_set_setting(nullptr, "mts_recv_timeout_ms", 300);  // nothing more is due
        }
        EXPECT_EQ(received, delivered) << k.senders << " senders of " << k.each << " into a depth of " << kDepth;
        mts_queue_close(q);
        // Gives the next case the longer wait again, so that a slow message isn't taken for a lost
        // one.
        pf_set_setting(nullptr, "mts_recv_timeout_ms", 5000);
    }
}

// A receiver and its sender confined to one CPU: the receiver never
// spins there, it sleeps and is woken for every stream of sends and for
// each turn of a request and its answer, and nothing is lost or reordered.
TEST_F(Delivery, OnOneCpuASenderAndItsReceiverTakeTurnsAndNothingIsLost) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    // Takes the lowest CPU this process may use; CPU 0 itself may be outside the allowed set, and
    // then setting the affinity would fail.
    int cpu = 0;
    while (!CPU_ISSET(cpu, &mine)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // the sender, forked below, inherits it

    constexpr int kStream = 3000, kTurns = 300;
    const uint32_t q = xt::open_registered(1);
    Child sender([](Child &c) -> int {
        cpu_set_t set;
        CPU_ZERO(&set);
        // Makes sure the confinement was really inherited; on two CPUs the test would pass without
        // trying what it is meant to try.
        XCHECK(sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1);
        const uint32_t s = mts_queue_open(10, 1, 0);
        XCHECK(s != 0);
        XCHECK(c.listen() == "go");
        for (int i = 0; i < kStream; ++i) {
            // Declared outside the loop because the check after it needs the last result. While
            // the queue is full the sender yields, since the receiver can only drain it on the
            // same CPU.
            int32_t n;
            while ((n = xt::send(s, "s" + std::to_string(i))) == 0 && mts_errno_get(s) == ENOBUFS) sched_yield();
            XCHECK(n == 1);
        }
        // Each turn waits for its answer before the next request, so both sides must sleep and be
        // woken once per turn.
        for (int i = 0; i < kTurns; ++i) {
            mts_msg_t sent = prepared();
            XCHECK(xt::send(s, "t" + std::to_string(i), xt::kOpc, &sent) == 1);
            const fu_mts_recv_sel_t sel = xt::response_to(mts_rr_token_get(&sent));
            XCHECK(xt::take(s, &sel) == "r" + std::to_string(i));
        }
        return 0;
    });
    sender.say("go");
    // The sender starts its turns only after the whole stream has been sent, so every "s" message
    // comes ahead of the first "t".
    for (int i = 0; i < kStream; ++i) ASSERT_EQ(xt::take(q), "s" + std::to_string(i));
    for (int i = 0; i < kTurns; ++i) {
        mts_msg_t m = prepared();
        ASSERT_EQ(fu_mts_recv(q, &m, nullptr), 0u) << "turn " << i;
        ASSERT_EQ(xt::payload_of(m), "t" + std::to_string(i));
        const std::string answer = "r" + std::to_string(i);
        // Answered before the drop, because the response is addressed from the request message.
        ASSERT_EQ(fu_mts_send_response(q, answer.data(), static_cast<uint32_t>(answer.size()), &m, 0), 0u);
        ASSERT_EQ(fu_mts_drop(q, &m), 0u);
    }
    EXPECT_EQ(sender.wait(), 0);
    EXPECT_EQ(mts_queue_pending(q), 0u);
}

TEST_F(Delivery, SelectiveReceivesPassOverMessagesFromAnotherProcessAndKeepTheirOrder) {
    // The publisher holds both queries, then answers them out of order between notifications.
    Child publisher([](Child &c) -> int {
        const uint32_t q = xt::open_registered(2);
        XCHECK(q != 0);
        c.tell("ready");
        mts_msg_t qa = prepared(), qb = prepared();
        XCHECK(fu_mts_recv(q, &qa, nullptr) == 0 && xt::payload_of(qa) == "qa");
        XCHECK(fu_mts_recv(q, &qb, nullptr) == 0 && xt::payload_of(qb) == "qb");
        // The messages reach the subscriber as n1, rb, n2, ra, n3, o1, so each selective receive
        // below has to pass over others.
        XCHECK(xt::send(q, "n1") == 1);
        XCHECK(fu_mts_send_response(q, "rb", 2, &qb, 0) == 0);
        XCHECK(xt::send(q, "n2") == 1);
        XCHECK(fu_mts_send_response(q, "ra", 2, &qa, FU_MTS_RESP_REJECT) == 0);
        XCHECK(xt::send(q, "n3") == 1);
        XCHECK(xt::send(q, "o1", xt::kOpc + 1) == 1);
        c.tell("done");
        return 0;
    });
    const uint32_t sub = xt::open_registered(1);
    // Without this second registration "o1" would have no receiver. It is made before the queries
    // go out, and the publisher sends nothing until it has both.
    ASSERT_EQ(mts_options_set(sub, xt::kOpc + 1, xt::kRegistered), 0);
    ASSERT_EQ(publisher.hear(), "ready");
    mts_msg_t qa = prepared(), qb = prepared();
    // Returns 1 although the subscriber is registered for this opcode too: a queue's own
    // notification isn't delivered back to it.
    ASSERT_EQ(xt::send(sub, "qa", xt::kOpc, &qa), 1);
    ASSERT_EQ(xt::send(sub, "qb", xt::kOpc, &qb), 1);
    ASSERT_EQ(publisher.hear(), "done");
    // Three notifications, two answers and the message with the other opcode.
    EXPECT_EQ(mts_queue_pending(sub), 6u);

    // The second query is asked for first; its answer lies behind n1, which must stay queued.
    const fu_mts_recv_sel_t for_b = xt::response_to(mts_rr_token_get(&qb));
    EXPECT_EQ(xt::take(sub, &for_b), "rb");
    const fu_mts_recv_sel_t for_a = xt::response_to(mts_rr_token_get(&qa));
    mts_msg_t ra = prepared();
    ASSERT_EQ(fu_mts_recv(sub, &ra, &for_a), 0u);
    EXPECT_EQ(xt::payload_of(ra), "ra");
    // The reject flag given with the response travels with it to the requester.
    EXPECT_EQ(mts_is_reject(&ra), 1u);
    fu_mts_drop(sub, &ra);
    // Selects by opcode instead of token: the second word holds the opcode to match, which only
    // "o1" carries.
    fu_mts_recv_sel_t by_opcode{};
    by_opcode.w[0] = FU_MTS_SEL_SELECTIVE;
    by_opcode.w[1] = xt::kOpc + 1;
    EXPECT_EQ(xt::take(sub, &by_opcode), "o1");
    std::vector<std::string> rest;
    while (mts_queue_pending(sub) != 0) rest.push_back(xt::take(sub));
    // What was passed over is still there, in the order it was sent.
    EXPECT_EQ(rest, (std::vector<std::string>{"n1", "n2", "n3"}));
    EXPECT_EQ(publisher.wait(), 0);
}

// A child tries to send from and close the test's queue, then sends from its own queue with a
// message whose fields it filled in falsely. The receiver must see only the address and VDC of the
// child's queue.
TEST_F(Delivery, TheSourceIsWhatTheSendingQueueIsWhateverTheSenderTries) {
    constexpr uint32_t kNode = 0x0B020042;
    const uint32_t q = xt::open_registered(1, 3);
    Child intruder([q](Child &c) -> int {
        const uint32_t own = mts_queue_open(77, 3, kNode);
        XCHECK(own != 0);
        // The test's queue is not this process's to send from, nor to close.
        errno = 0;
        XCHECK(xt::send(q, "as the test") == -1 && errno == EBADF);
        // Has no result to check here; the test confirms afterwards that its queue is still open.
        mts_queue_close(q);
        mts_msg_t forged = prepared();
        forged.buf_id = 5;
        forged.buf_gen = 9;
        forged.rr_token = 4242;
        forged.queue = q;
        forged.vdc = 200;
        XCHECK(fu_mts_send_notify(own, xt::kOpc, "p", 1, &forged) == 1);
        // The send overwrote both false values in the caller's message: the handle is the child's
        // own, and VDC 3 is written as 2, counting from zero.
        XCHECK(forged.queue == own && forged.vdc == 2);
        // Reports the token after the send, so the test can compare it with the one that arrives.
        c.tell(std::to_string(mts_rr_token_get(&forged)));
        return 0;
    });
    const std::string token = intruder.hear();
    // The child has exited before the receive, so its message must outlive it and the attempted
    // close is already past.
    ASSERT_EQ(intruder.wait(), 0);
    EXPECT_EQ(mts_errno_get(q), 0);  // still open
    mts_msg_t got = prepared();
    ASSERT_EQ(fu_mts_recv(q, &got, nullptr), 0u);
    EXPECT_EQ(xt::payload_of(got), "p");
    mts_addr_t addr{};
    ASSERT_EQ(mts_saddr_get(&got, &addr), 0u);
    EXPECT_EQ(addr.node, kNode);
    EXPECT_EQ(addr.sap, 77u);
    EXPECT_EQ(got.vdc, 2);
    EXPECT_EQ(std::to_string(mts_rr_token_get(&got)), token);
    // The refused "as the test" message left nothing in the queue.
    EXPECT_EQ(mts_queue_pending(q), 0u);
}

}  // namespace
