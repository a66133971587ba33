// Cross-process end to end: a publisher process publishing updates
// (sdb_pub_publish) and a TOKEN-mode subscriber process running the full
// per-message path on each (receive, qorm_sdb_process_msg,
// qorm_sdb_msg_payload_get, qorm_pre_mts_drop storing the token, drop),
// both confined to the same 2 CPUs, over the stand-in's cross-process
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
#include "suite.h"

extern char **environ;

namespace suite {
namespace {

constexpr uint16_t kVdc = 2;
constexpr uint32_t kPubSap = 300;
constexpr uint32_t kSubSap = 400;
constexpr uint32_t kFirstOpc = 500000;
constexpr uint32_t kQueryOpc = 77;
constexpr int kCmdFd = 3;     // child reads commands here
constexpr int kStatusFd = 4;  // child writes its reports here
constexpr int kNothingCrossesSec = 3;

using Clock = std::chrono::steady_clock;

uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// ---- children ----

bool read_line(int fd, std::string *line) {
    line->clear();
    char c;
    while (true) {
        const ssize_t n = read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return true;
            line->push_back(c);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
}

void say(const std::string &line) {
    const std::string text = line + "\n";
    ssize_t off = 0;
    while (off < static_cast<ssize_t>(text.size())) {
        const ssize_t n = write(kStatusFd, text.data() + off, text.size() - static_cast<size_t>(off));
        if (n <= 0) return;
        off += n;
    }
}

// The live SDBs: spread over the filed records, so the walk meets matches anywhere.
std::vector<size_t> live_indices(size_t records, size_t sdbs) {
    std::vector<size_t> out;
    for (size_t i = 0; i < sdbs; ++i) out.push_back(i * records / sdbs + (records / sdbs) / 2);
    return out;
}

std::string full_uri(size_t i) {
    char partial[64];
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
    FiledRecords filed(kVdc, "xproc_routes", records, kFirstOpc, kQueryOpc);
    if (!filed.ok() || sub_q == 0) {
        say("error setup");
        return 1;
    }
    for (size_t i : live_indices(records, sdbs)) qorm_sdb_subscriber_mts_opc_register(kVdc, sub_q, &sub_q, 1, filed.at(i));
    say("ready");
    std::string cmd;
    while (read_line(kCmdFd, &cmd)) {
        if (cmd.rfind("run ", 0) != 0) break;
        const uint64_t want = strtoull(cmd.c_str() + 4, nullptr, 10);
        const uint32_t stores_before = pf_calls("pss2_store");
        const uint64_t cpu0 = thread_cpu_ns();
        const Clock::time_point start = Clock::now();
        uint64_t done = 0;
        mts_msg_t msg = fresh_handle();
        while (done < want) {
            if (fu_mts_recv(sub_q, &msg, nullptr) != 0) {
                const auto waited = Clock::now() - start;
                if ((done == 0 && waited > std::chrono::seconds(kNothingCrossesSec)) || waited > std::chrono::seconds(120))
                    break;
                continue;
            }
            qorm_sdb_process_msg(sub_q, &msg);
            benchmark::DoNotOptimize(qorm_sdb_msg_payload_get(&msg));
            qorm_pre_mts_drop(sub_q, &msg);
            fu_mts_drop(sub_q, &msg);
            ++done;
        }
        const uint64_t cpu = thread_cpu_ns() - cpu0;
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
            const size_t k = j++ % uris.size();
            int32_t receivers = 0;
            sdb_pub_publish(pub_q, opcodes[k], uris[k].c_str(), data, sizeof data, &receivers);
            if (receivers >= 1) {
                ++delivered;
                continue;
            }
            // The subscriber's queue is full (or nobody listens yet): let it catch up.
            ++refused;
            sched_yield();
            const auto waited = Clock::now() - start;
            if ((delivered == 0 && waited > std::chrono::seconds(kNothingCrossesSec)) || waited > std::chrono::seconds(120))
                break;
        }
        const uint64_t cpu = thread_cpu_ns() - cpu0;
        say((delivered == 0 ? "none " : "done ") + std::to_string(delivered) + " " + std::to_string(refused) + " " +
            std::to_string(cpu));
    }
    mts_queue_close(pub_q);
    return 0;
}

// ---- the parent ----

struct Child {
    pid_t pid = -1;
    int cmd = -1;
    int status = -1;

