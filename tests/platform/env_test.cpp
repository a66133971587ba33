// First answers from the environment, each case in a fresh process.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Runs the probe with exactly `env` as its environment; its standard
// output and error, in order.
std::string run_probe(const std::vector<std::string> &env) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char *> envp;
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    char path[] = PF_ENV_PROBE;
    char *argv[] = {path, nullptr};
    pid_t pid;
    const int rc = posix_spawn(&pid, path, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (rc != 0) return "spawn failed";
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "[probe failed]";
    return out;
}

const std::string kDefaults = "vdc=1 srv=2 sup=1 stateless=0 hb=0 max=8 set=0 prefix=qorm_svc\n";

TEST(Environment, DefaultsWithoutVariables) { EXPECT_EQ(run_probe({}), kDefaults); }

TEST(Environment, VariablesGiveTheFirstAnswers) {
    EXPECT_EQ(run_probe({"PLATFORM_VDC=5", "PLATFORM_SRV_TYPE=1", "PLATFORM_SUPSTATE=2",
                         "PLATFORM_STATELESS_RESTART=1", "PLATFORM_HEARTBEAT_DISABLED=1", "PLATFORM_MAX_VDC=0xFFFF",
                         "PLATFORM_SETTINGS=k=3;probe:k=4", "PLATFORM_FILE_PREFIX=volatile:/tmp/p"}),
              "vdc=5 srv=1 sup=2 stateless=1 hb=1 max=65535 set=4 prefix=volatile:/tmp/p\n");
}

TEST(Environment, UnusableNumbersKeepTheDefaults) {
    EXPECT_EQ(run_probe({"PLATFORM_VDC=70000", "PLATFORM_SRV_TYPE=two", "PLATFORM_SUPSTATE=", "PLATFORM_MAX_VDC=65536",
                         "PLATFORM_STATELESS_RESTART=-1", "PLATFORM_SETTINGS=k"}),
              kDefaults);
}

TEST(Environment, BuginfWritesToStandardErrorOnlyWhenAsked) {
    struct Case {
        const char *value;
        bool written;
    };
    for (const Case c : {Case{"1", true}, Case{"0", false}, Case{"yes", false}, Case{nullptr, false}}) {
        std::vector<std::string> env;
        if (c.value != nullptr) env.push_back(std::string("PLATFORM_DEBUG_STDERR=") + c.value);
        EXPECT_EQ(run_probe(env), kDefaults + (c.written ? "buginf 7\n" : "")) << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
