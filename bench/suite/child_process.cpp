// SPDX-License-Identifier: Apache-2.0
// Starting, talking to and stopping the cross-process benchmarks' children.
#include "child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "suite.h"

// Runs copies of this executable as child processes and trades one-line messages with them over
// two pipes. In the parent, spawn_ready goes through spawn_child and waits for the first report;
// the caller then pairs send with receive, unpacks reports with numbers, and must finish with
// stop, which also reaps the child. In the child, xproc_child_main hands over to the role's main,
// which takes commands with read_line and answers with say. idlest_cpus and child_environment
// supply the CPU set and environment a spawn is given.
extern char **environ;

namespace suite {

using Clock = std::chrono::steady_clock;

uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Seconds are widened before the multiplication, so it runs in 64 bits: 2 s and 500 ns give
    // 2000000500.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Reads one byte at a time so that a following command stays in the pipe for the next call. Text
// cut off by end of file returns false, though *line holds it.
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
        // A short write goes round again from off; an error ends the report silently, as this pipe
        // is the only way to tell the parent.
        if (n <= 0) return;
        off += n;
    }
}

bool Child::send(const std::string &line) const {
    const std::string text = line + "\n";
    // One write, no retry: a partial write counts as failure. With SIGPIPE ignored in main, a dead
    // child gives false here instead of ending the parent.
    return write(cmd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool Child::receive(std::string *line, int timeout_ms) const {
    line->clear();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // Recomputed for each byte, so timeout_ms bounds the whole line, not the gap between
        // bytes. A timeout of 0 fails even when data is waiting.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{status, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char c;
        const ssize_t n = read(status, &c, 1);
        // A child that has exited makes poll return at once and read give 0, so its end is noticed
        // without waiting for the deadline.
        if (n != 1) return false;
        if (c == '\n') return true;
        line->push_back(c);
    }
}

void Child::stop() {
    // pid is -1 after a failed spawn or an earlier stop, so the descriptors below are not closed
    // twice.
    if (pid <= 0) return;
    send("quit");
    close(cmd);
    close(status);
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

namespace {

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
        // Waiting for I/O counts as idle, since the CPU is free to run something else then.
        idle[cpu] = idl + iowait;
    }
    fclose(f);
    return idle;
}

}  // namespace

// Ranks the allowed CPUs by how far their idle counters advance between two samples. Gains of 12,
// 5, 30 and 12 on CPUs 0 to 3 rank as 2, 0, 3, 1; with n = 2 the result is "0,2", the stable sort
// settling the tie for the lower number.
bool idlest_cpus(int n, cpu_set_t *set, std::string *which) {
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
        // A CPU absent from either sample gets 0 and so ranks behind those seen idle.
        const uint64_t idle = i < before.size() && i < after.size() ? after[i] - before[i] : 0;
        ranked.emplace_back(idle, c);
    }
    if (static_cast<int>(ranked.size()) < n) return false;
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<int> chosen;
    for (int k = 0; k < n; ++k) chosen.push_back(ranked[static_cast<size_t>(k)].second);
    std::sort(chosen.begin(), chosen.end());  // the same text whatever their order of idleness
    CPU_ZERO(set);
    which->clear();
    for (int c : chosen) {
        CPU_SET(c, set);
        if (!which->empty()) which->push_back(',');
        which->append(std::to_string(c));
    }
    return true;
}

std::vector<std::string> child_environment(const std::string &xroot, const std::string &settings) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "PLATFORM_", 9) != 0) env.emplace_back(*e);
    env.push_back("PLATFORM_MTS=xproc");
    env.push_back("PLATFORM_ROOT=" + xroot);
    env.push_back("PLATFORM_VDC=2");
    env.push_back("PLATFORM_SRV_TYPE=3");
    if (!settings.empty()) env.push_back("PLATFORM_SETTINGS=" + settings);
    return env;
}

Child spawn_child(const char *role, const std::vector<std::string> &args, const cpu_set_t &cpus,
                  const std::vector<std::string> &env) {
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
    std::vector<char *> argv{const_cast<char *>(exe.c_str()), const_cast<char *>("--xproc-child"),
                             const_cast<char *>(role)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Affinity survives exec, so threads the new program starts inherit the confinement too.
        sched_setaffinity(0, sizeof cpus, &cpus);
        dup2(cmd[0], kCmdFd);
        dup2(status[1], kStatusFd);
        // The pipes may already occupy 3 and 4. With cmd = {3, 4} and status = {5, 6}, the first
        // dup2 changes nothing, the second replaces 4 with the status end, and only 5 and 6 are
        // closed here.
        for (int fd : {cmd[0], cmd[1], status[0], status[1]})
            if (fd != kCmdFd && fd != kStatusFd) close(fd);
        execve(exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(cmd[0]);
    // While the parent held this write end, receive could not see end of file when the child dies.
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

// "done 5 0 123" gives {5, 0, 123}. A word that is no number adds 0 and ends the scan, so "error
// setup" gives {0}.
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

int xproc_child_main(int argc, char **argv) {
    // -1 tells main to go on as the benchmark itself; an unknown role returns 2 instead, which
    // main passes on as the exit status.
    if (argc < 3 || strcmp(argv[1], "--xproc-child") != 0) return -1;
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 3, argv + argc);
    const std::string role = argv[2];
    if (role == "pub") return xproc_pub_main(args);
    if (role == "sub") return xproc_sub_main(args);
    if (role == "initpub") return init_pub_main(args);
    if (role == "initsub") return init_sub_main(args);
    if (role == "initfresh") return init_fresh_main(args);
    if (role == "queues") return queue_memory_main(args);
    if (role == "icount") return icount_main(args);
    if (role == "floorpub") return floor_pub_main(args);
    if (role == "floorsub") return floor_sub_main(args);
    if (role == "bareopen") return init_bare_open_main(args);
    return 2;
}

Child spawn_ready(const char *role, const std::vector<std::string> &args, const cpu_set_t &cpus,
                  const std::vector<std::string> &env, int timeout_ms, std::string *said) {
    Child c = spawn_child(role, args, cpus, env);
    said->clear();
    if (c.pid > 0 && c.receive(said, timeout_ms) && *said == "ready") return c;
    // Also reached when the spawn itself failed; stop then returns at once.
    c.stop();
    c.pid = -1;
    return c;
}

// The parent directory must exist, as mkdir makes one level. A directory already there is used as
// it is, and removed with its contents by the destructor.
ScratchRoot::ScratchRoot(std::string path) : path_(std::move(path)) { mkdir(path_.c_str(), 0755); }

ScratchRoot::~ScratchRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace suite
