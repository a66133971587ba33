// SPDX-License-Identifier: Apache-2.0
// Cross-process transport: 100-byte notifications from this process to
// subscriber processes that receive and drop them, counted end to end
// (a batch ends when the subscribers have answered a fence sent after
// it), a request answered by another process, round trip, and a control
// call's latency beside peers that flood the broker with requests.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mts/xproc/mts_xproc.h"

#include "platform/fu.h"
#include "platform/mts.h"
#include "platform/mts_service.h"
#include "platform/pss_testkit.h"
#include "platform/testkit.h"

namespace {

constexpr uint32_t kData = 4100, kFence = 4101, kStop = 4102, kRequest = 4103;
constexpr int16_t kRegistered = 0x11;
constexpr int kBatch = 10000;  // fits a subscriber's room for one sender: no refusals in a batch
constexpr uint32_t kPayload = 100;

mts_msg_t prepared() {
    mts_msg_t m;
    memset(&m, 0, sizeof m);
    m.magic = MTS_MSG_MAGIC;
    return m;
}

// A forked peer running `body`; started() returns once its queue is open.
struct Peer {
    // Positive in the parent while there is a child to wait for, 0 inside the child, and -1 when
    // the pipe, the fork or the child's start failed.
    pid_t pid = -1;
    template <class Body>
    explicit Peer(Body body) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        // The child never returns from this constructor. It leaves through _exit, so it runs none
        // of the destructors and exit handlers it inherited from the benchmark process.
        if (pid == 0) {
            close(ready[0]);
            pf_set_setting(nullptr, "mts_recv_timeout_ms", 60000);
            body(ready[1]);
            _exit(0);
        }
        // With the parent's write end closed, the child holds the only one. If the child dies
        // before signalling, or fork failed, the read below sees end of file instead of blocking
        // forever.
        close(ready[1]);
        char c;
        if (read(ready[0], &c, 1) != 1) pid = -1;
        close(ready[0]);
    }
    // Blocks until the child exits, so kStop has to be sent first. Without it the child leaves
    // only when its own receive fails, with a timeout set to 60 seconds.
    ~Peer() {
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// Call this only after the queue is open and its opcodes are registered: the parent starts sending
// as soon as the byte arrives.
void signal_ready(int fd) {
    const char c = 1;
    if (write(fd, &c, 1) != 1) _exit(1);
    close(fd);
}

// Receives and drops; answers a fence with how many data messages it got.
void subscriber(int ready) {
    pf_set_setting(nullptr, "mts_queue_depth", 2 * kBatch);
    const uint32_t q = mts_queue_open(2, 1, 0);
    for (const uint32_t opc : {kData, kFence, kStop}) mts_options_set(q, opc, kRegistered);
    signal_ready(ready);
    // Never reset between batches, so it is comparable with the sender's running total and not
    // with kBatch.
    uint64_t count = 0;
    for (;;) {
        mts_msg_t m = prepared();
        if (fu_mts_recv(q, &m, nullptr) != 0) _exit(2);
        const uint32_t opc = mts_opc_get(&m);
        if (opc == kData) {
            benchmark::DoNotOptimize(mts_payload_get(&m));
            ++count;
        } else if (opc == kFence) {
            fu_mts_send_response(q, &count, sizeof count, &m, 0);
        }
        // Dropped before the stop check, so the stop message is released too. The response above
        // needs the message and therefore comes earlier.
        fu_mts_drop(q, &m);
        if (opc == kStop) return;
    }
}

// Sends one fence to all subscribers and collects one response from each, selected by the token of
// that send. It returns the smallest count, so with 20000 and 19990 the result is 19990 and one
// lagging subscriber is enough to show a loss. 0 means that a send or receive failed, which no
// caller can mistake for success because at least one batch has been sent by then.
uint64_t fence(uint32_t pub, int peers) {
    mts_msg_t sent = prepared();
    if (fu_mts_send_notify(pub, kFence, nullptr, 0, &sent) != peers) return 0;
    fu_mts_recv_sel_t sel{};
    sel.w[0] = FU_MTS_SEL_SELECTIVE;
    sel.w[2] = FU_MTS_SEL_RESPONSE;
    sel.w[3] = mts_rr_token_get(&sent);
    uint64_t least = ~0ull;
    for (int i = 0; i < peers; ++i) {
        mts_msg_t r = prepared();
        if (fu_mts_recv(pub, &r, &sel) != 0) return 0;
        uint64_t n = 0;
        memcpy(&n, mts_payload_get(&r), sizeof n);
        least = std::min(least, n);
        fu_mts_drop(pub, &r);
    }
    return least;
}

void BM_NotifyToSubscriberProcesses(benchmark::State &state) {
    pf_reset();
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 60000);
    const int peers = static_cast<int>(state.range(0));
    const uint32_t pub = mts_queue_open(1, 1, 0);
    std::vector<Peer *> subs;
    // Held by pointer because a growing vector of Peer values would copy them and destroy the
    // originals, and that destructor waits for the child. Each constructor returns only after its
    // child is ready or has failed.
    for (int i = 0; i < peers; ++i) subs.push_back(new Peer(subscriber));
    unsigned char payload[kPayload] = {};
    uint64_t sent = 0, full = 0;
    for (auto _ : state) {
        // Manual time runs from the first send of the batch to the last fence answer, so it
        // includes the subscribers' work and any waiting for room.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            memcpy(payload, &sent, sizeof sent);
            // A full subscriber refuses; the batch waits for it, as a publisher would.
            int32_t n;
            // Only a send that reached nobody is repeated. If one of two subscribers took the
            // message, n is 1 and the loop ends, since sending again would give that one a
            // duplicate and spoil its count.
            while ((n = fu_mts_send_notify(pub, kData, payload, kPayload, nullptr)) == 0 &&
                   mts_errno_get(pub) == ENOBUFS) {
                ++full;
                sched_yield();
            }
            if (n != peers) state.SkipWithError("a subscriber refused part of a send");
            ++sent;
        }
        // Both sides count from the start of the run: after the third batch sent is 30000 and each
        // subscriber must report 30000.
        if (fence(pub, peers) != sent) state.SkipWithError("subscriber lost messages");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Has to precede the deletes, whose destructors wait for the subscribers to exit.
    fu_mts_send_notify(pub, kStop, nullptr, 0, nullptr);
    for (Peer *p : subs) delete p;
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    // kAvgIterations divides by the number of batches, so 50 refusals over 10 batches are shown as
    // 5.
    state.counters["refused"] = benchmark::Counter(static_cast<double>(full), benchmark::Counter::kAvgIterations);
    pf_reset();
}
BENCHMARK(BM_NotifyToSubscriberProcesses)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Answers every request with its payload.
void responder(int ready) {
    const uint32_t q = mts_queue_open(3, 1, 0);
    mts_options_set(q, kRequest, kRegistered);
    mts_options_set(q, kStop, kRegistered);
    signal_ready(ready);
    for (;;) {
        mts_msg_t m = prepared();
        if (fu_mts_recv(q, &m, nullptr) != 0) _exit(2);
        if (mts_opc_get(&m) == kStop) return;
        // The response is built from the request's own payload, so the request may be dropped only
        // afterwards.
        fu_mts_send_response(q, mts_payload_get(&m), mts_payload_size(&m), &m, 0);
        fu_mts_drop(q, &m);
    }
}

void BM_RequestRoundTripToAnotherProcess(benchmark::State &state) {
    pf_reset();
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 60000);
    const uint32_t q = mts_queue_open(1, 1, 0);
    Peer peer(responder);
    unsigned char payload[kPayload] = {};
    for (auto _ : state) {
        mts_msg_t sent = prepared();
        if (fu_mts_send_notify(q, kRequest, payload, kPayload, &sent) != 1) state.SkipWithError("send");
        fu_mts_recv_sel_t sel{};
        sel.w[0] = FU_MTS_SEL_SELECTIVE;
        sel.w[2] = FU_MTS_SEL_RESPONSE;
        // The token ties the receive to the answer for this very request.
        sel.w[3] = mts_rr_token_get(&sent);
        mts_msg_t r = prepared();
        if (fu_mts_recv(q, &r, &sel) != 0) state.SkipWithError("recv");
        fu_mts_drop(q, &r);
    }
    // The peer is destroyed at the end of this function and waits for its process, which needs
    // this message to leave its loop.
    fu_mts_send_notify(q, kStop, nullptr, 0, nullptr);
    pf_reset();
}
BENCHMARK(BM_RequestRoundTripToAnotherProcess)->Unit(benchmark::kMicrosecond);

