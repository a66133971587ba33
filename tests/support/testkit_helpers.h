/* SPDX-License-Identifier: Apache-2.0 */
/*
 * C++ conveniences over the platform test kit for library tests.
 */
#ifndef QORM_TESTS_TESTKIT_HELPERS_H
#define QORM_TESTS_TESTKIT_HELPERS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qt {

struct HistEvent {
    uint32_t uuid;
    uint32_t code;
    uint32_t inst;
    uint32_t length;
    std::string text;
};

struct DbgRecord {
    uint32_t channel;
    uint32_t level;
    uint32_t length;
    std::string text;
};

// A fresh temporary platform root for the life of the object (removed after).
class TempRoot {
  public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Turn the debug channel on for both library levels and forget old records.
void capture_debug();

std::vector<HistEvent> hist_events();
std::vector<DbgRecord> dbg_records();
std::vector<std::string> buginf_texts();

// Texts of debug records of `level` that contain `needle`.
std::vector<std::string> dbg_matching(uint32_t level, const std::string &needle);
// Event-history texts with `code` that contain `needle`.
std::vector<std::string> hist_matching(uint32_t code, const std::string &needle);

// The operation a "%s(%d): " line names, when it has that prefix with a
// line number; "" otherwise.
std::string named_operation(const std::string &text);

// Run `body` in a forked child; the child's exit status (or 128 + signal).
int run_in_child(const std::function<void()> &body);

// Run this test executable again (fresh process, freshly loaded library)
// with extra environment entries, only the cases matching `filter`, and
// optionally another argv[0]. The child sees QT_CHILD=1. Returns its exit
// status (0 = its cases passed).
int run_self(const std::vector<std::string> &env, const std::string &filter, const std::string &argv0 = "");

// True inside a process started by run_self; cases meant only for the
// child skip themselves otherwise.
bool in_child();

// Everything written to stdout / stderr while `body` runs.
std::string capture_stdout(const std::function<void()> &body);
std::string capture_stderr(const std::function<void()> &body);

}  // namespace qt

#endif
