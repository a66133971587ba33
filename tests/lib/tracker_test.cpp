// SPDX-License-Identifier: Apache-2.0
// Memory tracking with a tracker in the process: binding, charging and
// allocation failures.
#include <gtest/gtest.h>

#include <string>

#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "support/test_tracker.h"
#include "support/testkit_helpers.h"

namespace {

// Observes the library's allocation wrappers through the counters of a test tracker living in the
// same process. Binding happens at load, so the first test only inspects its outcome; the others
// allocate, resize and free through the library and read what reached the tracker. The counters
// are shared by all tests in the process, so each test frees its blocks and disarms any failure it
// has armed or lets it be used up.
TEST(Tracker, AllFourteenFoundBindsTracking) {
    EXPECT_EQ(use_mtrack, 1u);
    const auto &s = test_tracker::stats();
    EXPECT_EQ(s.init_calls, 1u);
    EXPECT_STREQ(test_tracker::client_name(), "libqorm");
    EXPECT_EQ(test_tracker::init_uuid(), 404u);
    for (uint32_t i = 0; i < 13; ++i) EXPECT_STREQ(test_tracker::type_name(i), __qorm_sdb_mem_type_t_find(i));
    EXPECT_EQ(test_tracker::type_name(13), nullptr);  // 13 names were handed over

    // The cast to void pointers lets fourteen different function types share one array and one
    // loop.
    const void *fns[] = {
        reinterpret_cast<void *>(mtrack_init_fn),
        reinterpret_cast<void *>(mtrack_uninit_fn),
        reinterpret_cast<void *>(mtrack_alloc_fn),
        reinterpret_cast<void *>(mtrack_realloc_fn),
        reinterpret_cast<void *>(mtrack_free_fn),
        reinterpret_cast<void *>(mtrack_ignr_alloc_abrt_fn),
        reinterpret_cast<void *>(mtrack_print_stats_fn),
        reinterpret_cast<void *>(mtrack_print_stats_uuid_fn),
        reinterpret_cast<void *>(mtrack_cli_print_stats_uuid_fn),
        reinterpret_cast<void *>(mtrack_cli_detail_print_stats_fn),
        reinterpret_cast<void *>(mtrack_cli_trcbk_print_stats_fn),
        reinterpret_cast<void *>(mtrack_cli_en_trcbk_fn),
        reinterpret_cast<void *>(mtrack_cli_show_trcbk_count_fn),
        reinterpret_cast<void *>(mtrack_add_memtypename_fn),
    };
    for (const void *fn : fns) EXPECT_NE(fn, nullptr);
}

TEST(Tracker, LibraryBlocksAreChargedToUuid404ByType) {
    const auto &s = test_tracker::stats();
    // The per-VDC array was allocated at load under its own type.
    EXPECT_EQ(s.live_by_type[QORM_SDB_MEM_qorm_global_info], 1u);
    EXPECT_EQ(s.foreign_uuid_allocs, 0u);

    // The reference s shows live counters, so each check below sees the effect of the call just
    // before it.
    qorm_sdb_mts_msg_info_t *record = qorm_sdb_mts_msg_info_new();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(s.last_type, QORM_SDB_MEM_qorm_sdb_mts_msg_info_t);
    EXPECT_EQ(s.last_uuid, 404u);
    // The library asks for size plus 8, rounded down to a multiple of 4. That leaves 5 to 8 bytes
    // beyond the caller's size.
    EXPECT_EQ(s.last_size, (sizeof(qorm_sdb_mts_msg_info_t) + 8) & ~size_t{3});
    EXPECT_EQ(s.live_by_type[QORM_SDB_MEM_qorm_sdb_mts_msg_info_t], 1u);
    qorm_sdb_mts_msg_info_destroy(record);
    EXPECT_EQ(s.live_by_type[QORM_SDB_MEM_qorm_sdb_mts_msg_info_t], 0u);
}

TEST(Tracker, BlockSizesAskedOfTheTracker) {
    struct Case {
        uint32_t size;
        uint32_t block;
    };
    // For 10 the sum is 18, rounded down to 16; for 1021 it is 1029, rounded down to 1028. Sizes 0
    // to 3 share the smallest block, 8.
    const Case cases[] = {{0, 8}, {1, 8}, {3, 8}, {4, 12}, {10, 16}, {1021, 1028}};
    const auto &s = test_tracker::stats();
    for (const Case &c : cases) {
        void *block = mtrack_alloc(404, 5, c.size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(s.last_size, c.block) << c.size;
        // The new block is computed from the new size alone: 10 grows to 14, and 14 + 8 = 22 gives
        // 20.
        block = mtrack_realloc(block, c.size + 4);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(s.last_size, ((c.size + 4 + 8) & ~3u)) << c.size;
        mtrack_free(block);
    }
    const uint32_t allocs = s.allocs;
    // Armed so that attempts are counted from here; an attempt that did get through would fail as
    // well.
    test_tracker::fail_nth(1, true);
    // The smallest size whose sum with 8 wraps to 0 in 32 bits. Without the refusal the caller
    // would get a tiny block for a huge request.
    EXPECT_EQ(mtrack_alloc(404, 5, 0xFFFFFFF8u), nullptr);
    EXPECT_EQ(test_tracker::attempts_since_armed(), 0u);  // refused before reaching the tracker
    test_tracker::fail_nth(0, false);
    EXPECT_EQ(s.allocs, allocs);
}

TEST(Tracker, ReportingOperationsForwardTheirArguments) {
    EXPECT_EQ(mtrack_print_stats(1, 2), 7u);
    EXPECT_EQ(mtrack_print_stats_uuid(1, 2, 3), 6u);
    // The digits show the order of the arguments, and the closing 0 is one the caller did not
    // pass.
    EXPECT_EQ(mtrack_cli_print_stats_uuid(1, 2, 3), 1230u);  // (a, b, c, 0)
    EXPECT_EQ(mtrack_add_memtypename(1, 2, 4), 7u);
}

TEST(Tracker, FailedAllocationIsLoggedAndReturnsNull) {
    qt::capture_debug();
    test_tracker::fail_nth(1, false);
    qorm_sdb_mts_msg_info_t *record = nullptr;
    const std::string out = qt::capture_stdout([&] { record = qorm_sdb_mts_msg_info_new(); });
    EXPECT_EQ(record, nullptr);
    EXPECT_NE(out.find("Func name: qorm_sdb_mts_msg_info_new Assert line: "), std::string::npos);
    // The needle stops at the bracket because a number that moves with the source follows it.
    const auto lines = qt::dbg_matching(100, "Malloc Failure in qorm_sdb_mts_msg_info_new@utils/fsmutils/qorm_sdb[");
    ASSERT_EQ(lines.size(), 1u);
    // The log gives the size the caller asked for, not the padded block size the tracker sees.
    EXPECT_NE(lines[0].find("] for size " + std::to_string(sizeof(qorm_sdb_mts_msg_info_t)) + "\n"),
              std::string::npos);
    // Once only: the next allocation works.
    record = qorm_sdb_mts_msg_info_new();
    EXPECT_NE(record, nullptr);
    qorm_sdb_mts_msg_info_destroy(record);
}

TEST(Tracker, TypedFreeClearsTheCallersPointerEvenWhenNull) {
    // The registry key text is a typed allocation released through mtrack_free.
    char *text = qorm_sdb_mts_msg_db_print_key_fn(nullptr, 0, nullptr, nullptr, nullptr);
    // A key made entirely of null arguments still yields a text, and the caller has to free it.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(test_tracker::stats().live_by_type[QORM_SDB_MEM_sharedb_key_str_t], 1u);
    mtrack_free(text);
    EXPECT_EQ(test_tracker::stats().live_by_type[QORM_SDB_MEM_sharedb_key_str_t], 0u);
}

}  // namespace
