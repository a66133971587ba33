/* SPDX-License-Identifier: Apache-2.0 */
// Failure sweeps in the manner of SQLite's malloc tests: one operation of
// the library (a flow) is run again and again, each time in a fresh
// process, with one injected failure moved one step further each run
// (the 1st, 2nd, 3rd ... allocation, or the 1st, 2nd ... call of one
// platform service), once or from then on, until the operation completes
// without reaching the failure point. Every run must end without a crash,
// with the library's state consistent and accounted for, with the result
// the library documents for that failure, and with nothing left after
// teardown.
#ifndef QORM_TESTS_RELIABILITY_SWEEP_H
#define QORM_TESTS_RELIABILITY_SWEEP_H

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace rel {

enum class Inject { none, allocation, platform, record_calls };

// The failure injected into one run, and what became of it.
struct Injection {
    Inject kind = Inject::none;
    bool persistent = false;
    uint32_t nth = 0;        // allocation (or call of `call`) counted from the start of the operation, 1 = first
    std::string call;        // platform call that fails
    uint64_t answer = 0;     // what it answers instead
    bool hit = false;        // the operation reached the failure point
    std::string failed_in;   // allocation: the library function whose allocation failed first
    bool failed_in_any(std::initializer_list<const char *> functions) const;
};

using Results = std::vector<uint32_t>;

// One operation of the library with its fixture. setup and teardown are not
// swept; run is. verify checks the results and state the library documents
// for the injected failure (gtest expectations).
struct Flow {
    const char *name;
    std::function<void()> setup;
    std::function<Results()> run;
    std::function<void(const Results &, const Injection &)> verify;
    std::function<void()> teardown;
};

const Flow *find_flow(const std::string &name);

// A platform call that can fail, and the answer that makes it fail.
struct PlatformFailure {
    const char *call;
    uint64_t answer;
};
const PlatformFailure *platform_failure(const std::string &call);

// The body of a sweep case. Each failure point runs in a child forked from
// the test process, which never runs a flow itself: the child starts from
// the library's state at load, as a fresh process does.
void allocation_sweep(const char *flow);
// Only the calls whose names start with one of `prefixes` (all when none):
// a long sweep is split into cases that run side by side.
void platform_sweep(const char *flow, std::initializer_list<const char *> prefixes = {});

}  // namespace rel

#endif
