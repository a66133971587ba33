/* SPDX-License-Identifier: Apache-2.0 */
// Child processes of the suite's cross-process benchmarks: this executable
// started again with "--xproc-child <role> <args...>", so the transport and
// the library load fresh with the child's settings (PLATFORM_MTS=xproc).
// The parent writes commands, one line each, to the child's fd 3; the
// child writes its reports, one line each, to fd 4.
#ifndef QORM_BENCH_CHILD_PROCESS_H
#define QORM_BENCH_CHILD_PROCESS_H

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace suite {

constexpr int kCmdFd = 3;     // child reads commands here
constexpr int kStatusFd = 4;  // child writes its reports here

// ---- in the child ----

// One line from fd (without its newline); false at end or error.
bool read_line(int fd, std::string *line);
// One report line to the parent.
void say(const std::string &line);
// CPU time of the calling thread, ns.
uint64_t thread_cpu_ns();

// ---- in the parent ----

struct Child {
    pid_t pid = -1;
    int cmd = -1;
    int status = -1;

    bool send(const std::string &line) const;
    // One report line within timeout_ms; false on timeout or end.
    bool receive(std::string *line, int timeout_ms) const;
    // "quit", then waits up to 5 s; a child still there is killed (it is ours).
    void stop();
};

// `role` with `args` under environment `env`, confined to `cpus`.
Child spawn_child(const char *role, const std::vector<std::string> &args, const cpu_set_t &cpus,
                  const std::vector<std::string> &env);
// The same, once the child has said "ready" within `timeout_ms`; a child
// that did not is stopped and its pid is -1. *said: its first line.
Child spawn_ready(const char *role, const std::vector<std::string> &args, const cpu_set_t &cpus,
                  const std::vector<std::string> &env, int timeout_ms, std::string *said);

// A directory of its own for one run's platform root, removed with
// everything below it at the end of the run.
class ScratchRoot {
public:
    explicit ScratchRoot(std::string path);
    ~ScratchRoot();
    ScratchRoot(const ScratchRoot &) = delete;
    ScratchRoot &operator=(const ScratchRoot &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// This process's environment without PLATFORM_*, then the cross-process
// transport under `xroot`, VDC 2, and `settings` (PLATFORM_SETTINGS).
std::vector<std::string> child_environment(const std::string &xroot, const std::string &settings);

// The `n` CPUs this process may run on that were idlest over the last
// 300 ms ("a,b" into *which); false when fewer are allowed.
bool idlest_cpus(int n, cpu_set_t *set, std::string *which);

// The numbers after a report line's first word.
std::vector<uint64_t> numbers(const std::string &line);

// Roles, each the main of its child.
int xproc_pub_main(const std::vector<std::string> &args);
int xproc_sub_main(const std::vector<std::string> &args);
int init_pub_main(const std::vector<std::string> &args);
int init_sub_main(const std::vector<std::string> &args);
int init_fresh_main(const std::vector<std::string> &args);
int queue_memory_main(const std::vector<std::string> &args);
int icount_main(const std::vector<std::string> &args);
int floor_pub_main(const std::vector<std::string> &args);
int floor_sub_main(const std::vector<std::string> &args);
int init_bare_open_main(const std::vector<std::string> &args);

}  // namespace suite

#endif