// ---- a control call beside flooders ----

std::string g_root;  // the platform root of this run

// A peer speaking the broker's protocol itself, with requests pipelined as
// fast as the broker takes them (one thread writes, one reads the
// answers), until it is killed: option changes on a queue of its own
// (cheap: a word of the directory each), or queue opens, each closed
// again as its answer comes (each makes and frees shared memory).
enum class Flood { options, opens };

void flooder(int ready, uint32_t sap, Flood kind) {
    namespace xp = pf::mts::xproc;
    struct sockaddr_un addr;
    socklen_t len;
    if (!xp::unix_address(g_root + "/mts/broker.sock", &addr, &len)) _exit(3);
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, reinterpret_cast<struct sockaddr *>(&addr), len) != 0) _exit(3);
    const int room = 4 << 20;  // thousands of requests in flight
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    const auto request = [s](xp::Op op, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        const xp::Request rq{xp::kProtoMagic, static_cast<uint32_t>(op), a, b, c, d};
        if (!xp::send_packet(s, &rq, sizeof rq, -1)) _exit(0);
    };
    const auto answer = [s](xp::Reply *rp) {
        int fds[xp::kMaxFds];
        if (xp::recv_packet(s, rp, sizeof *rp, fds, xp::kMaxFds) != 0) _exit(0);
        for (const int fd : fds)
            if (fd >= 0) close(fd);
    };
    xp::Reply rp{};
    request(xp::Op::hello, xp::kVersion, static_cast<uint32_t>(getpid()), 0, 0);
    answer(&rp);
    const uint32_t node = mts_node_for_vdc(1, 0);
    request(xp::Op::open, sap, 1, node, 16);
    answer(&rp);
    if (rp.err != 0) _exit(3);
    const uint32_t q = rp.a;
    std::thread reader([&] {
        for (;;) {
            xp::Reply r;
            answer(&r);
            if (kind == Flood::opens && static_cast<xp::Op>(r.op) == xp::Op::open && r.err == 0)
                request(xp::Op::close, r.a, 0, 0, 0);
        }
    });
    signal_ready(ready);
    for (uint32_t i = 0;; ++i) {
        if (kind == Flood::opens) {
            request(xp::Op::open, sap, 1, node, 16);
        } else {
            // A change each time: 64 opcodes, their options toggled.
            request(xp::Op::options, q, 6000 + i % 64, static_cast<uint32_t>(i / 64 % 2 != 0 ? kRegistered : 0x12), 0);
        }
    }
}

