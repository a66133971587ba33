// SPDX-License-Identifier: Apache-2.0
// What a service developer gets without the test kit: the transport that
// reaches other processes by default, a note when a delivery reaches
// nobody, and debug output turned on from the environment. Every case
// starts the probe service as separate processes with an environment of
// its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Proc {
    pid_t pid = -1;
    int out = -1;  // the probe's standard output
    int err = -1;  // and its standard error
};

Proc start(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    Proc p;
    int o[2], e[2];
    if (pipe(o) != 0 || pipe(e) != 0) return p;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    posix_spawn_file_actions_addclose(&fa, o[0]);
    posix_spawn_file_actions_addclose(&fa, e[0]);
    std::vector<std::string> full{PF_PROBE};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (const std::string &a : full) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &v : env) envp.push_back(const_cast<char *>(v.c_str()));
    // The sanitizers' settings of this run, if any, go on to the probe.
    // A service that stops to resume later never frees its VDC record
    // (the examples' suppressions say so).
    std::vector<std::string> keep{std::string("LSAN_OPTIONS=suppressions=") + PF_LSAN_SUPP};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *v = getenv(name)) keep.push_back(std::string(name) + "=" + v);
    for (const std::string &v : keep) envp.push_back(const_cast<char *>(v.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&p.pid, PF_PROBE, &fa, nullptr, argv.data(), envp.data()) != 0) p.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(o[1]);
    close(e[1]);
    p.out = o[0];
    p.err = e[0];
    return p;
}

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

// One line of the probe's standard output.
std::string read_line(int fd) {
    std::string s;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') s += c;
    return s;
}

struct Result {
    std::string out, err;
    int status = -1;
};

Result finish(Proc &p) {
    Result r;
    r.out = read_all(p.out);
    r.err = read_all(p.err);
    int st = 0;
    if (waitpid(p.pid, &st, 0) == p.pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

Result run(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    Proc p = start(args, env);
    return finish(p);
}

class Device : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/qorm_env_test.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // A device's environment: its root and the built broker, nothing about the transport.
    std::vector<std::string> env(std::vector<std::string> more = {}) const {
        std::vector<std::string> e{"PLATFORM_ROOT=" + root_, "PLATFORM_MTS_BROKER=" PF_BROKER,
                                   "PLATFORM_MTS_BROKER_IDLE_MS=300",
                                   "PLATFORM_SETTINGS=mts_recv_timeout_ms=100"};
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    std::string root_;
};

TEST_F(Device, TwoProcessesOnTheDefaultTransportReachEachOther) {
    Proc listener = start({"listen", "4242"}, env());
    ASSERT_EQ(read_line(listener.out), "listening");
    const Result sent = run({"send", "4242"}, env());
    EXPECT_EQ(sent.out, "receivers 1\n");
    const Result got = finish(listener);
    EXPECT_EQ(got.out, "got 4242\n");
    EXPECT_EQ(got.status, 0);
}

TEST_F(Device, FirstDeliveryToNobodySaysWhy) {
    struct Case {
        const char *what;
        std::vector<std::string> listener_env;  // empty: no listener
        std::vector<std::string> sender_env;
        std::vector<std::string> note;          // pieces of the note on standard error; empty: no text at all
    };
    const std::string root_text = "cross-process transport under platform root " + root_;
    const Case cases[] = {
        {"nobody listens", {}, {"PLATFORM_DEBUG=platform"},
         {"platform: mts: the first notification that reached no receiver: opcode 4242", "(VDC 1)", root_text}},
        {"the listener is in-process", {"PLATFORM_MTS=inproc"}, {"PLATFORM_DEBUG=all"},
         {"reached no receiver", root_text, "PLATFORM_MTS=inproc are not reachable"}},
        {"the sender is in-process", {"PLATFORM_MTS=xproc"}, {"PLATFORM_MTS=inproc", "PLATFORM_DEBUG=platform"},
         {"reached no receiver", "in-process transport (PLATFORM_MTS=inproc): only this process's queues"}},
        {"debug output off", {}, {}, {}},
        {"other levels only", {}, {"PLATFORM_DEBUG=error,debug"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Proc listener;
        if (!c.listener_env.empty()) {
            listener = start({"listen", "4242"}, env(c.listener_env));
            ASSERT_EQ(read_line(listener.out), "listening");
        }
        const Result sent = run({"send", "4242"}, env(c.sender_env));
        EXPECT_EQ(sent.out, "receivers 0\n");
        if (c.note.empty()) {
            EXPECT_EQ(sent.err.find("platform: "), std::string::npos) << sent.err;
        }
        for (const std::string &piece : c.note) EXPECT_NE(sent.err.find(piece), std::string::npos) << sent.err;
        if (listener.pid > 0) {
            kill(listener.pid, SIGKILL);
            finish(listener);
        }
    }
}

TEST_F(Device, DebugLevelsFromTheEnvironment) {
    struct Case {
        const char *value;  // null: unset
        const char *levels; // error debug platform
        bool on_stderr;
    };
    const Case cases[] = {
        {nullptr, "0 0 0", false},        {"all", "1 1 1", true},        {"error", "1 0 0", true},
        {"101,platform", "0 1 1", true},  {"100, bogus", "1 0 0", true}, {"bogus", "0 0 0", false},
        {"", "0 0 0", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        std::vector<std::string> more{"PLATFORM_MTS=inproc"};
        if (c.value != nullptr) more.push_back(std::string("PLATFORM_DEBUG=") + c.value);
        const Result r = run({"levels"}, env(more));
        EXPECT_EQ(r.out, std::string(c.levels) + "\n");
        // With a level on, the library's own lines may come first.
        if (c.on_stderr)
            EXPECT_NE(r.err.find("probe text\n"), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
    // The texts can be kept off the standard error.
    const Result quiet = run({"levels"}, env({"PLATFORM_MTS=inproc", "PLATFORM_DEBUG=all", "PLATFORM_DEBUG_STDERR=0"}));
    EXPECT_EQ(quiet.out, "1 1 1\n");
    EXPECT_EQ(quiet.err, "");
}

TEST_F(Device, LibraryDebugLinesReachStandardError) {
    const Result debug = run({"subscribe"}, env({"PLATFORM_MTS=inproc", "PLATFORM_DEBUG=debug"}));
    EXPECT_EQ(debug.out, "result 0\n");
    EXPECT_NE(debug.err.find("sbcr-init"), std::string::npos) << debug.err;
    const Result errors_only = run({"subscribe"}, env({"PLATFORM_MTS=inproc", "PLATFORM_DEBUG=error"}));
    EXPECT_EQ(errors_only.out, "result 0\n");
    EXPECT_EQ(errors_only.err.find("sbcr-init"), std::string::npos) << errors_only.err;
}

}  // namespace
