// SPDX-License-Identifier: Apache-2.0
// The broker under faults: few descriptors, a root too long for a socket
// address, and a broker killed while messages flow. Each case runs its
// processes on a root of its own, so its broker is its own.
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pss_testkit.h"
#include "xproc_fixture.h"

namespace {

using xt::Child;
using xt::prepared;

// A fresh root, removed at the end.
struct OwnRoot {
    std::string path;
    explicit OwnRoot(const char *name, size_t pad_to = 0) {
        std::string templ = std::string("/tmp/") + name + ".XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) return;
        path = templ;
        // Grown with nested directories past `pad_to` characters.
        while (path.size() < pad_to) {
            path += "/" + std::string(std::min<size_t>(60, pad_to - path.size() + 1), 'd');
            std::filesystem::create_directory(path);
        }
    }
    ~OwnRoot() {
        if (path.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path.substr(0, path.find('/', 5)), ignored);
    }
};

long broker_pid(const std::string &root) {
    std::ifstream in(root + "/mts/broker.lock");
    long pid = 0;
    in >> pid;
    return pid;
}

// The soft and hard "Max open files" of a process.
std::pair<long, long> open_files_limit(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(14));
        long soft = 0, hard = 0;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {-1, -1};
}

// User and system time, in clock ticks.
long cpu_ticks(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    return utime + stime;
}

using BrokerFaults = xt::Domain;

