// SPDX-License-Identifier: Apache-2.0
// Subscriber initialisation of a TOKEN VDC with N SDBs, every token
// answered by a publisher PROCESS over the cross-process transport
// (PLATFORM_MTS=xproc): the publisher child files and creates the SDBs
// and answers each token query with the library's responder, as a
// service does; the subscriber child files the same SDBs and, on each
// "init", forgets every SDB (closed, no context, its stored token removed)
// and times qorm_sdb_subscriber_init until every SDB is opened with its
// token. Both children on the same 2 CPUs.
//
// A fresh subscriber process (BM_SubscriberInit_FreshProcess) is a
// restart: a new child for each initialisation, every token read from the
// tokens store a first child filled, so it also pays opening every SDB's
// file, which the re-initialisations inside one process never do.
#include <benchmark/benchmark.h>

#include <lmdb.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/sdb.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "qorm/qorm_publisher.h"
#include "qorm/qorm_subscriber.h"
#include "qorm/qorm_vdc.h"
#include "suite.h"
#include "support/test_world.h"

namespace suite {
namespace {

constexpr uint16_t kVdc = 2;
constexpr uint32_t kSubSap = 500;
constexpr uint32_t kPubSap = 600;
constexpr uint32_t kQueryOpc = 3100;
constexpr uint32_t kCrDelOpc = 2100;
constexpr uint32_t kFirstOpc = 600000;

using Clock = std::chrono::steady_clock;

// The SDBs both children file: partial URIs and their update opcodes.
struct Descs {
    std::vector<std::string> uris;
    std::vector<uint32_t> opcodes;
    std::vector<qorm_sdb_desc_t> descs;

    explicit Descs(size_t n) : uris(n), opcodes(n), descs(n) {
        for (size_t i = 0; i < n; ++i) {
            char uri[64];
            snprintf(uri, sizeof uri, "proc_init_routes_%05zu", i);
            uris[i] = uri;
            opcodes[i] = kFirstOpc + static_cast<uint32_t>(i);
            descs[i] = qorm_sdb_desc_t{};
            descs[i].uri = uris[i].data();
            descs[i].num_up_opc = 1;
            descs[i].up_opc = &opcodes[i];
            descs[i].cr_del_opc = kCrDelOpc;
            descs[i].vdc_id = 0;  // this VDC
            descs[i].query_opc = kQueryOpc;
        }
    }
};

size_t count_arg(const std::vector<std::string> &args) {
    return args.size() == 1 ? strtoull(args[0].c_str(), nullptr, 10) : 0;
}

}  // namespace

// ---- the publisher process ----

int init_pub_main(const std::vector<std::string> &args) {
    const size_t n = count_arg(args);
    if (n == 0) return 2;
    pf_set_srv_type(3);
    pf_set_vdc(kVdc);
    uint32_t q = mts_queue_open(kPubSap, kVdc, 0);
    if (q == 0) {
        say("error queue");
        return 1;
    }
    fu_sdb_set_publisher(1);
    Descs d(n);
    qorm_sdb_pblr_init_arg_t pblr{static_cast<uint32_t>(n), QORM_PBLR_REG_OPC, q, 0, d.descs.data()};
    if (qorm_sdb_publisher_lib_init(&pblr) != 0) {
        say("error publisher init");
        return 1;
    }
    for (size_t i = 0; i < n; ++i) {
        const std::string full = qorm_sdb_get_name(kVdc, d.uris[i].c_str());
        if (sdb_pub_create(full.c_str()) != 0 || sdb_pub_write(full.c_str(), "k", 1, "v", 1) != 0) {
            say("error sdb " + full);
            return 1;
        }
    }
    // The library answers the token queries; its handlers run once the
    // publisher's own (LATEST) subscriber side is initialised.
    if (qorm_register_token_query_opc(q, kQueryOpc) != 0) {
        say("error query opcode");
        return 1;
    }
    char suffix[] = "bench_pub";
    qorm_sdb_sbcr_init_arg_t sbcr = qt::subscriber_arg(QORM_SBCR_READ_LATEST, suffix, 0, &q, 1, q);
    if (qorm_sdb_subscriber_init(&sbcr) != 0) {
        say("error subscriber init");
        return 1;
    }
    // From here on only the serving thread calls the library.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0};
    std::thread serve([&] {
        mts_msg_t msg = fresh_handle();
        while (!stop.load(std::memory_order_relaxed)) {
            if (fu_mts_recv(q, &msg, nullptr) != 0) continue;
            const bool query = mts_opc_get(&msg) == kQueryOpc;
            qorm_sdb_process_msg(q, &msg);
            qorm_pre_mts_drop(q, &msg);
            fu_mts_drop(q, &msg);
            if (query) answered.fetch_add(1, std::memory_order_relaxed);
        }
    });
    say("ready");
    std::string cmd;
    while (read_line(kCmdFd, &cmd) && cmd == "count") say("count " + std::to_string(answered.load()));
    stop = true;
    serve.join();
    qorm_sdb_global_cleanup(kVdc);  // what initialisation keeps for the VDC
    mts_queue_close(q);
    return 0;
}

// ---- the subscriber process ----

// A subscriber's side of either role: its queues and the SDBs it files.
struct SubscriberSide {
    uint32_t sdbq = 0;
    uint32_t other_q = 0;
    Descs d;
    std::vector<qorm_sdb_info_t *> records;
    char suffix[10] = "bench_sub";

