// SPDX-License-Identifier: Apache-2.0
// Scripted answers and call counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/adb.h"
#include "platform/mts.h"
#include "platform/sdwrap.h"
#include "platform/sysmgr.h"
#include "platform/syserr.h"
#include "platform/testkit.h"
#include "platform/vdcmgr.h"

namespace {

// Checks the scripting side of the test kit: pf_script makes chosen calls of a named function give
// a set answer, while the remaining calls do their normal work. Most cases script
// get_max_allowed_vdc, call it several times and compare the sequence with one worked out by hand.
// Scripts, call counts and fired counts are kept by name for the whole process, so the fixture
// resets them around a case. Later cases look at the list of scriptable names, at what a scripted
// call does to its outputs, and at text and void calls.
constexpr uint32_t kReal = 8;  // get_max_allowed_vdc's unscripted answer here

class Scripting : public ::testing::Test {
protected:
    void SetUp() override {
        pf_reset();
        // This has to follow pf_reset, which would drop the value again; with it in place an
        // unscripted call answers 8, clearly different from the scripted 99.
        pf_set_max_vdc(kReal);
    }
    void TearDown() override { pf_reset(); }

    // Each element is one real call, so the position in the result is the call's number since
    // scripting and the calls also raise pf_calls.
    static std::vector<uint32_t> answers(int calls) {
        std::vector<uint32_t> got;
        for (int i = 0; i < calls; ++i) got.push_back(get_max_allowed_vdc());
        return got;
    }
};

using Answers = std::vector<uint32_t>;
constexpr uint32_t S = 99;  // the scripted answer
constexpr uint32_t R = kReal;

TEST_F(Scripting, CallsCountFromTheMomentOfScripting) {
    struct Case {
        uint32_t first, count;
        Answers expected;
    };
    // For example first 3, count 2 covers calls 3 and 4, so six calls give R, R, S, S, R, R. With
    // first 7 the script is still waiting when the six calls are over.
    const Case cases[] = {
        {1, 1, {S, R, R, R, R, R}},
        {3, 2, {R, R, S, S, R, R}},
        {2, 0, {R, S, S, S, S, S}},  // count 0: from `first` on, forever
        {0, 1, {S, R, R, R, R, R}},  // first 0 is the next call
        {7, 1, {R, R, R, R, R, R}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << c.first << " count " << c.count);
        answers(3);  // earlier calls do not shift the script
        pf_script("get_max_allowed_vdc", c.first, c.count, S);
        EXPECT_EQ(answers(6), c.expected);
        // Without this the open-ended script of the count 0 row would go on answering in the rows
        // after it, and the unused one for call 7 would stay behind.
        pf_script_clear(nullptr);
    }
}

TEST_F(Scripting, OverlappingScriptsLastOneAnswers) {
    pf_script("get_max_allowed_vdc", 1, 0, 50);
    pf_script("get_max_allowed_vdc", 2, 2, 60);
    pf_script("get_max_allowed_vdc", 6, 1, 70);
    // Call 1 has just the first script. Calls 2 and 3 are covered by two and the later one gives
    // 60, calls 4 and 5 fall back to 50, call 6 gives 70 and call 7 is 50 again.
    EXPECT_EQ(answers(7), (Answers{50, 60, 60, 50, 50, 70, 50}));
}

TEST_F(Scripting, CountsIncludeScriptedCallsAndResetLeavesScriptsWaiting) {
    pf_script("get_max_allowed_vdc", 3, 1, S);
    answers(1);
    EXPECT_EQ(pf_calls("get_max_allowed_vdc"), 1u);
    pf_calls_reset();
    EXPECT_EQ(pf_calls("get_max_allowed_vdc"), 0u);
    // One call was made before the counts were reset, so these are calls 2, 3 and 4 for the script
    // and the middle one is answered. The reset clears the count but not the script's own
    // position.
    EXPECT_EQ(answers(3), (Answers{R, S, R}));
    EXPECT_EQ(pf_calls("get_max_allowed_vdc"), 3u);
}

TEST_F(Scripting, ClearDropsOneCallsScriptsOrAll) {
    pf_set_vdc(3);
    pf_script("get_max_allowed_vdc", 1, 0, S);
    pf_script("sysmgr_vdc_get", 1, 0, 42);
    pf_script_clear("get_max_allowed_vdc");
    // Clearing by name takes effect at once and leaves the script for sysmgr_vdc_get in place, as
    // the next line shows.
    EXPECT_EQ(get_max_allowed_vdc(), kReal);
    EXPECT_EQ(sysmgr_vdc_get(), 42);
    pf_script_clear(nullptr);
    EXPECT_EQ(sysmgr_vdc_get(), 3);
    pf_script_clear("never_a_call");
}

TEST_F(Scripting, ACallCanBeScriptedBeforeItFirstRuns) {
    // Under ctest every test has a process of its own, so this call's site
    // binds here, to the entry pf_script made.
    pf_script("sysmgr_supstate_get", 2, 1, SYSMGR_SUPSTATE_STANDBY);
    EXPECT_EQ(sysmgr_supstate_get(), SYSMGR_SUPSTATE_ACTIVE);
    EXPECT_EQ(sysmgr_supstate_get(), SYSMGR_SUPSTATE_STANDBY);
    EXPECT_EQ(pf_calls("sysmgr_supstate_get"), 2u);
}

TEST_F(Scripting, NamesNoCallSiteHasAreRefused) {
    EXPECT_EQ(pf_calls("no_such_call"), 0u);
    EXPECT_EQ(pf_calls(nullptr), 0u);
    // A typo of a real name scripts nothing and says so.
    EXPECT_EQ(pf_script("get_max_allowed_vdcs", 1, 0, 5), PF_ERR_UNKNOWN_CALL);
    EXPECT_EQ(pf_script("", 1, 0, 5), PF_ERR_UNKNOWN_CALL);
    EXPECT_EQ(pf_script(nullptr, 1, 1, 5), PF_ERR_UNKNOWN_CALL);
    // The refused names must not have touched the real call they resemble, and a refused script
    // cannot count as fired.
    EXPECT_EQ(get_max_allowed_vdc(), kReal);
    EXPECT_EQ(pf_faults_fired(nullptr), 0u);
    EXPECT_EQ(pf_script("get_max_allowed_vdc", 1, 1, 5), 0u);
    EXPECT_EQ(get_max_allowed_vdc(), 5u);
}

TEST_F(Scripting, EveryCallSiteIsListedBeforeItRuns) {
    std::vector<std::string> names;
    for (size_t i = 0; i < pf_call_site_count(); ++i) names.push_back(pf_call_site_at(i));
    // The index one past the last name answers null, so a caller can also walk the list until
    // null.
    EXPECT_EQ(pf_call_site_at(names.size()), nullptr);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // adjacent_find sees only neighbours, so it proves that no name is listed twice only because
    // the list was found sorted first.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    // Calls of every service, none of them made by this process yet.
    for (const char *call : {"adb_find", "mts_options_set", "fu_mts_recv", "sdb_open", "pss2_store",
                             "sysmgr_heartbeat", "tlvu_table_size", "buginf", "syserr2str", "sdb_pub_publish"}) {
        // pf_calls answers 0 for unknown names too, so the name has to be found in the list before
        // a count of 0 can mean "listed but not yet called".
        EXPECT_NE(std::find(names.begin(), names.end(), call), names.end()) << call;
        EXPECT_EQ(pf_calls(call), 0u) << call;
        EXPECT_EQ(pf_script(call, 1, 1, 0), 0u) << call;
    }
    // Every listed name can be scripted.
    for (const std::string &name : names) EXPECT_EQ(pf_script(name.c_str(), 5, 1, 0), 0u) << name;
}

TEST_F(Scripting, FiredFaultsCountTheCallsAScriptAnswered) {
    pf_script("get_max_allowed_vdc", 2, 2, 5);  // the 2nd and 3rd calls
    pf_script("sysmgr_vdc_get", 1, 1, 9);
    EXPECT_EQ(answers(4), (std::vector<uint32_t>{kReal, 5, 5, kReal}));
    EXPECT_EQ(pf_calls("get_max_allowed_vdc"), 4u);
    EXPECT_EQ(pf_faults_fired("get_max_allowed_vdc"), 2u);
    EXPECT_EQ(pf_faults_fired("sysmgr_vdc_get"), 0u);  // scripted, never called
    EXPECT_EQ(pf_faults_fired(nullptr), 2u);
    // This call uses the waiting script, which lifts the total over all names from 2 to 3.
    EXPECT_EQ(sysmgr_vdc_get(), 9);
    EXPECT_EQ(pf_faults_fired(nullptr), 3u);
    EXPECT_EQ(pf_faults_fired("no_such_call"), 0u);
    pf_calls_reset();
    // Resetting the call counts clears the fired counts with them.
    EXPECT_EQ(pf_faults_fired(nullptr), 0u);
}

TEST_F(Scripting, ScriptedCallsLeaveTheirOutputsZeroed) {
    const adb_params_t p{ADB_KEY_TYPE_VALUE, 4, [](const void *) { return 0u; },
                         [](const void *, const void *) { return 1; }, [](const void *, const void *) { return 0; },
                         0, 0, nullptr, nullptr, nullptr, nullptr};
    adb_table_t *table = adb_new(1, &p);
    ASSERT_NE(table, nullptr);
    uint32_t key = 1;
    const adb_key_desc_t k{ADB_KEY_TYPE_VALUE, 4, &key};
    ASSERT_EQ(adb_insert(table, &k, &key), 0u);

    // The key was inserted above, so an unscripted find would succeed; the error can only come
    // from the script.
    pf_script("adb_find", 1, 1, ADB_ERR_NOMEM);
    // The pointer starts out aimed at itself, which is surely not null, so a null afterwards shows
    // that the scripted call wrote it.
    void *record = &record;
    EXPECT_EQ(adb_find(table, &k, &record), ADB_ERR_NOMEM);
    EXPECT_EQ(record, nullptr);

    pf_script("adb_fwd_itr_get_first", 1, 1, ADB_ERR_NO_ENTRY);
    const void *kv = &kv;
    record = &record;
    EXPECT_EQ(adb_fwd_itr_get_first(table, ADB_KEY_TYPE_VALUE, &kv, &record), ADB_ERR_NO_ENTRY);
    EXPECT_EQ(kv, nullptr);
    EXPECT_EQ(record, nullptr);
    adb_destroy(table);

    mts_msg_t msg;
    ASSERT_EQ(pf_msg_make(&msg, 1, nullptr, 0, 0x1234, 7, 0), 0u);
    pf_script("mts_saddr_get", 1, 1, 5);
    // Both fields start at 1 for the same reason: the zeros below must have been written by the
    // call, although the message does carry a source.
    mts_addr_t addr{1, 1};
    EXPECT_EQ(mts_saddr_get(&msg, &addr), 5u);
    EXPECT_EQ(addr.node, 0u);
    EXPECT_EQ(addr.sap, 0u);
}

TEST_F(Scripting, TextCallsAnswerTheScriptedTextAndNeverNull) {
    static const char text[] = "scripted:/prefix";
    // A scripted answer is a number, so the text goes in as its address; the array is static and
    // outlives the calls.
    pf_script("sysmgr_file_prefix_get", 1, 1, reinterpret_cast<uintptr_t>(text));
    pf_script("sysmgr_file_prefix_get", 2, 1, 0);
    pf_script("syserr2str", 1, 1, 0);
    // This compares addresses, not characters: the caller gets the very pointer that was scripted.
    EXPECT_EQ(sysmgr_file_prefix_get(), text);
    EXPECT_STREQ(sysmgr_file_prefix_get(), "");
    EXPECT_STREQ(syserr2str(0), "");
    // The script covered one call, so the second gives the ordinary text for 0.
    EXPECT_STREQ(syserr2str(0), "success");
}

TEST_F(Scripting, ScriptedVoidCallSkipsItsWork) {
    pf_script("sdwrap_hist_print_event_header", 1, 1, 0);
    // Capturing starts before both calls, so a line printed by the skipped one would show up in
    // the comparison.
    testing::internal::CaptureStdout();
    sdwrap_hist_print_event_header(1, "skipped", 0, 0, 0);
    sdwrap_hist_print_event_header(2, "printed", 3, 4, 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[2] printed 3 4 5\n");
}

TEST_F(Scripting, HeartbeatsAndContextSwitchesAreCounted) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sysmgr_heartbeat(0), 0u);
    sysmgr_set_vdc_ctxt(2);
    sysmgr_reset_vdc_ctxt(2);
    EXPECT_EQ(pf_calls("sysmgr_heartbeat"), 3u);
    EXPECT_EQ(pf_calls("sysmgr_set_vdc_ctxt"), 1u);
    EXPECT_EQ(pf_calls("sysmgr_reset_vdc_ctxt"), 1u);
}

TEST_F(Scripting, ResetDropsScriptsCountsAndTestValues) {
    const uint16_t first_vdc = sysmgr_vdc_get();
    pf_script("get_max_allowed_vdc", 1, 0, S);
    // Adding 1 gives a different value even at 65535, where the cast wraps to 0, so the last check
    // can tell a reset from a value left behind.
    pf_set_vdc(static_cast<uint16_t>(first_vdc + 1));
    answers(2);
    pf_reset();
    EXPECT_EQ(pf_calls("get_max_allowed_vdc"), 0u);
    // pf_reset also drops the fixture's 8, so the case can only say that the scripted 99 is gone.
    EXPECT_NE(get_max_allowed_vdc(), S);
    EXPECT_EQ(sysmgr_vdc_get(), first_vdc);
}

}  // namespace