// Started by a process with a soft limit far below its hard one, the
// broker takes the hard one; when descriptors still run out, clients are
// told EMFILE at once and the broker does not spin.
TEST_F(BrokerFaults, DescriptorsRunningOutAreReportedAndDoNotStopTheBroker) {
    constexpr rlim_t kSoft = 32, kHard = 512;
    constexpr int kRoom = 8;
    OwnRoot root("qorm_xproc_fds");
    ASSERT_FALSE(root.path.empty());
    const auto on_root = [&root] { pf_set_root(root.path.c_str()); };
    Child receiver([&](Child &c) -> int {
        on_root();
        const struct rlimit rl {kSoft, kHard};
        XCHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0);  // the broker it starts inherits it
        std::vector<uint32_t> queues;
        for (;;) {
            errno = 0;
            const uint32_t q = xt::open_registered(1);
            if (q == 0) break;
            queues.push_back(q);
        }
        const int err = errno;
        // Room in the table for the senders' own queues.
        for (int i = 0; i < kRoom; ++i) {
            mts_queue_close(queues.back());
            queues.pop_back();
        }
        c.tell(std::to_string(queues.size() + kRoom) + " " + std::to_string(err));
        // Asked to look, it takes what came, giving back the slots of senders that left.
        for (std::string line; (line = c.listen()) != "end";) {
            uint32_t n = 0;
            for (const uint32_t q : queues) n += mts_queue_pending(q);
            c.tell(std::to_string(n));
        }
        return 0;
    });
    const std::vector<std::string> first = [&] {
        std::istringstream in(receiver.hear());
        std::vector<std::string> v;
        for (std::string w; in >> w;) v.push_back(w);
        return v;
    }();
    ASSERT_EQ(first.size(), 2u);
    const long broker = broker_pid(root.path);
    ASSERT_GT(broker, 0);
    EXPECT_EQ(open_files_limit(broker), std::make_pair(static_cast<long>(kHard), static_cast<long>(kHard)));
    const uint32_t opened = static_cast<uint32_t>(std::stoul(first[0]));
    EXPECT_GT(opened, kSoft) << "queues before the first refusal";
    EXPECT_EQ(std::stoi(first[1]), ENOSPC) << "the table sized from the limit is full";

    // Senders whose slots in every one of those queues use up the rest.
    std::vector<std::unique_ptr<Child>> senders;
    int emfile = 0;
    for (int i = 0; i < 6 && emfile == 0; ++i) {
        senders.push_back(std::make_unique<Child>([&](Child &c) -> int {
            on_root();
            const uint32_t s = mts_queue_open(200 + static_cast<uint32_t>(i), 1, 0);  // a SAP of its own
            if (s == 0) {
                c.tell("open " + std::to_string(errno));
            } else {
                const int32_t n = xt::send(s, "x");
                c.tell("sent " + std::to_string(n) + " " + std::to_string(mts_errno_get(s)));
            }
            XCHECK(c.listen() == "end");
            return 0;
        }));
        const std::string said = senders.back()->hear();
        if (said == "open " + std::to_string(EMFILE) || said.find(" " + std::to_string(EMFILE)) != std::string::npos)
            ++emfile;
        else
            EXPECT_EQ(said, "sent " + std::to_string(opened - kRoom) + " 0");
    }
    ASSERT_EQ(emfile, 1) << "descriptors never ran out";

    // A newcomer is told at once; the broker sleeps meanwhile.
    const long before = cpu_ticks(broker);
    Child late([&](Child &c) -> int {
        on_root();
        errno = 0;
        const uint32_t q = mts_queue_open(300, 1, 0);
        c.tell(std::to_string(q) + " " + std::to_string(errno));
        return 0;
    });
    EXPECT_EQ(late.hear(), "0 " + std::to_string(EMFILE));
    EXPECT_EQ(late.wait(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(cpu_ticks(broker) - before, 10) << "the broker spins";

    // Descriptors given back (the senders leave, the receiver gives back their slots): served again.
    for (auto &s : senders) {
        s->say("end");
        EXPECT_EQ(s->wait(), 0);
    }
    receiver.say("look");
    EXPECT_NE(receiver.hear(), "");
    Child again([&](Child &) -> int {
        on_root();
        XCHECK(mts_queue_open(300, 1, 0) != 0);
        return 0;
    });
    EXPECT_EQ(again.wait(), 0);
    receiver.say("end");
    EXPECT_EQ(receiver.wait(), 0);
}

// A root whose socket path does not fit a socket address is served as
// any other; one too long for any path is refused with ENAMETOOLONG.
// A receiver out of descriptors when a new sender's ring is to be mapped:
// its receive ends with EMFILE instead of a timeout, its queue and its
// link to the broker stay (no queue of the process is lost), and once
// descriptors are free again the message is received.
TEST_F(BrokerFaults, AReceiverOutOfDescriptorsIsToldEmfileAndKeepsItsQueues) {
    const uint32_t s = mts_queue_open(12, 1, 0);
    ASSERT_NE(s, 0u);
    Child receiver([](Child &c) -> int {
        pf_set_setting(nullptr, "mts_recv_timeout_ms", 200);
        const uint32_t q = xt::open_registered(41);
        const uint32_t other = xt::open_registered(42, 2);
        XCHECK(q != 0 && other != 0);
        // A wait first, while descriptors are free: a sanitizer's type
        // checks of it need descriptors of their own the first time.
        XCHECK(xt::take(q) == "<errno " + std::to_string(ETIMEDOUT) + ">");
        // Every descriptor taken: a few below a low limit, each filled.
        struct rlimit rl;
        XCHECK(getrlimit(RLIMIT_NOFILE, &rl) == 0);
        const struct rlimit low{64, rl.rlim_max};
        XCHECK(setrlimit(RLIMIT_NOFILE, &low) == 0);
        const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        XCHECK(null_fd >= 0);
        std::vector<int> fillers{null_fd};
        for (int fd; (fd = fcntl(null_fd, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
        XCHECK(errno == EMFILE);
        c.tell("full");
        XCHECK(c.listen() == "sent");
        mts_msg_t m = prepared();
        const uint32_t first = fu_mts_recv(q, &m, nullptr);
        const int err = mts_errno_get(q);
        for (int fd : fillers) close(fd);
        XCHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0);
        const std::string then = xt::take(q);
        c.tell(std::to_string(first) + " " + std::to_string(err) + " " + then + " vdc " +
               std::to_string(mts_get_q_vdc(other)) + " " + std::to_string(xt::send(other, "x") >= 0));
        return 0;
    });
    ASSERT_EQ(receiver.hear(), "full");
    ASSERT_EQ(xt::send(s, "hello"), 1);
    receiver.say("sent");
    EXPECT_EQ(receiver.hear(), std::to_string(EMFILE) + " " + std::to_string(EMFILE) + " hello vdc 2 1");
    EXPECT_EQ(receiver.wait(), 0);
}

TEST_F(BrokerFaults, ALongRootIsReachedOrRefusedWithTheRealError) {
    OwnRoot root("qorm_xproc_long", 200);
    ASSERT_GT(root.path.size() + sizeof "/mts/broker.sock", sizeof(sockaddr_un::sun_path));
    const std::string &path = root.path;
    Child receiver([&path](Child &c) -> int {
        pf_set_root(path.c_str());
        const uint32_t q = xt::open_registered(1);
        XCHECK(q != 0);
        c.tell("open");
        c.tell(xt::take(q));
        return 0;
    });
    ASSERT_EQ(receiver.hear(), "open");
    Child sender([&path](Child &) -> int {
        pf_set_root(path.c_str());
        const uint32_t s = mts_queue_open(2, 1, 0);
        XCHECK(s != 0);
        XCHECK(xt::send(s, "over a long root") == 1);
        return 0;
    });
    EXPECT_EQ(sender.wait(), 0);
    EXPECT_EQ(receiver.hear(), "over a long root");
    EXPECT_EQ(receiver.wait(), 0);

    // As long as a root may be; no directory of it can be made.
    const std::string too_long = root.path + "/" + std::string(PATH_MAX - root.path.size() - 3, 'x');
    Child refused([&too_long](Child &c) -> int {
        pf_set_root(too_long.c_str());
        errno = 0;
        const uint32_t q = mts_queue_open(1, 1, 0);
        c.tell(std::to_string(q) + " " + std::to_string(errno));
        return 0;
    });
    EXPECT_EQ(refused.hear(), "0 " + std::to_string(ENAMETOOLONG));
    EXPECT_EQ(refused.wait(), 0);
}

// A root that another user owns, or that others may write to, holds no
// queue: the transport refuses it rather than trust what is there.
TEST_F(BrokerFaults, RootOthersMayWriteIsRefused) {
    OwnRoot root("qorm_xproc_open_root");
    ASSERT_EQ(chmod(root.path.c_str(), 0777), 0);
    const std::string &path = root.path;
    Child opener([&path](Child &c) -> int {
        pf_set_root(path.c_str());
        errno = 0;
        const uint32_t q = mts_queue_open(1, 1, 0);
        c.tell(std::to_string(q) + " " + std::to_string(errno));
        return 0;
    });
    EXPECT_EQ(opener.hear(), "0 " + std::to_string(EACCES));
    EXPECT_EQ(opener.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(root.path + "/mts")) << "nothing made in it";
}

// The broker killed while a sender streams to a receiver in another
// process that lags behind: every message the sender was told was
// delivered arrives, every later send on the old queues fails with
// EBADF, nobody waits for ever (the receive slice is far longer than the
// test), and fresh queues work through a new broker.
TEST_F(BrokerFaults, ABrokerKilledMidStreamLosesNoDeliveredMessageAndHangsNobody) {
    OwnRoot root("qorm_xproc_kill");
    ASSERT_FALSE(root.path.empty());
    const std::string &path = root.path;
    Child receiver([&path](Child &c) -> int {
        pf_set_root(path.c_str());
        pf_set_setting(nullptr, "mts_recv_timeout_ms", 3600000);
        pf_set_setting(nullptr, "mts_queue_depth", 64);
        const uint32_t q = xt::open_registered(1);
        XCHECK(q != 0);
        c.tell("open");
        uint64_t received = 0;
        std::string last;
        for (;;) {
            mts_msg_t m = prepared();
            const uint32_t rc = fu_mts_recv(q, &m, nullptr);
            if (rc != 0) {
                c.tell(std::to_string(received) + " " + std::to_string(rc));
                break;
            }
            const std::string text = xt::payload_of(m);
            XCHECK(text == std::to_string(received));  // in order, none missing
            ++received;
            fu_mts_drop(q, &m);
            // Slower than the sender: its queue is full when the broker dies.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const uint32_t fresh = xt::open_registered(1);
        XCHECK(fresh != 0);
        c.tell("reopened");
        c.tell(xt::take(fresh));
        return 0;
    });
    ASSERT_EQ(receiver.hear(), "open");
    Child sender([&path](Child &c) -> int {
        pf_set_root(path.c_str());
        const uint32_t s = mts_queue_open(2, 1, 0);
        XCHECK(s != 0);
        uint64_t delivered = 0;
        int err = 0;
        for (;; ) {
            const int32_t n = xt::send(s, std::to_string(delivered));
            if (n == 1) {
                if (++delivered == 200) c.tell("streaming");
                continue;
            }
            if (n == 0 && mts_errno_get(s) == ENOBUFS) continue;  // the receiver is behind
            err = n == -1 ? errno : mts_errno_get(s);
            break;
        }
        // Every later send on it fails the same way.
        int same = 0;
        for (int i = 0; i < 100; ++i) same += xt::send(s, "late") == -1 && errno == err;
        c.tell(std::to_string(delivered) + " " + std::to_string(err) + " " + std::to_string(same));
        XCHECK(c.listen() == "again");
        const uint32_t fresh = mts_queue_open(2, 1, 0);
        XCHECK(fresh != 0);
        XCHECK(xt::eventually([&] { return xt::send(fresh, "after") == 1; }));
        return 0;
    });
    ASSERT_EQ(sender.hear(), "streaming");
    const long broker = broker_pid(path);
    ASSERT_GT(broker, 0);
    ASSERT_EQ(kill(static_cast<pid_t>(broker), SIGKILL), 0);

    std::istringstream sent(sender.hear());
    uint64_t delivered = 0;
    int err = 0, same = 0;
    sent >> delivered >> err >> same;
    EXPECT_EQ(err, EBADF);
    EXPECT_EQ(same, 100);
    std::istringstream got(receiver.hear());
    uint64_t received = 0;
    uint32_t rc = 0;
    got >> received >> rc;
    EXPECT_EQ(rc, static_cast<uint32_t>(EBADF));
    EXPECT_EQ(received, delivered) << "messages told delivered that never arrived";
    ASSERT_EQ(receiver.hear(), "reopened");
    sender.say("again");
    EXPECT_EQ(receiver.hear(), "after");
    EXPECT_EQ(sender.wait(), 0);
    EXPECT_EQ(receiver.wait(), 0);
}

}  // namespace
