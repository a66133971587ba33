// SPDX-License-Identifier: Apache-2.0
// Cross-process end to end: a publisher process publishing updates
// (sdb_pub_publish) and a TOKEN-mode subscriber process running the full
// per-message path on each (receive, qorm_sdb_process_msg,
// qorm_sdb_msg_payload_get, qorm_pre_mts_drop storing the token, drop),
// both confined to the same 2 CPUs (cpus:2) or to one (cpus:1), over the stand-in's cross-process
// transport (PLATFORM_MTS=xproc). The children are this executable started
// again, so the transport and the library load fresh with their settings.
// Time runs from the publisher's start signal to the subscriber's report
// that it has handled every update.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "qorm/qorm_subscriber.h"
#include "child_process.h"
#include "suite.h"

namespace suite {
namespace {

// Measures how fast updates published in one process are fully handled in another. The parent
// picks the idlest CPUs, starts the publisher and then the subscriber with the same two sizes, and
// sends both a "run <count>" line per iteration. From those sizes each child works out the same
// record indices and opcodes, so nothing about the SDBs has to be exchanged. Each child answers a
// run with one word and three numbers, which the parent checks and sums into the counters.
constexpr uint16_t kVdc = 2;
constexpr uint32_t kPubSap = 300;
constexpr uint32_t kSubSap = 400;
// Shared base of both children: record i has update opcode 500000 + i, so index 16 is published
// and filed as 500016.
constexpr uint32_t kFirstOpc = 500000;
constexpr uint32_t kQueryOpc = 77;
constexpr int kNothingCrossesSec = 3;

using Clock = std::chrono::steady_clock;

// ---- children ----

// The live SDBs: spread over the filed records, so the walk meets matches anywhere.
std::vector<size_t> live_indices(size_t records, size_t sdbs) {
    std::vector<size_t> out;
    // With 256 records and 8 SDBs the step is 32 and the offset 16, which gives 16, 48, 80 and so
    // on up to 240. Needs 0 < sdbs <= records, which sizes() checks before either child gets here.
    for (size_t i = 0; i < sdbs; ++i) out.push_back(i * records / sdbs + (records / sdbs) / 2);
    return out;
}

std::string full_uri(size_t i) {
    char partial[64];
    // Must stay the same pattern as FiledRecords uses with the prefix "xproc_routes": index 16 is
    // xproc_routes_00016 on both sides.
    snprintf(partial, sizeof partial, "xproc_routes_%05zu", i);
    return qorm_sdb_get_name(kVdc, partial);
}

int subscriber_main(size_t records, size_t sdbs) {
    pf_set_srv_type(3);
    pf_set_vdc(kVdc);
    qorm_vdc_info_t &vdc = qorm_global_info[kVdc];
    vdc.flags = QORM_SBCR_READ_TOKENS;
    vdc.uuid = fu_global.uuid;
    vdc.mts_opt = 0xFFFF;
    vdc.is_subscriber_init_done = 1;
    create_pss2save_sdb_token(kVdc, 0);
    uint32_t sub_q = mts_queue_open(kSubSap, kVdc, 0);
    // Has to outlive the command loop, since the registered records belong to it. Its destructor
    // runs on return, after the queue has been closed.
    FiledRecords filed(kVdc, "xproc_routes", records, kFirstOpc, kQueryOpc);
    if (!filed.ok() || sub_q == 0) {
        say("error setup");
        return 1;
    }
    // Only the live records get the queue registered; the others are there to be stepped over by
    // the walk.
    for (size_t i : live_indices(records, sdbs)) qorm_sdb_subscriber_mts_opc_register(kVdc, sub_q, &sub_q, 1, filed.at(i));
    say("ready");
    std::string cmd;
    while (read_line(kCmdFd, &cmd)) {
        if (cmd.rfind("run ", 0) != 0) break;
        const uint64_t want = strtoull(cmd.c_str() + 4, nullptr, 10);
        // The call counter runs on through the life of the process, so each run reports the
        // difference from its own start.
        const uint32_t stores_before = pf_calls("pss2_store");
        const uint64_t cpu0 = thread_cpu_ns();
        const Clock::time_point start = Clock::now();
        uint64_t done = 0;
        mts_msg_t msg = fresh_handle();
        while (done < want) {
            if (fu_mts_recv(sub_q, &msg, nullptr) != 0) {
                const auto waited = Clock::now() - start;
                // The clock is read only after a receive that brought nothing. Before the first
                // update 3 s is enough to give up; after it only the 120 s from the start of the
                // run count. That is below the parent's 180 s wait, so the parent still gets a
                // report line.
                if ((done == 0 && waited > std::chrono::seconds(kNothingCrossesSec)) || waited > std::chrono::seconds(120))
                    break;
                continue;
            }
            qorm_sdb_process_msg(sub_q, &msg);
            benchmark::DoNotOptimize(qorm_sdb_msg_payload_get(&msg));
            // Must come before fu_mts_drop, because the token is taken from the message while it
            // is still held.
            qorm_pre_mts_drop(sub_q, &msg);
            fu_mts_drop(sub_q, &msg);
            ++done;
        }
        const uint64_t cpu = thread_cpu_ns() - cpu0;
        // Order matters to the parent: updates handled, tokens stored, CPU ns. A run cut short
        // after some updates still says "done", and the parent finds it by the count.
        say((done == 0 ? "none " : "done ") + std::to_string(done) + " " +
            std::to_string(pf_calls("pss2_store") - stores_before) + " " + std::to_string(cpu));
    }
    mts_queue_close(sub_q);
    return 0;
}

int publisher_main(size_t records, size_t sdbs) {
    pf_set_srv_type(3);
    pf_set_vdc(kVdc);
    const uint32_t pub_q = mts_queue_open(kPubSap, kVdc, 0);
    std::vector<std::string> uris;
    std::vector<uint32_t> opcodes;
    for (size_t i : live_indices(records, sdbs)) {
        uris.push_back(full_uri(i));
        opcodes.push_back(kFirstOpc + static_cast<uint32_t>(i));
        sdb_pub_create(uris.back().c_str());
    }
    if (pub_q == 0) {
        say("error setup");
        return 1;
    }
    say("ready");
    // Flag field with bit 0 clear, then the service's data: a route-sized record.
    char data[64] = {};
    snprintf(data + 4, sizeof data - 4, "route 10.0.0.0/24 via 10.1.1.1");
    std::string cmd;
    while (read_line(kCmdFd, &cmd)) {
        if (cmd.rfind("run ", 0) != 0) break;
        const uint64_t want = strtoull(cmd.c_str() + 4, nullptr, 10);
        const uint64_t cpu0 = thread_cpu_ns();
        const Clock::time_point start = Clock::now();
        uint64_t delivered = 0, refused = 0, j = 0;
        while (delivered < want) {
            // j also advances after a refused publish, so the next attempt goes to the next SDB.
            // With 8 SDBs, j = 9 picks index 1.
            const size_t k = j++ % uris.size();
            int32_t receivers = 0;
            sdb_pub_publish(pub_q, opcodes[k], uris[k].c_str(), data, sizeof data, &receivers);
            // Only updates that reached a receiver count towards the target. Otherwise the
            // subscriber would wait for updates that were never queued to it.
            if (receivers >= 1) {
                ++delivered;
                continue;
            }
            // The subscriber's queue is full (or nobody listens yet): let it catch up.
            ++refused;
            // With both children on one CPU, the subscriber can drain its queue only while the
            // publisher is off that CPU.
            sched_yield();
            const auto waited = Clock::now() - start;
            if ((delivered == 0 && waited > std::chrono::seconds(kNothingCrossesSec)) || waited > std::chrono::seconds(120))
                break;
        }
        const uint64_t cpu = thread_cpu_ns() - cpu0;
        // The second number is refused publishes here, where the subscriber reports stored tokens.
        say((delivered == 0 ? "none " : "done ") + std::to_string(delivered) + " " + std::to_string(refused) + " " +
            std::to_string(cpu));
    }
    mts_queue_close(pub_q);
    return 0;
}

// ---- the parent ----

// A writer child and a reader child on the same CPUs, started writer
// first. Both answer "run <n>" with "done <n> <x> <cpu ns>" (the reader's
// x: tokens stored; the writer's: sends refused).
struct Pair {
    Child pub, sub;
    bool ok() const { return pub.pid > 0 && sub.pid > 0; }
    void stop() {
        sub.stop();
        pub.stop();
    }
};

// Null when both started, else why not.
const char *start_pair(Pair *p, const char *pub_role, const char *sub_role, const std::vector<std::string> &args,
                       const std::vector<std::string> &env, const cpu_set_t &cpus) {
    std::string line;
    p->pub = spawn_ready(pub_role, args, cpus, env, 60000, &line);
    if (p->pub.pid <= 0) return "cross-process benchmark skipped: publisher process did not start";
    p->sub = spawn_ready(sub_role, args, cpus, env, 60000, &line);
    if (p->sub.pid <= 0) {
        p->pub.stop();
        return "cross-process benchmark skipped: subscriber process did not start";
    }
    return nullptr;
}

// What one side of the runs added up to.
struct Totals {
    uint64_t handled = 0, stored = 0, refused = 0, sub_cpu = 0, pub_cpu = 0;
    double seconds = 0;
};

// One run of `updates`, timed from the commands to the reader's report
// that it handled every update. Null when it went through, else why not.
const char *run_once(Pair &p, uint64_t updates, Totals *t, double *elapsed) {
    const Clock::time_point t0 = Clock::now();
    p.sub.send("run " + std::to_string(updates));
    p.pub.send("run " + std::to_string(updates));
    std::string sub_line, pub_line;
    const bool sub_ok = p.sub.receive(&sub_line, 180000);
    const Clock::time_point t1 = Clock::now();
    const bool pub_ok = p.pub.receive(&pub_line, 180000);
    if (!sub_ok || !pub_ok || sub_line.rfind("done ", 0) != 0 || pub_line.rfind("done ", 0) != 0)
        return sub_line.rfind("none", 0) == 0 || pub_line.rfind("none", 0) == 0
                   ? "cross-process benchmark skipped: PLATFORM_MTS=xproc is not available in this platform "
                     "build (no update crossed between processes within 3 s)"
                   : "cross-process run failed (a child stopped or timed out)";
    const std::vector<uint64_t> s = numbers(sub_line), w = numbers(pub_line);
    if (s.size() != 3 || w.size() != 3 || s[0] != updates) return "cross-process run: subscriber did not handle every update";
    *elapsed = std::chrono::duration<double>(t1 - t0).count();
    t->seconds += *elapsed;
    t->handled += s[0];
    t->stored += s[1];
    t->sub_cpu += s[2];
    t->refused += w[1];
    t->pub_cpu += w[2];
    return nullptr;
}

double per_second(const Totals &t) { return t.seconds > 0 ? static_cast<double>(t.handled) / t.seconds : 0; }
double per_update(uint64_t ns, const Totals &t) { return t.handled != 0 ? static_cast<double>(ns) / t.handled : 0; }

// The library's pair, and when `floor` is given the floor's pair in turns
// with it on the same CPUs: each iteration runs the library, then the
// floor, so a slow spell of the machine falls on both (the floor's figure
// alone moves with the machine; their share is what is judged). The
// iteration's time is the library's.
void run_pairs(benchmark::State &state, const std::vector<std::string> &args, const std::vector<std::string> &env,
               const std::vector<std::string> *floor_args, const std::vector<std::string> *floor_env,
               const cpu_set_t &cpus, const std::string &label) {
    const uint64_t per_iteration = static_cast<uint64_t>(state.range(2));
    Pair lib, floor;
    if (const char *why = start_pair(&lib, "pub", "sub", args, env, cpus)) {
        state.SkipWithError(why);
        return;
    }
    if (floor_args != nullptr) {
        if (const char *why = start_pair(&floor, "floorpub", "floorsub", *floor_args, *floor_env, cpus)) {
            lib.stop();
            state.SkipWithError(why);
            return;
        }
    }
    Totals l, f;
    std::vector<double> shares;
    const char *skip = nullptr;
    for (auto _ : state) {
        double lib_s = 0, floor_s = 0;
        // Which goes first alternates: neither always meets the caches the other left.
        const bool floor_first = floor_args != nullptr && shares.size() % 2 == 1;
        if (floor_first) skip = run_once(floor, per_iteration, &f, &floor_s);
        if (skip == nullptr) skip = run_once(lib, per_iteration, &l, &lib_s);
        if (skip == nullptr && floor_args != nullptr && !floor_first) skip = run_once(floor, per_iteration, &f, &floor_s);
        if (skip != nullptr) {
            state.SetIterationTime(1e-9);
            break;
        }
        state.SetIterationTime(lib_s);
        if (floor_args != nullptr && lib_s > 0) shares.push_back(floor_s / lib_s);
    }
    lib.stop();
    floor.stop();
    if (skip != nullptr) {
        state.SkipWithError(skip);
        return;
    }
    if (l.stored != l.handled) state.SkipWithError("a token was not stored for every update");
    state.counters["updates_per_second"] = per_second(l);
    state.counters["sub_cpu_ns_per_update"] = per_update(l.sub_cpu, l);
    state.counters["pub_cpu_ns_per_update"] = per_update(l.pub_cpu, l);
    state.counters["publishes_refused"] = static_cast<double>(l.refused);
    if (floor_args != nullptr) {
        if (f.stored != f.handled) state.SkipWithError("the floor did not store a token for every update");
        state.counters["floor_updates_per_second"] = per_second(f);
        state.counters["floor_sub_cpu_ns_per_update"] = per_update(f.sub_cpu, f);
        state.counters["floor_pub_cpu_ns_per_update"] = per_update(f.pub_cpu, f);
        // The median of the iterations' shares: each pairs a run of the library with the floor's next to it.
        std::sort(shares.begin(), shares.end());
        const size_t n = shares.size();
        state.counters["share_of_floor"] = n == 0 ? 0 : n % 2 == 1 ? shares[n / 2] : (shares[n / 2 - 1] + shares[n / 2]) / 2;
    }
    state.counters["records"] = static_cast<double>(state.range(0));
    state.counters["sdbs"] = static_cast<double>(state.range(1));
    state.counters["cpus"] = static_cast<double>(state.range(3));
    state.SetLabel(label);
    state.SetItemsProcessed(static_cast<int64_t>(l.handled));
}

bool suite_cpus(benchmark::State &state, int ncpus, cpu_set_t *cpus, std::string *which) {
    if (idlest_cpus(ncpus, cpus, which)) return true;
    state.SkipWithError(
        ("cross-process benchmark skipped: fewer than " + std::to_string(ncpus) + " CPUs to run on").c_str());
    return false;
}

std::string cpus_text(int ncpus, const std::string &which) {
    return std::to_string(ncpus) + (ncpus == 1 ? " CPU (" : " CPUs (") + which + ")";
}

// The library's run, at the transport's default queue depth; on 2 CPUs
// with its floor in turns: two processes doing only the irreducible work
// of an update over as many SDB keys (bench_xproc_floor.cpp).
void BM_Xproc_EndToEnd(benchmark::State &state) {
    const int ncpus = static_cast<int>(state.range(3));
    cpu_set_t cpus;
    std::string which;
    if (!suite_cpus(state, ncpus, &cpus, &which)) return;
    static int run = 0;
    const int n = run++;
    const ScratchRoot xroot(root() + "/xproc_" + std::to_string(n));
    const std::vector<std::string> env = child_environment(xroot.path(), "");
    const std::vector<std::string> args{std::to_string(state.range(0)), std::to_string(state.range(1))};
    std::string label = cpus_text(ncpus, which) + ", " + std::to_string(state.range(1)) +
                        " SDBs updated round robin, " + std::to_string(state.range(0)) + " filed";
    if (ncpus == 1) {
        run_pairs(state, args, env, nullptr, nullptr, cpus, label);
        return;
    }
    const ScratchRoot froot(root() + "/xfloor_" + std::to_string(n));
    const std::vector<std::string> floor_env = child_environment(froot.path(), "");
    const std::vector<std::string> floor_args{froot.path(), std::to_string(state.range(1))};
    run_pairs(state, args, env, &floor_args, &floor_env, cpus,
              label + "; in turns with the floor (one LMDB put per side, one copy each way, a futex wake only "
                      "when the reader sleeps) over as many SDB keys");
}

bool sizes(const std::vector<std::string> &args, size_t *records, size_t *sdbs) {
    if (args.size() != 2) return false;
    *records = strtoull(args[0].c_str(), nullptr, 10);
    *sdbs = strtoull(args[1].c_str(), nullptr, 10);
    // Text that is no number parses as 0 and is refused here, as is "4" records with "8" SDBs; the
    // child then exits with 2 without saying "ready".
    return *records != 0 && *sdbs != 0 && *sdbs <= *records;
}

}  // namespace

int xproc_sub_main(const std::vector<std::string> &args) {
    size_t records = 0, sdbs = 0;
    return sizes(args, &records, &sdbs) ? subscriber_main(records, sdbs) : 2;
}

int xproc_pub_main(const std::vector<std::string> &args) {
    size_t records = 0, sdbs = 0;
    return sizes(args, &records, &sdbs) ? publisher_main(records, sdbs) : 2;
}

BENCHMARK(BM_Xproc_EndToEnd)
    ->ArgNames({"records", "sdbs", "updates", "cpus"})
    ->Args({256, 8, 50000, 2})
    ->Args({10000, 1000, 50000, 2})
    ->Args({256, 8, 50000, 1})
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace suite