    bool send(const std::string &line) const {
        const std::string text = line + "\n";
        return write(cmd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // One report line within timeout_ms; false on timeout or end.
    bool receive(std::string *line, int timeout_ms) const {
        line->clear();
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{status, POLLIN, 0};
            const int r = poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char c;
            const ssize_t n = read(status, &c, 1);
            if (n != 1) return false;
            if (c == '\n') return true;
            line->push_back(c);
        }
    }
    void stop() {
        if (pid <= 0) return;
        send("quit");
        close(cmd);
        close(status);
        // A child that does not leave within 5 s is ended; it is ours.
        for (int i = 0; i < 500; ++i) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
    }
};

// Idle time of each CPU so far (/proc/stat, clock ticks); empty when unreadable.
std::vector<uint64_t> idle_ticks() {
    std::vector<uint64_t> idle;
    FILE *f = fopen("/proc/stat", "r");
    if (f == nullptr) return idle;
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned cpu = 0;
        unsigned long long user, nice, sys, idl, iowait;
        if (sscanf(line, "cpu%u %llu %llu %llu %llu %llu", &cpu, &user, &nice, &sys, &idl, &iowait) != 6) continue;
        if (cpu >= idle.size()) idle.resize(cpu + 1, 0);
        idle[cpu] = idl + iowait;
    }
    fclose(f);
    return idle;
}

// The two CPUs this process may run on that were idlest over the last
// 300 ms: on a shared machine the run then competes least with others.
bool two_cpus(cpu_set_t *set, std::string *which) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return false;
    const std::vector<uint64_t> before = idle_ticks();
    usleep(300000);
    const std::vector<uint64_t> after = idle_ticks();
    std::vector<std::pair<uint64_t, int>> ranked;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &mine)) continue;
        const size_t i = static_cast<size_t>(c);
        const uint64_t idle = i < before.size() && i < after.size() ? after[i] - before[i] : 0;
        ranked.emplace_back(idle, c);
    }
    if (ranked.size() < 2) return false;
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    CPU_ZERO(set);
    for (int k = 0; k < 2; ++k) {
        CPU_SET(ranked[static_cast<size_t>(k)].second, set);
        *which += (k == 0 ? "" : ",") + std::to_string(ranked[static_cast<size_t>(k)].second);
    }
    return true;
}

std::vector<std::string> child_environment(const std::string &xroot) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "PLATFORM_", 9) != 0) env.emplace_back(*e);
    env.push_back("PLATFORM_MTS=xproc");
    env.push_back("PLATFORM_ROOT=" + xroot);
    env.push_back("PLATFORM_VDC=2");
    env.push_back("PLATFORM_SRV_TYPE=3");
    env.push_back("PLATFORM_SETTINGS=mts_queue_depth=65536");
    return env;
}