    explicit SubscriberSide(size_t n) : d(n) {
        pf_set_srv_type(3);
        pf_set_vdc(kVdc);
        sdbq = mts_queue_open(kSubSap, kVdc, 0);
        other_q = mts_queue_open(kSubSap, kVdc, 0);
        qorm_sdb_pblr_init_arg_t files{static_cast<uint32_t>(n), 0, 0, 0, d.descs.data()};
        if (sdbq == 0 || other_q == 0 || qorm_sdb_publisher_lib_init(&files) != 0) return;
        for (size_t i = 0; i < n; ++i) {
            qorm_sdb_info_t *r = nullptr;
            qorm_sdb_sharedb_find(qorm_sdb_sharedb, qorm_sdb_get_name(kVdc, d.uris[i].c_str()), &r);
            if (r != nullptr) records.push_back(r);
        }
    }

    ~SubscriberSide() {
        mts_queue_close(sdbq);
        mts_queue_close(other_q);
    }

    // One timed initialisation, told to the parent: "done <ns> <rc> <opened>".
    void timed_init() {
        qorm_sdb_sbcr_init_arg_t a = qt::subscriber_arg(QORM_SBCR_READ_TOKENS, suffix, 77, &other_q, 1, sdbq);
        a.vdc_id = kVdc;
        const Clock::time_point t0 = Clock::now();
        const uint32_t rc = qorm_sdb_subscriber_init(&a);
        const Clock::time_point t1 = Clock::now();
        size_t opened = 0;
        for (const qorm_sdb_info_t *r : records)
            if ((r->db_flags & QORM_SDB_FLAG_OPENED) != 0 && r->context != nullptr) ++opened;
        say("done " + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) + " " +
            std::to_string(rc) + " " + std::to_string(opened));
    }
};

int init_sub_main(const std::vector<std::string> &args) {
    const size_t n = count_arg(args);
    if (n == 0) return 2;
    SubscriberSide sub(n);
    if (sub.records.size() != n) {
        say("error setup");
        return 1;
    }
    say("ready");
    std::string cmd;
    while (read_line(kCmdFd, &cmd) && cmd == "init") {
        // Every SDB closed, its stored token removed and its context gone:
        // the initialisation asks the publisher for each.
        for (qorm_sdb_info_t *r : sub.records) {
            if ((r->db_flags & QORM_SDB_FLAG_OPENED) != 0) qorm_sdb_sharedb_close(r->sdb_uri, r);
            if (r->context != nullptr) mtrack_free(r->context);
            r->context = nullptr;
            r->context_len = 0;
            r->db_flags &= ~(QORM_SDB_FLAG_OPENED | QORM_SDB_FLAG_TOKEN_QUERIED);
        }
        qorm_global_info[kVdc].is_subscriber_init_done = 0;
        sub.timed_init();
    }
    qorm_sdb_global_cleanup(kVdc);
    return 0;
}