// A queue open, each timed alone (its close after it, untimed), with 0,
// 1 or 4 flooders running, of either kind: p50, p99 and the worst in
// microseconds. The run without flooders is the floor.
void BM_ControlCallBesideFlooders(benchmark::State &state) {
    pf_reset();
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 60000);
    if (mts_queue_open(1, 1, 0) == 0) state.SkipWithError("open");  // a broker to flood
    std::vector<Peer *> flooders;
    for (int i = 0; i < state.range(0); ++i)
        flooders.push_back(new Peer([i, &state](int ready) {
            flooder(ready, 900 + static_cast<uint32_t>(i), state.range(1) != 0 ? Flood::opens : Flood::options);
        }));
    std::vector<double> us;
    us.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const uint32_t q = mts_queue_open(5, 1, 0);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (q == 0) state.SkipWithError("open beside the flooders");
        state.SetIterationTime(took);
        us.push_back(took * 1e6);
        state.PauseTiming();
        mts_queue_close(q);
        state.ResumeTiming();
    }
    for (Peer *p : flooders) {
        if (p->pid > 0) kill(p->pid, SIGKILL);
        delete p;
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        const auto at = [&us](double f) { return us[std::min(us.size() - 1, static_cast<size_t>(f * us.size()))]; };
        state.counters["p50_us"] = at(0.50);
        state.counters["p99_us"] = at(0.99);
        state.counters["worst_us"] = us.back();
    }
    pf_reset();
}
BENCHMARK(BM_ControlCallBesideFlooders)
    ->ArgNames({"flooders", "opens"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Iterations(5000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    // Before the first transport call: the cross-process backend on a root of its own.
    setenv("PLATFORM_MTS", "xproc", 1);
    setenv("PLATFORM_MTS_BROKER_IDLE_MS", "300", 1);
    char root[] = "/tmp/qorm_xproc_bench.XXXXXX";
    if (mkdtemp(root) == nullptr) return 1;
    g_root = root;
    pf_set_root(root);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
