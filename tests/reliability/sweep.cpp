// SPDX-License-Identifier: Apache-2.0
#include "reliability/sweep.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/adb.h"
#include "platform/pss_codes.h"
#include "platform/pss_testkit.h"
#include "platform/sdb.h"
#include "platform/testkit.h"
#include "platform/tlvu.h"
#include "qorm/qorm.h"
#include "reliability/state_checks.h"
#include "support/test_tracker.h"
#include "support/testkit_helpers.h"

// LeakSanitizer's check, present only in sanitizer builds.
extern "C" int __lsan_do_recoverable_leak_check(void) __attribute__((weak));

namespace rel {
namespace {

// Answers that make each platform call fail. Calls that only answer a
// question (VDC numbers, supervisor state, opcode of a message, debug
// filters, ...) have no failure and are not scripted. Which calls a flow
// makes comes from the platform's list of call sites: a call it reaches
// that is in neither table fails the sweep.
constexpr PlatformFailure kFailures[] = {
    {"adb_find", ADB_ERR_NOMEM},
    {"adb_insert", ADB_ERR_NOMEM},
    {"adb_remove", ADB_ERR_NOT_FOUND},
    {"adb_fwd_itr_get_first", ADB_ERR_NOMEM},
    {"adb_fwd_itr_get_next", ADB_ERR_NOMEM},
    {"fu_create_sdbs", 0x4F000001u},
    {"fu_mts_send_notify", 0xFFFFFFFFu},  // -1: nothing sent
    {"fu_mts_send_response", ENOMEM},
    {"fu_mts_recv", ETIMEDOUT},
    {"fu_mts_drop", ENOENT},
    {"mts_options_set", 0xFFFFFFFFu},  // -1
    {"mts_options_get", 0xFFFFu},      // -1: no options
    {"mts_saddr_get", 1},
    {"mts_payload_get", 0},
    {"mts_payload_size", 0},
    {"mts_get_vdc_q", 0xFFFFFFFFu},
    {"sdb_open", SDB_ERR_STORAGE},
    {"sdb_close", SDB_ERR_NOT_OPEN},
    {"sdb_read", SDB_ERR_STORAGE},
    {"sdb_dispatch", SDB_ERR_INVALID},
    {"sdb_get_context", SDB_ERR_BAD_AREA},
    {"sdb_get_context_buf", SDB_ERR_BAD_AREA},
    {"sdb_get_context_buf_n", SDB_ERR_BAD_AREA},
    {"sdb_refresh_context", SDB_ERR_STORAGE},
    {"sdb_refresh_context_buf", SDB_ERR_STORAGE},
    {"sdb_refresh_context_buf_n", SDB_ERR_STORAGE},
    {"sdb_get_context_len", SDB_ERR_STORAGE},
    {"sdb_get_context_len_for_destroyed_sdb", 0},
    {"sdb_set_context", SDB_ERR_STORAGE},
    {"pss2_open", PSS_ERR_FAILURE},
    {"pss2_close", PSS_ERR_BAD_HANDLE},
    {"pss2_store", PSS_ERR_NOMEM},
    {"pss2_fetch", PSS_ERR_BAD_FILE},
    {"pss2_delete", PSS_ERR_FAILURE},
    {"pss2_destroy", PSS_ERR_FAILURE},
    {"pss2_snapshot", PSS_ERR_NOMEM},
    {"pss2_get_params", PSS_ERR_BAD_HANDLE},
    {"tlvu_table_convert_tlv_to_struct", TLVU_ERR_NOMEM},
    {"tlvu_table_convert_struct_to_tlv", TLVU_ERR_NOMEM},
    {"tlvu_table_size", TLVU_SIZE_INVALID},
    {"tlvu_table_get_struct_size_from_tlv", TLVU_ERR_NOMEM},
    {"sysmgr_file_prefix_get", 0},      // ""
    {"sysmgr_running_cfg_uri_get", 0},  // ""
    {"sysmgr_uri_complete", 0},         // ""
    {"sysmgr_set_vdc_ctxt", 1},
    {"sysmgr_reset_vdc_ctxt", 1},
    {"sysmgr_heartbeat", 1},
    {"sdwrap_his_log_event_for_uuid_inst", 1},
    {"sdwrap_hist_event", 1},
    {"sdwrap_hist_init_for_uuid_multiinst", 1},
    {"sdwrap_hist_init_for_uuid_inst", 1},
    {"syserr2str", 0},                 // ""
    {"mts_opc_name_get", 0},           // ""
    {"get_integer_from_platform_inf", 0xFFFFFFFFu},
};

// Calls whose failure meets a known library fault: not swept until it is
// mended, each with the test that reproduces it.
constexpr struct {
    const char *call;
    const char *fault;
} kKnownFaults[] = {
    {nullptr, nullptr},  // none known now
};

bool answers_only_call(const std::string &call);

const char *known_fault(const std::string &call) {
    for (const auto &k : kKnownFaults)
        if (k.call != nullptr && call == k.call) return k.fault;
    return nullptr;
}

// Calls that only answer a question: never failed, only counted.
constexpr const char *kAnswersOnly[] = {
    "sysmgr_vdc_get", "sysmgr_vdc_srv_type_get", "sysmgr_supstate_get", "sysmgr_is_stateless_restart",
    "sysmgr_is_heartbeat_disabled", "get_max_allowed_vdc", "mts_get_q_vdc", "mts_opc_get", "mts_is_reject",
    "mts_sync_event_get", "mts_rr_token_get", "mts_errno_get", "mts_node_for_vdc", "fu_is_sdb_created_by_pblr",
    "sdwrap_hist_event_subtype_check", "sdwrap_chk_int", "buginf", "tlvu_error_print", "tlvu_strerror",
    "sdwrap_hist_print_event_header", "mts_queue_pending", "adb_count",
};

bool answers_only_call(const std::string &call) {
    for (const char *name : kAnswersOnly)
        if (call == name) return true;
    return false;
}

// Bounds the loop over failure points: far above what any flow reaches.
constexpr uint32_t kPointLimit = 5000;

std::string hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof(text), "0x%x", v);
    return text;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first "Malloc Failure in <function>@..." debug line: the allocation the injection refused.
std::string failed_allocation_site() {
    for (const std::string &text : qt::dbg_matching(QORM_DBG_ERROR, "Malloc Failure in ")) {
        const size_t at = text.find("Malloc Failure in ") + 18;
        return text.substr(at, text.find('@', at) - at);
    }
    return "";
}

// Calls whose result the library never reads (debug and event records, the
// heartbeat, texts that are only printed): failing one of them fails them
// all alike, so their series is the single run in which every call fails.
bool result_never_read(const std::string &call) {
    for (const char *sink : {"sdwrap_hist_event", "sdwrap_his_log_event_for_uuid_inst", "sysmgr_heartbeat",
                             "syserr2str", "mts_opc_name_get"})
        if (call == sink) return true;
    return false;
}

struct PointOutcome {
    int status = 0;
    bool hit = false;
    std::string report;
    std::string output;  // what the run printed, kept when it failed
};

// Failures the current test has recorded so far (parts inherited by a fork included).
int failed_parts() {
    const testing::TestResult *result = testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed();
    return n;
}

// The child's side of one point: set up, inject, run, check, tear down.
// Writes its report (reached or not, results, calls made) to `report`.
void child_point(const Flow &flow, Injection inj, const std::string &report_path) {
    flow.setup();
    if (testing::Test::HasFatalFailure()) return;
    qt::capture_debug();

    const uint32_t failed_before = test_tracker::stats().failed;
    switch (inj.kind) {
        case Inject::allocation:
            test_tracker::fail_nth(inj.nth, inj.persistent);
            break;
        case Inject::platform:
            pf_calls_reset();
            EXPECT_EQ(pf_script(inj.call.c_str(), inj.nth, inj.persistent ? 0 : 1, inj.answer), 0u) << inj.call;
            break;
        case Inject::record_calls:
            pf_calls_reset();
            break;
        case Inject::none:
            break;
    }
    const Results results = flow.run();
    test_tracker::fail_nth(0, false);
    std::map<std::string, uint32_t> calls;
    if (inj.kind == Inject::platform) inj.hit = pf_faults_fired(inj.call.c_str()) != 0;
    if (inj.kind == Inject::allocation) {
        inj.hit = test_tracker::stats().failed > failed_before;
        if (inj.hit) inj.failed_in = failed_allocation_site();
    }
    if (inj.kind == Inject::record_calls) {
        // Every call site of the platform, counted: not every call writes a call-log line.
        for (size_t i = 0; i < pf_call_site_count(); ++i) {
            const char *name = pf_call_site_at(i);
            if (pf_calls(name) != 0) calls[name] = pf_calls(name);
        }
    }
    pf_script_clear(nullptr);

    std::ofstream report(report_path);
    report << "hit=" << (inj.hit ? 1 : 0) << "\n";
    report << "failed_in=" << (inj.kind == Inject::platform ? inj.call : inj.failed_in) << "\n";
    report << "results=";
    for (size_t i = 0; i < results.size(); ++i) report << (i != 0 ? "," : "") << hex(results[i]);
    report << "\n";
    for (const auto &[name, count] : calls) report << "call " << name << " " << count << "\n";
    report.close();

    const Faults faults = state_faults();
    EXPECT_TRUE(faults.empty()) << "state after the operation:" << join(faults);
    flow.verify(results, inj);

    flow.teardown();
    teardown_library_state();
    const Faults leaks = leak_faults_after_teardown();
    EXPECT_TRUE(leaks.empty()) << "after teardown:" << join(leaks);
}

// One failure point in a forked child: the parent never runs a flow, so the
// child starts from the library's state at load, as a fresh process does.
// Its platform root is its own.
PointOutcome run_point(const Flow &flow, const Injection &inj) {
    char templ[] = "/tmp/qorm_sweep.XXXXXX";
    const char *root = mkdtemp(templ);
    EXPECT_NE(root, nullptr);
    if (root == nullptr) return PointOutcome{-1, false, "", "no temporary directory"};
    const std::string report = std::string(root) + "/report";
    const std::string log = report + ".out";
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(120);  // a hang becomes a failed run, not a stuck sweep
        // The run's own output goes to a file the parent shows only when the run fails.
        const int fd = open(log.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        pf_set_root(root);
        const int before = failed_parts();
        child_point(flow, inj, report);
        int status = failed_parts() != before ? 1 : 0;
        if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) status = 2;
        fflush(stdout);
        fflush(stderr);
        _exit(status);
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    PointOutcome out;
    out.status = WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
    out.report = read_file(report);
    if (out.status != 0) out.output = read_file(log);
    out.hit = out.report.find("hit=1\n") != std::string::npos;
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return out;
}

std::string field(const std::string &report, const std::string &key) {
    const size_t at = report.find(key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 1;
    return report.substr(from, report.find('\n', from) - from);
}

const char *status_text(int status) {
    switch (status) {
        case 1: return "broke an expectation";
        case 2: return "leaked";
        default: return "crashed";
    }
}

// Runs the points of one failure series until one completes without
// reaching its failure. Returns the number of points that reached it.
uint32_t sweep_series(const Flow &flow, const std::string &label, Injection inj, uint32_t last = kPointLimit) {
    const char *mode = inj.persistent ? "persistent" : "once";
    uint32_t n = 1;
    uint32_t crashes_in_a_row = 0;
    for (; n <= last; ++n) {
        inj.nth = n;
        const PointOutcome point = run_point(flow, inj);
        EXPECT_EQ(point.status, 0) << label << " (" << mode << ") failure point " << n << ": the run "
                                   << status_text(point.status) << "; its report:\n"
                                   << point.report << "its output:\n"
                                   << point.output;
        if (point.status != 0 && point.report.empty()) {
            // A crash before the report says nothing about whether the point
            // was reached: go on, unless every run crashes (a broken fixture).
            if (++crashes_in_a_row == 3) break;
            continue;
        }
        crashes_in_a_row = 0;
        if (!point.hit) break;
        std::cout << "[" << mode << "] " << label << " #" << n << ": " << field(point.report, "failed_in")
                  << " -> " << field(point.report, "results") << "\n";
    }
    EXPECT_LE(n, kPointLimit) << label << ": the operation never completed without reaching its failure point";
    return n - 1;
}

const Flow &flow_or_die(const char *name) {
    const Flow *flow = find_flow(name);
    if (flow == nullptr) {
        ADD_FAILURE() << "no flow " << name;
        abort();
    }
    return *flow;
}

}  // namespace

bool Injection::failed_in_any(std::initializer_list<const char *> functions) const {
    for (const char *f : functions)
        if (failed_in == f) return true;
    return false;
}

const PlatformFailure *platform_failure(const std::string &call) {
    for (const PlatformFailure &f : kFailures)
        if (call == f.call) return &f;
    return nullptr;
}

void allocation_sweep(const char *name) {
    const Flow &flow = flow_or_die(name);
    Injection inj;
    inj.kind = Inject::allocation;
    inj.persistent = false;
    const uint32_t once = sweep_series(flow, name, inj);
    inj.persistent = true;
    const uint32_t persistent = sweep_series(flow, name, inj);
    std::cout << "allocation sweep of " << name << ": " << once << " failure points failed once, " << persistent
              << " failed from then on\n";
    testing::Test::RecordProperty("points_once", static_cast<int>(once));
    testing::Test::RecordProperty("points_persistent", static_cast<int>(persistent));
}

void platform_sweep(const char *name, std::initializer_list<const char *> prefixes) {
    const Flow &flow = flow_or_die(name);
    // Which calls the operation makes, and how often, when nothing fails.
    Injection record;
    record.kind = Inject::record_calls;
    const PointOutcome recorded = run_point(flow, record);
    ASSERT_EQ(recorded.status, 0) << "the operation fails without any injected failure:\n"
                                  << recorded.report << recorded.output;
    std::map<std::string, uint32_t> calls;
    std::istringstream lines(recorded.report);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("call ", 0) != 0) continue;
        std::istringstream words(line.substr(5));
        std::string call;
        uint32_t count = 0;
        words >> call >> count;
        calls[call] = count;
    }
    ASSERT_FALSE(calls.empty()) << "no platform call recorded";
    uint32_t total = 0;
    std::string answers_only;
    for (const auto &[call, count] : calls) {
        // The flows' own publisher peer (the stand-in's sdb_pub_* calls) is
        // part of the test world, not of the library.
        if (call.rfind("sdb_pub_", 0) == 0) continue;
        const PlatformFailure *failure = platform_failure(call);
        if (failure == nullptr) {
            // Every call the operation reaches is swept or known to only answer.
            EXPECT_TRUE(answers_only_call(call)) << name << " reaches " << call
                                                 << ", which has no failure answer and is not listed as answering only";
            answers_only += " " + call;
            continue;
        }
        bool chosen = prefixes.size() == 0;
        for (const char *prefix : prefixes) chosen = chosen || call.rfind(prefix, 0) == 0;
        // QT_SWEEP_ONLY=<call> narrows a sweep to one call while looking into it.
        const char *only = getenv("QT_SWEEP_ONLY");
        if (!chosen || (only != nullptr && call != only)) continue;
        if (const char *fault = known_fault(call)) {
            std::cout << "platform sweep of " << name << ": " << call << " not swept, known fault: " << fault << "\n";
            continue;
        }
        Injection inj;
        inj.kind = Inject::platform;
        inj.call = call;
        inj.answer = failure->answer;
        const std::string label = std::string(name) + "/" + call;
        const uint32_t last = result_never_read(call) ? 1 : kPointLimit;
        inj.persistent = false;
        const uint32_t once = sweep_series(flow, label, inj, last);
        inj.persistent = true;
        const uint32_t persistent = sweep_series(flow, label, inj, last);
        std::cout << "platform sweep of " << name << ": " << call << " made " << count << " times, " << once
                  << " points once, " << persistent << " from then on\n";
        total += once + persistent;
    }
    std::cout << "platform sweep of " << name << ": " << total << " failure points; answers only, not failed:"
              << answers_only << "\n";
    testing::Test::RecordProperty("points", static_cast<int>(total));
}

}  // namespace rel
