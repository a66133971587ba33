// SPDX-License-Identifier: Apache-2.0
// Memory tracking in a process without the tracker, the memory-type table
// and the typed allocator's log lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "support/testkit_helpers.h"

namespace {

// Checks the tracking layer's fallback in a process where tracking is off, so blocks come from the
// C allocator and the reports return 0. The next group walks the memory-type table both ways, from
// number to name and back. The last group captures debug output, then matches the logged module,
// function, type and size against the allocation just made. Those tests call qt::capture_debug
// first, because they expect an exact number of matching lines.
TEST(NoTracker, CAllocatorIsUsedAndReportsDoNothing) {
    EXPECT_EQ(use_mtrack, 0u);
    EXPECT_EQ(mtrack_init_fn, nullptr);
    EXPECT_EQ(mtrack_alloc_fn, nullptr);

    void *block = mtrack_alloc(404, 5, 10);
    ASSERT_NE(block, nullptr);
    memset(block, 0xAB, 16);  // (10 + 8) & ~3 bytes are ours (ASan checks it)
    block = mtrack_realloc(block, 40);
    ASSERT_NE(block, nullptr);
    // A resize to 40 gives (40 + 8) & ~3 = 48 bytes, so the fill reaches the end of the block,
    // past the 40 asked for.
    memset(block, 0xCD, 48);
    mtrack_free(block);

    // Reports that return a value must give 0 here; the void ones further down are checked only by
    // getting through them.
    EXPECT_EQ(mtrack_add_memtypename(1, 2, 3), 0u);
    EXPECT_EQ(mtrack_ignore_alloc_abort(1), 0u);
    EXPECT_EQ(mtrack_print_stats(1, 2), 0u);
    EXPECT_EQ(mtrack_print_stats_uuid(1, 2, 3), 0u);
    EXPECT_EQ(mtrack_cli_print_stats_uuid(1, 2, 3), 0u);
    mtrack_cli_print_stats(1, 2);
    mtrack_cli_detail_print_stats(1, 2);
    mtrack_cli_trcbk_print_stats(1, 2);
    mtrack_cli_show_trcbk_count(1, 2);
    mtrack_uninit(1);
}

TEST(NoTracker, SizesThatWouldWrapFailBeforeAnyAllocation) {
    // In 32 bits 0xFFFFFFF8 + 8 wraps to 0 and 0xFFFFFFFF + 8 wraps to 7, rounded down to 4.
    // Either would give a block far smaller than the size asked for, so both must return null.
    EXPECT_EQ(mtrack_alloc(404, 5, 0xFFFFFFF8u), nullptr);
    EXPECT_EQ(mtrack_alloc(404, 5, 0xFFFFFFFFu), nullptr);
    void *block = mtrack_alloc(404, 5, 4);
    ASSERT_NE(block, nullptr);
    // 0xFFFFFFFC + 8 wraps to 4, so without a check this would shrink the block and report
    // success.
    EXPECT_EQ(mtrack_realloc(block, 0xFFFFFFFCu), nullptr);
    mtrack_free(block);  // the failed realloc left it ours
}

TEST(MemTypes, NamesAndValues) {
    const char *names[] = {"QORM_SDB_MEM_NONE_t",
                           "QORM_SDB_MEM_qorm_sdb_info_t",
                           "QORM_SDB_MEM_qorm_sdb_id_t",
                           "QORM_SDB_MEM_char_uri_t",
                           "QORM_SDB_MEM_qorm_sdb_pss_data_t",
                           "QORM_SDB_MEM_sdb_context_t",
                           "QORM_SDB_MEM_mts_opc_array_t",
                           "QORM_SDB_MEM_sdb_pss_key_t",
                           "QORM_SDB_MEM_sharedb_key_str_t",
                           "QORM_SDB_MEM_qorm_sdb_mts_msg_info_t",
                           "QORM_SDB_MEM_mts_q_handle_t",
                           "QORM_SDB_MEM_vdc_share_notif_t",
                           "QORM_SDB_MEM_qorm_global_info",
                           "QORM_SDB_MEM_MAX"};
    // The index is the enum value, so the order of the names is part of the check, and both
    // lookups must agree on it.
    for (uint32_t i = 0; i < 14; ++i) {
        EXPECT_STREQ(__qorm_sdb_mem_type_t_find(i), names[i]);
        EXPECT_EQ(__qorm_sdb_mem_type_t_str2enum(names[i]), i);
    }
    // 14 is one past the MAX entry and the first number without a name.
    EXPECT_EQ(__qorm_sdb_mem_type_t_find(14), nullptr);
    // The prefix is in lower case, yet entry 10 is found: matching ignores case.
    EXPECT_EQ(__qorm_sdb_mem_type_t_str2enum("qorm_sdb_mem_mts_q_handle_t"), 10u);
    // A name that is not in the table gives 0, which is also the value of the NONE entry, so the
    // result alone cannot tell the two apart.
    EXPECT_EQ(__qorm_sdb_mem_type_t_str2enum("QORM_SDB_MEM_nothing"), 0u);
    EXPECT_EQ(__qorm_sdb_mem_type_t_str2enum(""), 0u);
    EXPECT_EQ(__qorm_sdb_mem_type_t_str2enum(nullptr), 0u);
}

TEST(TypedAlloc, AllocationAndFreeAreLoggedWithModuleFunctionAndType) {
    qt::capture_debug();
    qorm_sdb_mts_msg_info_t *record = qorm_sdb_mts_msg_info_new();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->msg_type, 0u);
    EXPECT_EQ(record->mts_opc, 0u);
    EXPECT_EQ(record->handler, nullptr);

    char addr[32];
    snprintf(addr, sizeof(addr), "%p", static_cast<void *>(record));
    const auto mallocs = qt::dbg_matching(101, "Malloc in qorm_sdb_mts_msg_info_new@utils/fsmutils/qorm_sdb[");
    ASSERT_EQ(mallocs.size(), 1u);
    // Type 9 is this record's index in the memory-type table. The logged size is the record's own,
    // not the rounded block size.
    EXPECT_NE(mallocs[0].find("]-ty[9]" + std::string(addr) + "[" + std::to_string(sizeof(*record)) + "]\n"),
              std::string::npos)
        << mallocs[0];

    EXPECT_EQ(qorm_sdb_mts_msg_info_destroy(record), 0u);
    const auto frees = qt::dbg_matching(101, "Free ptr in qorm_sdb_mts_msg_info_destroy@utils/fsmutils/qorm_sdb[");
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_NE(frees[0].find("] for addr " + std::string(addr) + "\n"), std::string::npos) << frees[0];
    EXPECT_EQ(qorm_sdb_mts_msg_info_destroy(nullptr), 0u);
}

TEST(TypedAlloc, KeyTextIsAllocatedByTheRegistriesModule) {
    qt::capture_debug();
    const char *delim = nullptr;
    uint32_t w1 = 9, w2 = 9;
    char *text = qorm_sdb_sharedb_print_key_fn(nullptr, 0, &delim, &w1, &w2);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    const auto mallocs = qt::dbg_matching(101, "Malloc in qorm_sdb_sharedb_print_key_fn@utils/fsmutils/qorm_sdb_adb[");
    ASSERT_EQ(mallocs.size(), 1u);
    // Type 8 is the sharedb_key_str_t entry of the table.
    EXPECT_NE(mallocs[0].find("]-ty[8]"), std::string::npos);
    EXPECT_NE(mallocs[0].find("[513]\n"), std::string::npos);
    // The caller owns the text and gives it back through mtrack_free, the counterpart of the layer
    // that allocated it.
    mtrack_free(text);
}

}  // namespace
