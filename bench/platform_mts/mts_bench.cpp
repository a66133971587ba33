// SPDX-License-Identifier: Apache-2.0
// In-process transport latencies: a 64-byte notification from send to
// receive, fan-out, a selective receive behind waiting messages, and a
// request answered by a peer thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/fu.h"
#include "platform/mts.h"
#include "platform/mts_service.h"
#include "platform/testkit.h"

namespace {

constexpr uint32_t kOpc = 4100;
constexpr int16_t kRegistered = 0x11;

mts_msg_t prepared() {
    mts_msg_t m;
    memset(&m, 0, sizeof m);
    m.magic = MTS_MSG_MAGIC;
    return m;
}

uint32_t open_registered(uint32_t sap) {
    const uint32_t q = mts_queue_open(sap, 1, 0);
    mts_options_set(q, kOpc, kRegistered);
    return q;
}

// Send, receive, drop: what one notification costs end to end in one thread.
void BM_Notify64ToReceive(benchmark::State &state) {
    pf_reset();
    pf_record_calls(static_cast<int>(state.range(0)));
    const uint32_t sender = mts_queue_open(1, 1, 0);
    const uint32_t receiver = open_registered(2);
    unsigned char payload[64] = {};
    mts_msg_t sent = prepared(), got = prepared();
    for (auto _ : state) {
        if (fu_mts_send_notify(sender, kOpc, payload, sizeof payload, &sent) != 1) state.SkipWithError("send");
        if (fu_mts_recv(receiver, &got, nullptr) != 0) state.SkipWithError("recv");
        benchmark::DoNotOptimize(mts_payload_get(&got));
        fu_mts_drop(receiver, &got);
        if (state.range(0) != 0 && pf_call_log_count() > 30000) pf_call_log_clear();
    }
    state.SetLabel(state.range(0) != 0 ? "call log on" : "call log off");
    pf_reset();
}
BENCHMARK(BM_Notify64ToReceive)->Arg(0)->Arg(1);

// One send reaching N registered queues, each then receiving its copy.
void BM_Notify64FanOut(benchmark::State &state) {
    pf_reset();
    const uint32_t sender = mts_queue_open(1, 1, 0);
    std::vector<uint32_t> receivers;
    for (int64_t i = 0; i < state.range(0); ++i) receivers.push_back(open_registered(10 + static_cast<uint32_t>(i)));
    unsigned char payload[64] = {};
    mts_msg_t got = prepared();
    for (auto _ : state) {
        fu_mts_send_notify(sender, kOpc, payload, sizeof payload, nullptr);
        for (const uint32_t q : receivers) {
            fu_mts_recv(q, &got, nullptr);
            fu_mts_drop(q, &got);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    pf_reset();
}
BENCHMARK(BM_Notify64FanOut)->Arg(1)->Arg(8)->Arg(64);

// The token wait's receive: its response sits behind N other messages.
void BM_SelectiveReceiveBehind(benchmark::State &state) {
    pf_reset();
    const uint32_t sub = open_registered(1);
    const uint32_t pub = open_registered(2);
    unsigned char payload[64] = {};
    for (int64_t i = 0; i < state.range(0); ++i) fu_mts_send_notify(pub, kOpc, payload, sizeof payload, nullptr);
    mts_msg_t sent = prepared(), req = prepared(), got = prepared();
    fu_mts_recv_sel_t sel{};
    sel.w[0] = FU_MTS_SEL_SELECTIVE;
    sel.w[2] = FU_MTS_SEL_RESPONSE;
    for (auto _ : state) {
        state.PauseTiming();
        fu_mts_send_notify(sub, kOpc, payload, sizeof payload, &sent);
        fu_mts_recv(pub, &req, nullptr);
        fu_mts_send_response(pub, payload, sizeof payload, &req, 0);
        fu_mts_drop(pub, &req);
        sel.w[3] = mts_rr_token_get(&sent);
        state.ResumeTiming();
        if (fu_mts_recv(sub, &got, &sel) != 0) state.SkipWithError("recv");
        fu_mts_drop(sub, &got);
    }
    pf_reset();
}
BENCHMARK(BM_SelectiveReceiveBehind)->Arg(0)->Arg(64)->Arg(1024);

// Query to a publisher thread and back: the round trip a token query pays
// while the caller waits (includes the thread wake-ups).
void BM_QueryRoundTripToPeerThread(benchmark::State &state) {
    pf_reset();
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 5000);
    const uint32_t sub = mts_queue_open(1, 1, 0);
    const uint32_t pub = open_registered(2);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        mts_msg_t req = prepared();
        unsigned char ctx[64] = {};
        while (!stop.load(std::memory_order_relaxed)) {
            if (fu_mts_recv(pub, &req, nullptr) != 0) continue;
            fu_mts_send_response(pub, ctx, sizeof ctx, &req, 0);
            fu_mts_drop(pub, &req);
        }
    });
    unsigned char query[64] = {};
    mts_msg_t sent = prepared(), got = prepared();
    fu_mts_recv_sel_t sel{};
    sel.w[0] = FU_MTS_SEL_SELECTIVE;
    sel.w[2] = FU_MTS_SEL_RESPONSE;
    for (auto _ : state) {
        fu_mts_send_notify(sub, kOpc, query, sizeof query, &sent);
        sel.w[3] = mts_rr_token_get(&sent);
        if (fu_mts_recv(sub, &got, &sel) != 0) state.SkipWithError("recv");
        fu_mts_drop(sub, &got);
    }
    stop.store(true);
    mts_queue_close(pub);  // ends the peer's wait
    peer.join();
    pf_reset();
}
BENCHMARK(BM_QueryRoundTripToPeerThread)->UseRealTime();

}  // namespace

// In-process timings: the transport of this process only.
int main(int argc, char **argv) {
    setenv("PLATFORM_MTS", "inproc", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