// ---- a fresh subscriber process: one initialisation, then its SDBs closed ----

// Arguments: the SDB count, and optionally a file prefix of its own (its
// tokens store is then a new one, empty at the start: every token is
// asked of the publisher).
int init_fresh_main(const std::vector<std::string> &args) {
    const size_t n = args.empty() ? 0 : strtoull(args[0].c_str(), nullptr, 10);
    if (n == 0 || args.size() > 2) return 2;
    if (args.size() == 2) pf_set_file_prefix(args[1].c_str());
    SubscriberSide sub(n);
    if (sub.records.size() != n) {
        say("error setup");
        return 1;
    }
    say("ready");
    std::string cmd;
    if (!read_line(kCmdFd, &cmd) || cmd != "init") return 0;
    sub.timed_init();
    while (read_line(kCmdFd, &cmd) && cmd != "quit") {
    }
    // Closed in the stand-in only: the tokens store keeps every token for the next process.
    for (qorm_sdb_info_t *r : sub.records)
        if ((r->db_flags & QORM_SDB_FLAG_OPENED) != 0) sdb_close(r->sdb_uri);
    return 0;
}

// ---- the floor of a fresh initialisation: a bare open of the same files ----

// Every SDB file (*.mdb) below the platform root opened with LMDB and read once
// (a read transaction begun and ended), in a new process, nothing else:
// what no subscriber process can skip. Argument: the platform root.
int init_bare_open_main(const std::vector<std::string> &args) {
    if (args.size() != 1) return 2;
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(args[0] + "/sdb", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        if (it->is_regular_file(ec) && path.size() > 4 && path.compare(path.size() - 4, 4, ".mdb") == 0)
            files.push_back(path);
    }
    say("ready");
    std::string cmd;
    if (!read_line(kCmdFd, &cmd) || cmd != "init") return 0;
    std::vector<MDB_env *> envs;
    size_t opened = 0;
    const Clock::time_point t0 = Clock::now();
    for (const std::string &f : files) {
        MDB_env *env = nullptr;
        if (mdb_env_create(&env) != 0) break;
        mdb_env_set_maxdbs(env, 8);
        MDB_txn *txn = nullptr;
        if (mdb_env_open(env, f.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0600) == 0 &&
            mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0) {
            mdb_txn_abort(txn);
            ++opened;
        }
        envs.push_back(env);
    }
    const Clock::time_point t1 = Clock::now();
    say("done " + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) + " 0 " +
        std::to_string(opened));
    while (read_line(kCmdFd, &cmd) && cmd != "quit") {
    }
    for (MDB_env *env : envs) mdb_env_close(env);
    return 0;
}

// ---- the parent ----

namespace {

// A subscriber's "done <ns> <rc> <opened>": true, with its time, when it
// succeeded and opened all `n` SDBs with their tokens.
bool init_done(const std::string &line, size_t n, double *seconds) {
    const std::vector<uint64_t> v = numbers(line);
    if (line.rfind("done ", 0) != 0 || v.size() != 3 || v[1] != 0 || v[2] != n) return false;
    *seconds = static_cast<double>(v[0]) / 1e9;
    return true;
}

bool query_count(const Child &pub, uint64_t *count) {
    std::string line;
    if (!pub.send("count") || !pub.receive(&line, 20000) || line.rfind("count ", 0) != 0) return false;
    *count = strtoull(line.c_str() + 6, nullptr, 10);
    return true;
}

// What both cross-process initialisations start from: the two idlest CPUs,
// a fresh platform root (no SDB, store or broker of an earlier run) and a
// publisher process answering token queries for `n` SDBs. When any of it
// fails the benchmark is skipped and ok() is false.
class InitSetting {
public:
    InitSetting(benchmark::State &state, const std::string &root_name, size_t n) {
        if (!idlest_cpus(2, &cpus, &which)) {
            state.SkipWithError("cross-process benchmark skipped: fewer than 2 CPUs to run on");
            return;
        }
        static int run = 0;
        xroot.emplace(root() + "/" + root_name + "_" + std::to_string(run++));
        // A short receive slice, so the publisher's server leaves soon after "quit".
        env = child_environment(xroot->path(), "mts_recv_timeout_ms=100");
        std::string line;
        pub = spawn_ready("initpub", {std::to_string(n)}, cpus, env, 60000, &line);
        if (pub.pid <= 0) state.SkipWithError(("publisher process did not start: " + line).c_str());
    }
    ~InitSetting() { pub.stop(); }
    InitSetting(const InitSetting &) = delete;
    InitSetting &operator=(const InitSetting &) = delete;

