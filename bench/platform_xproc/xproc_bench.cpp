// SPDX-License-Identifier: Apache-2.0
// Cross-process transport: 100-byte notifications from this process to
// subscriber processes that receive and drop them, counted end to end
// (a batch ends when the subscribers have answered a fence sent after
// it), and a request answered by another process, round trip.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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
    pid_t pid = -1;
    template <class Body>
    explicit Peer(Body body) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            pf_set_setting(nullptr, "mts_recv_timeout_ms", 60000);
            body(ready[1]);
            _exit(0);
        }
        close(ready[1]);
        char c;
        if (read(ready[0], &c, 1) != 1) pid = -1;
        close(ready[0]);
    }
    ~Peer() {
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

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
        fu_mts_drop(q, &m);
        if (opc == kStop) return;
    }
}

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
    for (int i = 0; i < peers; ++i) subs.push_back(new Peer(subscriber));
    unsigned char payload[kPayload] = {};
    uint64_t sent = 0, full = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            memcpy(payload, &sent, sizeof sent);
            // A full subscriber refuses; the batch waits for it, as a publisher would.
            int32_t n;
            while ((n = fu_mts_send_notify(pub, kData, payload, kPayload, nullptr)) == 0 &&
                   mts_errno_get(pub) == ENOBUFS) {
                ++full;
                sched_yield();
            }
            if (n != peers) state.SkipWithError("a subscriber refused part of a send");
            ++sent;
        }
        if (fence(pub, peers) != sent) state.SkipWithError("subscriber lost messages");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    fu_mts_send_notify(pub, kStop, nullptr, 0, nullptr);
    for (Peer *p : subs) delete p;
    state.SetItemsProcessed(static_cast<int64_t>(sent));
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
        sel.w[3] = mts_rr_token_get(&sent);
        mts_msg_t r = prepared();
        if (fu_mts_recv(q, &r, &sel) != 0) state.SkipWithError("recv");
        fu_mts_drop(q, &r);
    }
    fu_mts_send_notify(q, kStop, nullptr, 0, nullptr);
    pf_reset();
}
BENCHMARK(BM_RequestRoundTripToAnotherProcess)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    // Before the first transport call: the cross-process backend on a root of its own.
    setenv("PLATFORM_MTS", "xproc", 1);
    setenv("PLATFORM_MTS_BROKER_IDLE_MS", "300", 1);
    char root[] = "/tmp/qorm_xproc_bench.XXXXXX";
    if (mkdtemp(root) == nullptr) return 1;
    pf_set_root(root);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
