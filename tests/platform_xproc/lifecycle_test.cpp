// SPDX-License-Identifier: Apache-2.0
// Processes coming and going: killed receivers and senders, a receiver
// that does not read, what other processes see of a queue, and the
// broker's own life.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pss_testkit.h"
#include "xproc_fixture.h"

namespace {

using xt::Child;
using xt::prepared;

std::vector<uint32_t> numbers(const std::string &line) {
    std::istringstream in(line);
    std::vector<uint32_t> out;
    for (uint32_t v; in >> v;) out.push_back(v);
    return out;
}

[[noreturn]] void hang() {
    for (;;) pause();
}

using Lifecycle = xt::Domain;

TEST_F(Lifecycle, AKilledReceiversQueuesDisappearAndNothingWaitsForThem) {
    Child receiver([](Child &c) -> int {
        const uint32_t q = xt::open_registered(2);
        XCHECK(q != 0);
        c.tell(std::to_string(q));
        mts_msg_t held = prepared();
        XCHECK(fu_mts_recv(q, &held, nullptr) == 0);  // a query it will never answer
        c.tell("got");
        hang();
    });
    const uint32_t q = mts_queue_open(1, 1, 0);
    const uint32_t theirs = numbers(receiver.hear()).at(0);
    mts_msg_t query = prepared();
    ASSERT_EQ(xt::send(q, "query", xt::kOpc, &query), 1);
    ASSERT_EQ(receiver.hear(), "got");
    EXPECT_EQ(mts_get_q_vdc(theirs), 1);

    receiver.kill_now();
    EXPECT_TRUE(xt::eventually([&] { return xt::send(q, "after") == 0; }));
    EXPECT_EQ(mts_errno_get(q), 0);  // no receiver is no failure
    EXPECT_EQ(mts_get_q_vdc(theirs), 0);
    EXPECT_EQ(mts_queue_pending(theirs), 0u);
    EXPECT_EQ(mts_options_get(theirs, xt::kOpc), -1);
    // A wait for the answer ends with its slice as for any silent peer.
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 50);
    const fu_mts_recv_sel_t sel = xt::response_to(mts_rr_token_get(&query));
    EXPECT_EQ(xt::take(q, &sel), "<errno " + std::to_string(ETIMEDOUT) + ">");
}

TEST_F(Lifecycle, WhatAKilledSenderSentArrivesAndItsPlaceGoesToTheNext) {
    // More senders, one after the other, than a queue has places for at once.
    constexpr int kSenders = 80;
    const uint32_t q = xt::open_registered(1);
    for (int i = 0; i < kSenders; ++i) {
        const uint32_t sap = 100 + static_cast<uint32_t>(i);
        Child sender([sap](Child &c) -> int {
            const uint32_t s = mts_queue_open(sap, 1, 0);
            XCHECK(s != 0);
            XCHECK(xt::send(s, "from " + std::to_string(sap)) == 1);
            c.tell("sent");
            hang();
        });
        ASSERT_EQ(sender.hear(), "sent") << "sender " << i;
        sender.kill_now();
        mts_msg_t m = prepared();
        ASSERT_EQ(fu_mts_recv(q, &m, nullptr), 0u) << "sender " << i;
        EXPECT_EQ(xt::payload_of(m), "from " + std::to_string(sap));
        mts_addr_t addr{};
        ASSERT_EQ(mts_saddr_get(&m, &addr), 0u);
        EXPECT_EQ(addr.sap, sap);
        ASSERT_EQ(fu_mts_drop(q, &m), 0u);
    }
    EXPECT_EQ(mts_queue_pending(q), 0u);
}