    bool ok() const { return pub.pid > 0; }

    cpu_set_t cpus{};
    std::string which;
    std::optional<ScratchRoot> xroot;
    std::vector<std::string> env;
    Child pub;
};

void BM_SubscriberInit_FromPublisherProcess(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    InitSetting setting(state, "init_process", n);
    if (!setting.ok()) return;
    const cpu_set_t &cpus = setting.cpus;
    const std::vector<std::string> &env = setting.env;
    Child &pub = setting.pub;
    const std::vector<std::string> args{std::to_string(n)};
    std::string line;
    Child sub = spawn_ready("initsub", args, cpus, env, 60000, &line);
    if (sub.pid <= 0) {
        state.SkipWithError(("subscriber process did not start: " + line).c_str());
        return;
    }
    const char *skip = nullptr;
    // An untimed first round: the tokens store is created, the transport's slots set up.
    auto one_init = [&](double *seconds) {
        std::string done;
        if (!sub.send("init") || !sub.receive(&done, 120000)) {
            skip = "subscriber process stopped or timed out";
            return false;
        }
        if (!init_done(done, n, seconds)) {
            skip = "an initialisation failed or left an SDB without its token";
            return false;
        }
        return true;
    };
    double first = 0;
    uint64_t before = 0, after = 0;
    if (!one_init(&first) || !query_count(pub, &before)) {
        if (skip == nullptr) skip = "publisher process does not report its queries";
        state.SkipWithError(skip);
        sub.stop();
        return;
    }
    for (auto _ : state) {
        double seconds = 0;
        if (!one_init(&seconds)) {
            state.SetIterationTime(1e-9);
            break;
        }
        state.SetIterationTime(seconds);
    }
    if (skip == nullptr && !query_count(pub, &after)) skip = "publisher process does not report its queries";
    sub.stop();
    pub.stop();
    if (skip != nullptr) {
        state.SkipWithError(skip);
        return;
    }
    state.counters["queries_per_init"] =
        static_cast<double>(after - before) / static_cast<double>(state.iterations());
    state.counters["sdbs"] = static_cast<double>(n);
    state.SetLabel("every token answered by a publisher process (xproc), 2 CPUs (" + setting.which + ")");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One fresh subscriber process's initialisation; false with *skip set when it failed.
bool fresh_init(size_t n, const cpu_set_t &cpus, const std::vector<std::string> &env, double *seconds,
                const char **skip, const char *role = "initfresh", std::vector<std::string> args = {}) {
    std::string line;
    if (args.empty()) args = {std::to_string(n)};
    Child sub = spawn_ready(role, args, cpus, env, 60000, &line);
    if (sub.pid <= 0) {
        *skip = "fresh subscriber process did not start";
        return false;
    }
    if (!sub.send("init") || !sub.receive(&line, 120000)) {
        sub.stop();
        *skip = "fresh subscriber process stopped or timed out";
        return false;
    }
    sub.stop();
    if (!init_done(line, n, seconds)) {
        *skip = "a fresh initialisation failed or left an SDB without its token";
        return false;
    }
    return true;
}

void BM_SubscriberInit_FreshProcess(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    InitSetting setting(state, "init_fresh", n);
    if (!setting.ok()) return;
    const cpu_set_t &cpus = setting.cpus;
    const std::vector<std::string> &env = setting.env;
    Child &pub = setting.pub;
    // An untimed first process asks the publisher for every token and stores them.
    const char *skip = nullptr;
    double first = 0;
    uint64_t before = 0, after = 0;
    if (!fresh_init(n, cpus, env, &first, &skip) || !query_count(pub, &before)) {
        state.SkipWithError(skip != nullptr ? skip : "publisher process does not report its queries");
        return;
    }
    for (auto _ : state) {
        double seconds = 0;
        if (!fresh_init(n, cpus, env, &seconds, &skip)) {
            state.SetIterationTime(1e-9);
            break;
        }
        state.SetIterationTime(seconds);
    }
    if (skip == nullptr && !query_count(pub, &after)) skip = "publisher process does not report its queries";
    pub.stop();
    if (skip != nullptr) {
        state.SkipWithError(skip);
        return;
    }
    state.counters["queries_per_init"] =
        static_cast<double>(after - before) / static_cast<double>(state.iterations());
    state.counters["sdbs"] = static_cast<double>(n);
    state.SetLabel("a new subscriber process each time, every token from the tokens store (xproc), 2 CPUs (" +
                   setting.which + ")");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A fresh subscriber process with an empty tokens store of its own each
// time: every token asked of the publisher process.
void BM_SubscriberInit_FreshProcessQueried(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    InitSetting setting(state, "init_fresh_q", n);
    if (!setting.ok()) return;
    const char *skip = nullptr;
    uint64_t before = 0, after = 0;
    if (!query_count(setting.pub, &before)) {
        state.SkipWithError("publisher process does not report its queries");
        return;
    }
    int store = 0;
    for (auto _ : state) {
        double seconds = 0;
        if (!fresh_init(n, setting.cpus, setting.env, &seconds, &skip, "initfresh",
                        {std::to_string(n), "bq" + std::to_string(store++)})) {
            state.SetIterationTime(1e-9);
            break;
        }
        state.SetIterationTime(seconds);
    }
    if (skip == nullptr && !query_count(setting.pub, &after)) skip = "publisher process does not report its queries";
    if (skip != nullptr) {
        state.SkipWithError(skip);
        return;
    }
    state.counters["queries_per_init"] =
        static_cast<double>(after - before) / static_cast<double>(state.iterations());
    state.counters["sdbs"] = static_cast<double>(n);
    state.SetLabel("a new subscriber process each time with an empty tokens store, every token from a publisher "
                   "process (xproc), 2 CPUs (" + setting.which + ")");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The fresh initialisation's floor: a new process opening the same SDB
// files with LMDB, nothing else.
void BM_SubscriberInit_FreshBareOpen(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    InitSetting setting(state, "init_bare", n);
    if (!setting.ok()) return;
    const char *skip = nullptr;
    double first = 0;
    // A first subscriber process makes every SDB's file as a restart finds it.
    if (!fresh_init(n, setting.cpus, setting.env, &first, &skip)) {
        state.SkipWithError(skip);
        return;
    }
    for (auto _ : state) {
        double seconds = 0;
        if (!fresh_init(n, setting.cpus, setting.env, &seconds, &skip, "bareopen", {setting.xroot->path()})) {
            state.SetIterationTime(1e-9);
            break;
        }
        state.SetIterationTime(seconds);
    }
    if (skip != nullptr) {
        state.SkipWithError(skip);
        return;
    }
    state.counters["sdbs"] = static_cast<double>(n);
    state.SetLabel("floor: a new process opening the same SDB files with LMDB (a read transaction each), 2 CPUs (" +
                   setting.which + ")");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_SubscriberInit_FreshProcessQueried)
    ->ArgName("sdbs")
    ->Arg(1000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_SubscriberInit_FreshBareOpen)
    ->ArgName("sdbs")
    ->Arg(1000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_SubscriberInit_FreshProcess)
    ->ArgName("sdbs")
    ->Arg(1000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_SubscriberInit_FromPublisherProcess)
    ->ArgName("sdbs")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace suite
