// SPDX-License-Identifier: Apache-2.0
// Plugin callbacks: which handlers run, and the lines each entry leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "support/testkit_helpers.h"

namespace {

// Points entries of qorm_global_info at small handler arrays, runs the apps-load callback and
// checks two traces: the names the handlers append to this shared vector, and the history events
// or debug lines. The service type decides whether one VDC's map or several are run. The arrays
// are locals, so the callback has to run before the test body returns.
std::vector<std::string> calls;
void first_handler() { calls.push_back("first"); }
void third_handler() { calls.push_back("third"); }
void vdc2_handler() { calls.push_back("vdc2"); }
void vdc3_handler() { calls.push_back("vdc3"); }

size_t events_with(const std::string &text) { return qt::hist_matching(0x1940001, text).size(); }

TEST(Plugin, ThreeEntriesWithANullSecondHandler) {
    qorm_plugin_handler_fn map[] = {first_handler, nullptr, third_handler};
    pf_set_vdc(1);
    pf_set_srv_type(2);
    qorm_global_info[1].plugin_map = map;
    qorm_global_info[1].map_len = 3;
    qt::capture_debug();
    for (uint32_t plugin_id : {7u, 99u}) {  // the id changes nothing
        // Both traces are emptied on each pass; otherwise the second id would be checked against
        // the sum of two runs, 12 events instead of 6.
        calls.clear();
        pf_records_clear();
        plugincb_apps_load_init(plugin_id, 0, 0);
        EXPECT_EQ(calls, (std::vector<std::string>{"first", "third"}));
        // The null entry gets this line too, hence 3; with 2 successes and 1 missing handler that
        // makes the 6 events counted below.
        EXPECT_EQ(events_with("): Valid Map element\n"), 3u);
        EXPECT_EQ(events_with("): Plugin map handler called successfully.\n"), 2u);
        EXPECT_EQ(events_with("): No valid handler in map at entry: 1\n"), 1u);
        EXPECT_EQ(qt::hist_events().size(), 6u);
    }
}

TEST(Plugin, EmptyMapGivesOnlyTheDebugLine) {
    pf_set_srv_type(2);
    qt::capture_debug();
    qorm_plugincb_apps_load_init(1, 0, 0);
    EXPECT_TRUE(qt::hist_events().empty());
    EXPECT_EQ(qt::dbg_matching(101, "): map_len:0 vdc_id: 1 plugin id: 1\n\n").size(), 1u);
}

TEST(Plugin, GlobalServiceRunsEveryVdcInOrder) {
    pf_set_srv_type(1);
    pf_set_max_vdc(4);
    qorm_plugin_handler_fn map2[] = {vdc2_handler};
    qorm_plugin_handler_fn map3[] = {vdc3_handler, vdc3_handler};
    qorm_global_info[2].plugin_map = map2;
    qorm_global_info[2].map_len = 1;
    qorm_global_info[3].plugin_map = map3;
    qorm_global_info[3].map_len = 2;
    calls.clear();
    qorm_plugincb_apps_load_init(5, 0, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"vdc2", "vdc3", "vdc3"}));
}

TEST(Plugin, NullMapWithALengthStopsAfterTheFirstLine) {
    pf_set_srv_type(2);
    qorm_global_info[1].plugin_map = nullptr;
    // Four claimed entries give one event, not four: the walk ends at entry 0.
    qorm_global_info[1].map_len = 4;
    qt::capture_debug();
    qorm_plugincb_apps_load_init(1, 0, 0);
    const auto events = qt::hist_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].text.find("): No valid element in map at entry: 0\n"), std::string::npos);
}

}  // namespace