TEST_F(Lifecycle, AReceiverThatDoesNotReadIsCountedOutAndHoldsBoundedMemory) {
    struct Case {
        const char *what;
        int32_t depth;  // 0: the default
        uint32_t size;
        uint32_t at_least, at_most;  // messages taken before the receiver counts as full
    };
    const Case cases[] = {
        {"its depth", 64, 100, 64, 64},
        // Far below the default depth: one sender's share of a receiver is a few MiB.
        {"its room for one sender", 0, 256u << 10, 1, (4u << 20) / (256u << 10)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Child receiver([&k](Child &c) -> int {
            if (k.depth != 0) pf_set_setting(nullptr, "mts_queue_depth", k.depth);
            const uint32_t q = xt::open_registered(2);
            XCHECK(q != 0);
            c.tell("ready");
            XCHECK(c.listen() == "read");
            uint32_t read = 0;
            while (mts_queue_pending(q) != 0) {
                XCHECK(xt::take(q).size() == k.size);
                ++read;
            }
            c.tell(std::to_string(read));
            XCHECK(c.listen() == "end");
            return 0;
        });
        const uint32_t s = mts_queue_open(1, 1, 0);
        const std::string payload(k.size, 'x');
        ASSERT_EQ(receiver.hear(), "ready");
        uint32_t taken = 0;
        int32_t n = 0;
        while (taken <= k.at_most && (n = xt::send(s, payload)) == 1) ++taken;
        EXPECT_EQ(n, 0);
        EXPECT_EQ(mts_errno_get(s), ENOBUFS);
        EXPECT_GE(taken, k.at_least);
        EXPECT_LE(taken, k.at_most);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(xt::send(s, payload), 0);  // stays full while nobody reads

        receiver.say("read");
        EXPECT_EQ(receiver.hear(), std::to_string(taken));  // every one taken arrives, none of the refused
        EXPECT_EQ(xt::send(s, payload), 1);
        receiver.say("end");
        EXPECT_EQ(receiver.wait(), 0);
        mts_queue_close(s);
    }
}

// What a receiver has taken off its rings counts against one sender's
// depth until it is dropped, whether it waits or is held: the sender is
// refused exactly at the depth, and each drop makes room for one more.
TEST_F(Lifecycle, TakenAndHeldMessagesCountAgainstTheDepthUntilDropped) {
    constexpr int kDepth = 16, kHeld = 6, kDropped = 4;
    Child receiver([](Child &c) -> int {
        pf_set_setting(nullptr, "mts_queue_depth", kDepth);
        const uint32_t q = xt::open_registered(2);
        XCHECK(q != 0);
        c.tell("ready");
        XCHECK(c.listen() == "take");
        XCHECK(mts_queue_pending(q) == static_cast<uint32_t>(kDepth));  // all off the ring, waiting
        mts_msg_t held[kHeld];
        for (mts_msg_t &m : held) {
            m = prepared();
            XCHECK(fu_mts_recv(q, &m, nullptr) == 0);
        }
        c.tell("held");
        XCHECK(c.listen() == "drop");
        for (int i = 0; i < kDropped; ++i) XCHECK(fu_mts_drop(q, &held[i]) == 0);
        c.tell("dropped");
        XCHECK(c.listen() == "count");
        c.tell(std::to_string(mts_queue_pending(q)));
        for (int i = kDropped; i < kHeld; ++i) XCHECK(fu_mts_drop(q, &held[i]) == 0);
        return 0;
    });
    const uint32_t s = mts_queue_open(1, 1, 0);
    ASSERT_EQ(receiver.hear(), "ready");
    // Sends until refused, at most `limit`; how many went.
    const auto fill = [s](int limit) {
        int sent = 0;
        while (sent < limit && xt::send(s, "m") == 1) ++sent;
        return sent;
    };
    EXPECT_EQ(fill(2 * kDepth), kDepth);
    receiver.say("take");
    ASSERT_EQ(receiver.hear(), "held");
    EXPECT_EQ(fill(2 * kDepth), 0);  // taken and held: still inside
    EXPECT_EQ(mts_errno_get(s), ENOBUFS);
    receiver.say("drop");
    ASSERT_EQ(receiver.hear(), "dropped");
    EXPECT_EQ(fill(2 * kDepth), kDropped);
    receiver.say("count");
    EXPECT_EQ(receiver.hear(), std::to_string(kDepth - kHeld + kDropped));
    EXPECT_EQ(receiver.wait(), 0);
}

TEST_F(Lifecycle, OtherProcessesSeeAQueuesVdcOptionsAndSiblings) {
    Child service([](Child &c) -> int {
        const uint32_t v2 = mts_queue_open(10, 2, 0), v3 = mts_queue_open(10, 3, 0), other = mts_queue_open(11, 4, 0);
        XCHECK(v2 != 0 && v3 != 0 && other != 0);
        XCHECK(mts_options_set(v2, xt::kOpc, 17) == 0);
        c.tell(std::to_string(v2) + " " + std::to_string(v3) + " " + std::to_string(other));
        XCHECK(c.listen() == "check");
        c.tell(std::to_string(mts_options_get(v2, xt::kOpc + 1)));  // set by the test
        XCHECK(c.listen() == "clear");
        XCHECK(mts_options_set(v2, xt::kOpc, -1) == 0);
        c.tell("cleared");
        hang();
    });
    const uint32_t p = mts_queue_open(10, 1, 0);
    const std::vector<uint32_t> h = numbers(service.hear());
    ASSERT_EQ(h.size(), 3u);
    const uint32_t v2 = h[0], v3 = h[1], other = h[2];
    struct Case {
        uint32_t from;
        uint8_t vdc_minus_1;
        uint32_t expected;
    };
    const Case cases[] = {
        {p, 0, p},           {p, 1, v2},        {p, 2, v3},
        {p, 3, 0xFFFFFFFFu},  // VDC 4 has SAP 11 only
        {v3, 0, p},          {other, 3, other}, {other, 0, 0xFFFFFFFFu},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mts_get_vdc_q(c.from, c.vdc_minus_1), c.expected) << c.from << " vdc-1 " << int(c.vdc_minus_1);
    EXPECT_EQ(mts_get_q_vdc(v2), 2);
    EXPECT_EQ(mts_options_get(v2, xt::kOpc), 17);
    EXPECT_EQ(mts_options_get(v2, xt::kOpc + 1), -1);

    // Another process's registrations are its own: nobody else sets or clears them.
    errno = 0;
    EXPECT_EQ(mts_options_set(v2, xt::kOpc + 1, 0x10), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(mts_options_set(v2, xt::kOpc, -1), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(mts_options_get(v2, xt::kOpc), 17);
    service.say("check");
    EXPECT_EQ(service.hear(), "-1");
    service.say("clear");
    EXPECT_EQ(service.hear(), "cleared");
    EXPECT_EQ(mts_options_get(v2, xt::kOpc), -1);

    service.kill_now();
    EXPECT_TRUE(xt::eventually([&] { return mts_get_vdc_q(p, 1) == 0xFFFFFFFFu; }));
    EXPECT_EQ(mts_options_get(v2, xt::kOpc + 1), -1);
    errno = 0;
    EXPECT_EQ(mts_options_set(v2, xt::kOpc, 17), -1);
    EXPECT_EQ(errno, EBADF);
}

bool lock_is_free(const std::string &lock) {
    const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    return free;
}

long broker_pid(const std::string &root) {
    std::ifstream in(root + "/mts/broker.lock");
    long pid = 0;
    in >> pid;
    return pid;
}

// Exited (a zombie counts: a broker's parent is whoever adopted it).
bool exited(long pid) {
    if (kill(static_cast<pid_t>(pid), 0) != 0) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

TEST_F(Lifecycle, AKilledBrokerTakesEveryQueueWithItAndTheNextCallsStartAnother) {
    const uint32_t q = xt::open_registered(1);
    Child peer([](Child &c) -> int {
        const uint32_t s = mts_queue_open(2, 1, 0);
        XCHECK(s != 0 && xt::send(s, "before") == 1);
        c.tell("sent");
        XCHECK(c.listen() == "again");
        XCHECK(xt::eventually([&] { return xt::send(s, "lost") == -1 && errno == EBADF; }));
        const uint32_t fresh = mts_queue_open(2, 1, 0);
        XCHECK(fresh != 0 && xt::send(fresh, "after") == 1);
        return 0;
    });
    ASSERT_EQ(peer.hear(), "sent");
    EXPECT_EQ(xt::take(q), "before");
    const std::string root = xt::use_xproc();
    const long pid = broker_pid(root);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(xt::eventually([&] { return lock_is_free(root + "/mts/broker.lock"); }));

    EXPECT_TRUE(xt::eventually([&] { return xt::send(q, "lost") == -1 && errno == EBADF; }));
    EXPECT_EQ(mts_get_q_vdc(q), 1u);  // what it was opened for, until it is closed
    mts_msg_t m = prepared();
    EXPECT_EQ(fu_mts_recv(q, &m, nullptr), static_cast<uint32_t>(EBADF));
    const uint32_t fresh = xt::open_registered(1);
    ASSERT_NE(fresh, 0u);
    EXPECT_NE(fresh, q);
    EXPECT_NE(broker_pid(root), pid);
    peer.say("again");
    EXPECT_EQ(xt::take(fresh), "after");
    EXPECT_EQ(peer.wait(), 0);
}

// The broker of a root of its own, so that this process (a client of the
// test's broker) keeps nothing alive there.
TEST_F(Lifecycle, TheBrokerOutlivesTheProcessThatStartedItAndLeavesWhenIdle) {
    char templ[] = "/tmp/qorm_xproc_broker.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string root = templ;
    const auto client = [&root](Child &c) -> int {
        pf_set_root(root.c_str());  // before this process's first transport call
        const uint32_t q = xt::open_registered(1);
        XCHECK(q != 0);
        XCHECK(mts_get_vdc_q(q, 0) == q);  // the first one's queue went with it
        c.tell("open");
        return 0;  // leaves without closing anything
    };
    Child first(client);
    ASSERT_EQ(first.hear(), "open");
    const long pid = broker_pid(root);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(first.wait(), 0);

    Child second(client);
    EXPECT_EQ(second.hear(), "open");
    EXPECT_EQ(broker_pid(root), pid);  // the same broker served it
    EXPECT_EQ(second.wait(), 0);

    // Gone once idle: its lock is free and its socket removed.
    EXPECT_TRUE(xt::eventually([&] { return lock_is_free(root + "/mts/broker.lock"); }));
    EXPECT_NE(access((root + "/mts/broker.sock").c_str(), F_OK), 0);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// A root removed and made again under the same path while its broker is
// still about (back-to-back runs): the old broker, leaving when idle, must
// not remove the socket of the new root's broker.
TEST_F(Lifecycle, ABrokerLeavingARemovedRootLeavesTheNewRootsSocketAlone) {
    char templ[] = "/tmp/qorm_xproc_reused.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string root = templ;
    const auto client = [&root](Child &c) -> int {
        pf_set_root(root.c_str());
        XCHECK(xt::open_registered(1) != 0);
        c.tell("open");
        XCHECK(c.listen() == "leave");
        return 0;
    };
    Child first(client);
    ASSERT_EQ(first.hear(), "open");
    const long old_broker = broker_pid(root);
    ASSERT_GT(old_broker, 0);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    ASSERT_TRUE(std::filesystem::create_directory(root));

    Child second(client);  // starts the new root's broker
    ASSERT_EQ(second.hear(), "open");
    const long new_broker = broker_pid(root);
    ASSERT_GT(new_broker, 0);
    ASSERT_NE(new_broker, old_broker);

    first.say("leave");  // the old broker's last client goes: it leaves once idle
    ASSERT_EQ(first.wait(), 0);
    ASSERT_TRUE(xt::eventually([&] { return exited(old_broker); }));
    EXPECT_EQ(access((root + "/mts/broker.sock").c_str(), F_OK), 0) << "the new broker's socket is gone";

    // And the new broker is still reached by newcomers.
    Child third([&root](Child &c) -> int {
        pf_set_root(root.c_str());
        XCHECK(xt::open_registered(2) != 0);
        c.tell("open");
        return 0;
    });
    EXPECT_EQ(third.hear(), "open");
    EXPECT_EQ(third.wait(), 0);
    EXPECT_EQ(broker_pid(root), new_broker);
    second.say("leave");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(xt::eventually([&] { return lock_is_free(root + "/mts/broker.lock"); }));
    std::filesystem::remove_all(root, ignored);
}

}  // namespace
