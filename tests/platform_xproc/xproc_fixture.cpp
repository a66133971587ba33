// SPDX-License-Identifier: Apache-2.0
// Forked children and the test process's platform root.
#include "xproc_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/pss_testkit.h"

namespace xt {

namespace {

// Built by the first use_xproc() call and destroyed when the process exits. A fork copies the
// object with `owner` still naming the test process, which is how the destructor tells the two
// apart.
struct Root {
    std::string path;
    pid_t owner = getpid();
    Root() {
        setenv("PLATFORM_MTS", "xproc", 1);
        setenv("PLATFORM_MTS_BROKER_IDLE_MS", "300", 1);  // brokers of finished tests leave soon
        char templ[] = "/tmp/qorm_xproc_test.XXXXXX";
        if (mkdtemp(templ) != nullptr) path = templ;
        pf_set_root(path.c_str());
    }
    ~Root() {
        if (path.empty() || getpid() != owner) return;  // children leave it to the test
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::string &use_xproc() {
    static Root root;
    return root.path;
}

Child::Child(const Body &body) {
    // A line to a child that has already ended is lost, not fatal: say() sees the failed write.
    signal(SIGPIPE, SIG_IGN);
    // `down` carries lines from the test to the child, `up` the other way. If either pipe fails,
    // `pid_` stays -1 and wait() returns -1 at once.
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return;
    // Output still buffered at the fork would exist in both processes and be printed twice.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        close(down[1]);
        close(up[0]);
        in_ = down[0];
        out_ = up[1];
        // Stays 100 when the body throws, which tells an exception from the 1 of a failed XCHECK.
        int code = 100;
        try {
            code = body(*this);
        } catch (...) {
        }
        fflush(nullptr);
        _exit(code);  // never back into the test runner
    }
    // If the test kept its own copy of `up[1]`, hear() could not see end of file when the child
    // ends.
    close(down[0]);
    close(up[1]);
    in_ = up[0];
    out_ = down[1];
}

Child::~Child() {
    if (pid_ > 0 && status_ < 0) kill_now();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
}

void Child::say(const std::string &line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(out_, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// One read may bring several lines or part of one. What follows the first newline waits in
// `buffer_` for the next call, so a line already buffered is returned even with no time left.
std::string Child::hear(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        struct pollfd p {
            in_, POLLIN, 0
        };
        // A timeout and an interrupted poll both go round again, where the time left decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t n = read(in_, chunk, sizeof chunk);
        if (n <= 0) return "";
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

// The result is kept in `status_`, so later calls don't wait again. An exit with 3 gives 3, a
// death by SIGKILL 128 + 9 = 137. A call that times out returns -1, but the next one returns 137.
int Child::wait(int timeout_ms) {
    if (status_ >= 0 || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill_now();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Does nothing once the child is reaped, since its pid may by then belong to another process.
void Child::kill_now() {
    if (pid_ <= 0 || status_ >= 0) return;
    kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = 128 + SIGKILL;
}

// `f` runs at least once, even with `ms` 0, and is tried again after each sleep before the
// deadline is looked at.
bool eventually(const std::function<bool()> &f, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace xt