Child spawn(const char *role, size_t records, size_t sdbs, const cpu_set_t &cpus, const std::vector<std::string> &env) {
    Child c;
    int cmd[2], status[2];
    if (pipe(cmd) != 0) return c;
    if (pipe(status) != 0) {
        close(cmd[0]);
        close(cmd[1]);
        return c;
    }
    // Everything exec needs is built before the fork.
    const std::string exe = self_exe();
    const std::string r = std::to_string(records), s = std::to_string(sdbs);
    std::vector<char *> argv{const_cast<char *>(exe.c_str()), const_cast<char *>("--xproc-child"),
                             const_cast<char *>(role), const_cast<char *>(r.c_str()), const_cast<char *>(s.c_str()),
                             nullptr};
    std::vector<char *> envp;
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        sched_setaffinity(0, sizeof cpus, &cpus);
        dup2(cmd[0], kCmdFd);
        dup2(status[1], kStatusFd);
        for (int fd : {cmd[0], cmd[1], status[0], status[1]})
            if (fd != kCmdFd && fd != kStatusFd) close(fd);
        execve(exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(cmd[0]);
    close(status[1]);
    if (pid < 0) {
        close(cmd[1]);
        close(status[0]);
        return c;
    }
    c.pid = pid;
    c.cmd = cmd[1];
    c.status = status[0];
    return c;
}

std::vector<uint64_t> numbers(const std::string &line) {
    std::vector<uint64_t> out;
    const char *p = line.c_str();
    while (*p != '\0' && *p != ' ') ++p;
    while (*p == ' ') {
        char *end = nullptr;
        out.push_back(strtoull(p + 1, &end, 10));
        p = end;
    }
    return out;
}

void BM_Xproc_EndToEnd(benchmark::State &state) {
    const size_t records = static_cast<size_t>(state.range(0));
    const size_t sdbs = static_cast<size_t>(state.range(1));
    const uint64_t per_iteration = static_cast<uint64_t>(state.range(2));
    cpu_set_t cpus;
    std::string which;
    if (!two_cpus(&cpus, &which)) {
        state.SkipWithError("cross-process benchmark skipped: fewer than 2 CPUs to run on");
        return;
    }
    const std::string xroot = root() + "/xproc";
    mkdir(xroot.c_str(), 0755);
    const std::vector<std::string> env = child_environment(xroot);
    // The publisher first: its SDBs must be live before the subscriber's first update.
    Child pub = spawn("pub", records, sdbs, cpus, env);
    std::string line;
    if (pub.pid <= 0 || !pub.receive(&line, 20000) || line != "ready") {
        pub.stop();
        state.SkipWithError("cross-process benchmark skipped: publisher process did not start");
        return;
    }
    Child sub = spawn("sub", records, sdbs, cpus, env);
    if (sub.pid <= 0 || !sub.receive(&line, 20000) || line != "ready") {
        sub.stop();
        pub.stop();
        state.SkipWithError("cross-process benchmark skipped: subscriber process did not start");
        return;
    }
    uint64_t handled = 0, stored = 0, refused = 0, sub_cpu = 0, pub_cpu = 0;
    double seconds = 0;
    const char *skip = nullptr;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        sub.send("run " + std::to_string(per_iteration));
        pub.send("run " + std::to_string(per_iteration));
        std::string sub_line, pub_line;
        const bool sub_ok = sub.receive(&sub_line, 180000);
        const Clock::time_point t1 = Clock::now();
        const bool pub_ok = pub.receive(&pub_line, 180000);
        if (!sub_ok || !pub_ok || sub_line.rfind("done ", 0) != 0 || pub_line.rfind("done ", 0) != 0) {
            skip = sub_line.rfind("none", 0) == 0 || pub_line.rfind("none", 0) == 0
                       ? "cross-process benchmark skipped: PLATFORM_MTS=xproc is not available in this platform "
                         "build (no update crossed between processes within 3 s)"
                       : "cross-process run failed (a child stopped or timed out)";
            state.SetIterationTime(1e-9);
            break;
        }
        const std::vector<uint64_t> s = numbers(sub_line), p = numbers(pub_line);
        if (s.size() != 3 || p.size() != 3 || s[0] != per_iteration) {
            skip = "cross-process run: subscriber did not handle every update";
            state.SetIterationTime(1e-9);
            break;
        }
        const double elapsed = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        handled += s[0];
        stored += s[1];
        sub_cpu += s[2];
        refused += p[1];
        pub_cpu += p[2];
    }
    sub.stop();
    pub.stop();
    if (skip != nullptr) {
        state.SkipWithError(skip);
        return;
    }
    if (stored != handled) state.SkipWithError("a token was not stored for every update");
    state.counters["updates_per_second"] = seconds > 0 ? static_cast<double>(handled) / seconds : 0;
    state.counters["sub_cpu_ns_per_update"] = handled != 0 ? static_cast<double>(sub_cpu) / handled : 0;
    state.counters["pub_cpu_ns_per_update"] = handled != 0 ? static_cast<double>(pub_cpu) / handled : 0;
    state.counters["publishes_refused"] = static_cast<double>(refused);
    state.counters["records"] = static_cast<double>(records);
    state.SetLabel("2 CPUs (" + which + "), " + std::to_string(sdbs) + " SDBs updated round robin");
    state.SetItemsProcessed(static_cast<int64_t>(handled));
}

}  // namespace

int xproc_child_main(int argc, char **argv) {
    if (argc < 5 || strcmp(argv[1], "--xproc-child") != 0) return -1;
    const size_t records = strtoull(argv[3], nullptr, 10);
    const size_t sdbs = strtoull(argv[4], nullptr, 10);
    if (records == 0 || sdbs == 0 || sdbs > records) return 2;
    signal(SIGPIPE, SIG_IGN);
    if (strcmp(argv[2], "sub") == 0) return subscriber_main(records, sdbs);
    if (strcmp(argv[2], "pub") == 0) return publisher_main(records, sdbs);
    return 2;
}

BENCHMARK(BM_Xproc_EndToEnd)
    ->ArgNames({"records", "sdbs", "updates"})
    ->Args({256, 8, 50000})
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace suite
