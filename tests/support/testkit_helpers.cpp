// SPDX-License-Identifier: Apache-2.0
#include "support/testkit_helpers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>

#include "platform/pss_testkit.h"
#include "platform/testkit.h"
#include "qorm/qorm_log.h"

namespace qt {

TempRoot::TempRoot() {
    // A writable array, because mkdtemp replaces the X's in place and returns this same buffer;
    // path_ therefore takes a copy.
    char templ[] = "/tmp/qorm_root.XXXXXX";
    const char *made = mkdtemp(templ);
    EXPECT_NE(made, nullptr);
    path_ = made != nullptr ? made : "/tmp";
    EXPECT_EQ(pf_set_root(path_.c_str()), 0);
}

// Stores are closed before their files are removed. The error_code overload keeps a failed removal
// from throwing out of a destructor.
TempRoot::~TempRoot() {
    pf_pss_close_all();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Clearing comes last, so the records read afterwards start from this call.
void capture_debug() {
    pf_dbg_channel_enable(QORM_DBG_ERROR, 1);
    pf_dbg_channel_enable(QORM_DBG_DEBUG, 1);
    pf_records_clear();
}

// Copies the events out, so the result does not change with later records; a null text becomes an
// empty string.
std::vector<HistEvent> hist_events() {
    std::vector<HistEvent> out;
    for (size_t i = 0; i < pf_hist_count(); ++i) {
        const pf_hist_event_t *e = pf_hist_at(i);
        out.push_back({e->uuid, e->code, e->inst, e->length, e->text ? e->text : ""});
    }
    return out;
}

std::vector<DbgRecord> dbg_records() {
    std::vector<DbgRecord> out;
    for (size_t i = 0; i < pf_dbg_count(); ++i) {
        const pf_dbg_record_t *r = pf_dbg_at(i);
        out.push_back({r->channel, r->level, r->length, r->text ? r->text : ""});
    }
    return out;
}

std::vector<std::string> buginf_texts() {
    std::vector<std::string> out;
    for (size_t i = 0; i < pf_buginf_count(); ++i) out.emplace_back(pf_buginf_at(i));
    return out;
}

// Matches the level exactly and the needle as a plain substring, in recorded order; an empty
// needle selects every record of that level.
std::vector<std::string> dbg_matching(uint32_t level, const std::string &needle) {
    std::vector<std::string> out;
    for (const DbgRecord &r : dbg_records())
        if (r.level == level && r.text.find(needle) != std::string::npos) out.push_back(r.text);
    return out;
}

std::vector<std::string> hist_matching(uint32_t code, const std::string &needle) {
    std::vector<std::string> out;
    for (const HistEvent &e : hist_events())
        if (e.code == code && e.text.find(needle) != std::string::npos) out.push_back(e.text);
    return out;
}

// Takes the name from texts shaped like "open(22): reason", here "open". The first parenthesis
// must follow a name and hold only digits, then "): "; so "open(): x" and "open(-1): x" both give
// an empty string.
std::string named_operation(const std::string &text) {
    const size_t open = text.find('(');
    if (open == std::string::npos || open == 0) return "";
    size_t i = open + 1;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == open + 1 || text.compare(i, 3, "): ") != 0) return "";
    return text.substr(0, open);
}

int run_in_child(const std::function<void()> &body) {
    // Output still buffered at the fork would be copied into the child and printed twice.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        fflush(stdout);
        // Skips exit handlers and static destructors, which belong to the parent. The status is 0
        // whenever `body` returns, so a body reports failure by exiting or dying itself.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal is reported the way shells do it: SIGABRT, 6, gives 134.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Starts this same executable anew, so static constructors and load-time code run again under
// `env`, which a bare fork would not do. Returns -1 when the executable's path cannot be read, and
// 127 when exec fails.
int run_self(const std::vector<std::string> &env, const std::string &filter, const std::string &argv0) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return -1;
    // readlink does not terminate the string; the size passed to it left room for this byte.
    self[n] = '\0';
    const std::string filter_arg = "--gtest_filter=" + filter;
    const std::string name = argv0.empty() ? std::string(self) : argv0;
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("QT_CHILD", "1", 1);
        // putenv keeps the pointer it is given, so each entry gets a heap copy that is
        // deliberately not freed before exec.
        for (const std::string &kv : env) putenv(strdup(kv.c_str()));
        char *argv[] = {const_cast<char *>(name.c_str()), const_cast<char *>(filter_arg.c_str()), nullptr};
        execv(self, argv);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

bool in_child() {
    const char *v = getenv("QT_CHILD");
    return v != nullptr && v[0] == '1';
}

// GoogleTest allows one stdout capture at a time, so `body` must not start another.
std::string capture_stdout(const std::function<void()> &body) {
    testing::internal::CaptureStdout();
    body();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

std::string capture_stderr(const std::function<void()> &body) {
    testing::internal::CaptureStderr();
    body();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

}  // namespace qt
