// SPDX-License-Identifier: Apache-2.0
// A peer in another thread: answering while the caller waits, many
// senders at once, a queue closed under a waiter.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mts_fixture.h"

namespace {

using mt::prepared;
using mt::response_to;
using mt::Transport;

using Threads = Transport;

// The fake publisher: answers `count` queries with "ctx:" + the query's
// payload, in the order they arrive. Every slice it waits in full counts
// as a failure, so a lost query fails the test instead of hanging it.
void publisher(uint32_t pub, int count, int *answered) {
    for (int i = 0; i < count; ++i) {
        mts_msg_t req = prepared();
        if (fu_mts_recv(pub, &req, nullptr) != 0) return;
        const std::string text = "ctx:" + mt::payload_of(req);
        if (fu_mts_send_response(pub, text.data(), static_cast<uint32_t>(text.size()), &req, 0) != 0) return;
        fu_mts_drop(pub, &req);
        ++*answered;
    }
}

TEST_F(Threads, PeerAnswersWhileTheCallerWaitsForItsResponse) {
    const uint32_t sub = open(1);
    const uint32_t pub = open_registered(2);
    int answered = 0;
    std::thread peer(publisher, pub, 1, &answered);

    mts_msg_t sent = prepared();
    ASSERT_EQ(send(sub, "uri-a", mt::kOpc, &sent), 1);
    const fu_mts_recv_sel_t sel = response_to(mts_rr_token_get(&sent));
    mts_msg_t r = prepared();
    const uint32_t rc = fu_mts_recv(sub, &r, &sel);
    peer.join();
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(mt::payload_of(r), "ctx:uri-a");
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(fu_mts_drop(sub, &r), 0u);
}

TEST_F(Threads, ManyQueriesAreAnsweredAndAwaitedInOrder) {
    const uint32_t sub = open(1);
    const uint32_t pub = open_registered(2);
    constexpr int kQueries = 300;
    int answered = 0;
    std::thread peer(publisher, pub, kQueries, &answered);

    std::vector<uint32_t> tokens;
    for (int i = 0; i < kQueries; ++i) {
        mts_msg_t sent = prepared();
        ASSERT_EQ(send(sub, std::to_string(i), mt::kOpc, &sent), 1);
        tokens.push_back(mts_rr_token_get(&sent));
    }
    // Awaited from the last to the first: each wait passes over the others.
    std::vector<std::string> got;
    for (int i = kQueries - 1; i >= 0; --i) {
        const fu_mts_recv_sel_t sel = response_to(tokens[static_cast<size_t>(i)]);
        got.push_back(take(sub, &sel));
    }
    peer.join();
    EXPECT_EQ(answered, kQueries);
    for (int i = 0; i < kQueries; ++i) EXPECT_EQ(got[static_cast<size_t>(kQueries - 1 - i)], "ctx:" + std::to_string(i));
    EXPECT_EQ(mts_queue_pending(sub), 0u);
}

TEST_F(Threads, ConcurrentSendersLoseNothingAndKeepTheirOwnOrder) {
    constexpr int kSenders = 4;
    constexpr int kEach = 500;
    const uint32_t q = open_registered(1);
    std::vector<uint32_t> senders;
    for (int s = 0; s < kSenders; ++s) senders.push_back(open(10 + static_cast<uint32_t>(s)));

    std::vector<std::thread> threads;
    std::vector<int> refused(kSenders, 0);
    for (int s = 0; s < kSenders; ++s)
        threads.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                const std::string text = std::to_string(s) + ":" + std::to_string(i);
                if (fu_mts_send_notify(senders[static_cast<size_t>(s)], mt::kOpc, text.data(),
                                       static_cast<uint32_t>(text.size()), nullptr) != 1)
                    ++refused[static_cast<size_t>(s)];
            }
        });

    // Received while they send: by source SAP, every sender's numbers in order.
    std::map<uint32_t, int> next;
    int received = 0;
    while (received < kSenders * kEach) {
        mts_msg_t m = prepared();
        ASSERT_EQ(fu_mts_recv(q, &m, nullptr), 0u) << "after " << received;
        mts_addr_t addr{};
        ASSERT_EQ(mts_saddr_get(&m, &addr), 0u);
        const std::string text = mt::payload_of(m);
        const int seq = std::stoi(text.substr(text.find(':') + 1));
        EXPECT_EQ(seq, next[addr.sap]) << text;
        next[addr.sap] = seq + 1;
        ASSERT_EQ(fu_mts_drop(q, &m), 0u);
        ++received;
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(refused, std::vector<int>(kSenders, 0));
    for (const uint32_t s : senders) EXPECT_EQ(mts_errno_get(s), 0);
}

TEST_F(Threads, ASliceSettingOfZeroStillWaits) {
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 0);  // the default slice, not "do not wait"
    const uint32_t q = open_registered(1);
    const uint32_t s = open(2);
    std::thread peer([&] {
        // Send only once the receive below has started.
        while (pf_calls("fu_mts_recv") == 0) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fu_mts_send_notify(s, mt::kOpc, "late", 4, nullptr);
    });
    mts_msg_t m = prepared();
    const uint32_t rc = fu_mts_recv(q, &m, nullptr);
    peer.join();
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(mt::payload_of(m), "late");
}

TEST_F(Threads, ClosingTheQueueEndsAWaitOnItWithEbadf) {
    const uint32_t q = open(1);
    uint32_t rc = 0;
    std::thread waiter([&] {
        mts_msg_t m = prepared();
        rc = fu_mts_recv(q, &m, nullptr);
    });
    // Closed once the receive has started (were it earlier, EBADF all the same).
    while (pf_calls("fu_mts_recv") == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mts_queue_close(q);
    waiter.join();
    EXPECT_EQ(rc, static_cast<uint32_t>(EBADF));
}

TEST_F(Threads, CallsFromBothThreadsAreCountedAndLogged) {
    pf_record_calls(1);
    const uint32_t q = open_registered(1);
    const uint32_t s = open(2);
    std::thread peer([&] {
        for (int i = 0; i < 50; ++i) fu_mts_send_notify(s, mt::kOpc, "x", 1, nullptr);
    });
    for (int i = 0; i < 50; ++i) EXPECT_EQ(take(q), "x");
    peer.join();
    size_t sends = 0, recvs = 0;
    for (size_t i = 0; i < pf_call_log_count(); ++i) {
        const std::string text = pf_call_log_at(i);
        sends += text.rfind("fu_mts_send_notify(", 0) == 0 ? 1 : 0;
        recvs += text.rfind("fu_mts_recv(", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(sends, 50u);
    EXPECT_EQ(recvs, 50u);
}

}  // namespace
