// SPDX-License-Identifier: Apache-2.0
// First answers from the environment, each case in a fresh process.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs the probe with exactly `env` as its environment; its standard
// output and error, in order.
std::string run_probe(const std::vector<std::string> &env, const std::string &probe = PF_ENV_PROBE,
                      const char *arg = nullptr, const char *argv0 = nullptr) {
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
    std::string path = probe;
    std::string name = argv0 != nullptr ? argv0 : probe;
    std::string argument = arg != nullptr ? arg : "";
    char *argv[] = {name.data(), arg != nullptr ? argument.data() : nullptr, nullptr};
    pid_t pid;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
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

// Without PLATFORM_FILE_PREFIX a service's files are named after its program.
std::string defaults(const std::string &prefix) {
    return "vdc=1 srv=2 sup=1 stateless=0 hb=0 max=8 set=0 prefix=" + prefix + "\n";
}
const std::string kDefaults = defaults("platform_env_probe");

TEST(Environment, DefaultsWithoutVariables) { EXPECT_EQ(run_probe({}), kDefaults); }

// The default file prefix is the program name as argv[0] gives it, made a
// plain file name: two services of different names never share a store.
TEST(Environment, DefaultFilePrefixIsTheProgramsNameMadePlain) {
    struct Case {
        std::string argv0;
        std::string prefix;
    };
    const Case cases[] = {
        {"/opt/bin/svc_a", "svc_a"},
        {"svc-b2", "svc-b2"},
        {"my svc.v2", "my_svc_v2"},
        {"../..", "__"},
        {"x/", "qorm_svc"},  // no name after the last '/'
        {"", "qorm_svc"},
        {"\xc3\xa9t\xc3\xa9", "__t__"},
        {std::string(100, 'n'), std::string(64, 'n')},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run_probe({}, PF_ENV_PROBE, nullptr, c.argv0.c_str()), defaults(c.prefix)) << c.argv0;
}

TEST(Environment, VariablesGiveTheFirstAnswers) {
    // The probe asks for k as process "probe", so probe:k=4 wins over the plain k=3. 0xFFFF is
    // read as hexadecimal and gives 65535.
    EXPECT_EQ(run_probe({"PLATFORM_VDC=5", "PLATFORM_SRV_TYPE=1", "PLATFORM_SUPSTATE=2",
                         "PLATFORM_STATELESS_RESTART=1", "PLATFORM_HEARTBEAT_DISABLED=1", "PLATFORM_MAX_VDC=0xFFFF",
                         "PLATFORM_SETTINGS=k=3;probe:k=4", "PLATFORM_FILE_PREFIX=volatile:/tmp/p"}),
              "vdc=5 srv=1 sup=2 stateless=1 hb=1 max=65535 set=4 prefix=volatile:/tmp/p\n");
}

TEST(Environment, UnusableNumbersKeepTheDefaults) {
    // 65536 is one past the 65535 accepted above. The others are too large, not a number, empty,
    // negative, or a setting without a value.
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

// A set-user-ID (or otherwise privileged) process must not let whoever
// starts it choose its root, settings or transport: every variable is
// ignored there, the defaults of the user it runs as apply.
TEST(Environment, APrivilegedProcessTakesNoVariableFromItsCaller) {
    if (geteuid() != 0) GTEST_SKIP() << "making a set-user-ID probe of another user needs root";
    constexpr uid_t kOtherUser = 65534;
    char dir[] = "/tmp/env_probe.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chmod(dir, 0755), 0);
    const std::string copy = std::string(dir) + "/probe";
    {
        std::ifstream in(PF_ENV_PROBE, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(chown(copy.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
    const std::vector<std::string> env = {"PLATFORM_VDC=5", "PLATFORM_SRV_TYPE=1", "PLATFORM_SUPSTATE=2",
                                          "PLATFORM_STATELESS_RESTART=1", "PLATFORM_HEARTBEAT_DISABLED=1",
                                          "PLATFORM_MAX_VDC=0xFFFF", "PLATFORM_SETTINGS=k=3;probe:k=4",
                                          "PLATFORM_FILE_PREFIX=p", "PLATFORM_DEBUG_STDERR=1",
                                          "PLATFORM_ROOT=/tmp/chosen_by_caller", "XDG_RUNTIME_DIR=/tmp/caller_run"};
    // Unprivileged, the same program reads every one of them.
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    EXPECT_EQ(run_probe(env, copy, "root"),
              "vdc=5 srv=1 sup=2 stateless=1 hb=1 max=65535 set=4 prefix=p\nroot=/tmp/chosen_by_caller\nbuginf 7\n");
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    EXPECT_EQ(run_probe(env, copy, "root"),
              defaults("probe") + "root=/tmp/qorm_platform_root." + std::to_string(kOtherUser) + "\n");
    unlink(copy.c_str());
    rmdir(dir);
}

}  // namespace
