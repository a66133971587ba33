// SPDX-License-Identifier: Apache-2.0
// SDB records: construction from descriptions, filing, every failure row,
// and destruction releasing all the record owns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "qorm/qorm_sdb_info.h"
#include "support/test_tracker.h"
#include "support/testkit_helpers.h"
#include "support/test_world.h"

namespace {

// Fixture for tests that share one process-wide registry, qorm_sdb_sharedb. A test that files a
// record must take it out again before it ends, because later tests expect adb_count to be 0.
// Leaks are judged as a difference from the live block count taken at the end of SetUp, so blocks
// that existed before the test do not matter.
class SdbInfo : public testing::Test {
  protected:
    void SetUp() override {
        pf_set_srv_type(3);
        pf_set_vdc(1);
        baseline_ = test_tracker::stats().live_blocks;
    }
    // Blocks the test left behind, beyond what existed at its start.
    uint32_t leaked() const { return test_tracker::stats().live_blocks - baseline_; }

    // Gives a description the constructor accepts, so a refusal test has to spoil just one field.
    // The opcode array is static: the pointer stays valid after return, but every description
    // shares it, and a test that writes to it must put the value back.
    static qorm_sdb_desc_t desc(const char *uri, uint32_t flags = 0, uint16_t vdc = 0) {
        static uint32_t opcodes[] = {501, 502, 503};
        qorm_sdb_desc_t d{};
        d.uri = const_cast<char *>(uri);
        d.num_up_opc = 3;
        d.cr_del_opc = 600;
        d.up_opc = opcodes;
        d.flags = flags;
        d.vdc_id = vdc;
        d.query_opc = 700;
        return d;
    }

    // Ignores the lookup's return code; found starts null, so a lookup that stores nothing reads
    // as not filed.
    static qorm_sdb_info_t *filed(const char *sdb_uri) {
        qorm_sdb_info_t *found = nullptr;
        qorm_sdb_sharedb_find(qorm_sdb_sharedb, sdb_uri, &found);
        return found;
    }

    // Removal comes first because it needs the record's own sdb_uri as the key, and because
    // destroying a filed record would leave the registry pointing at freed memory.
    static void unfile_and_destroy(qorm_sdb_info_t *record) {
        qorm_sdb_info_t *removed = nullptr;
        qorm_sdb_sharedb_remove(qorm_sdb_sharedb, record->sdb_uri, &removed);
        EXPECT_EQ(removed, record);
        EXPECT_EQ(qorm_sdb_info_destroy(record), 0u);
    }

    // leaked() subtracts this unsigned, so releasing more than was allocated gives a huge number
    // instead of a negative one and still fails a comparison with 0.
    uint32_t baseline_ = 0;
};

TEST_F(SdbInfo, BuildsAndFilesACompleteRecord) {
    qorm_sdb_desc_t d = desc("routes", 0x1 | QORM_SDB_FLAG_GGSDB, 0);
    // SetUp chose VDC 1 and the description says 0, so a 4 in vdc_id and in the path can come only
    // from the VDC current when the constructor runs.
    pf_set_vdc(4);
    qorm_sdb_info_t *record = nullptr;
    ASSERT_EQ(qorm_sdb_info_constructor(&d, &record), 0u);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->vdc_id, 4);  // 0 = current VDC
    EXPECT_STREQ(record->uri, "routes");
    EXPECT_NE(record->uri, d.uri);
    EXPECT_STREQ(record->sdb_uri, "volatile:/dev/shm/4/routes");
    EXPECT_EQ(record->db_flags, QORM_SDB_FLAG_GGSDB);  // bit 0x1 ignored
    EXPECT_EQ(record->num_up_opc, 3u);
    EXPECT_EQ(record->cr_del_opc, 600u);
    EXPECT_EQ(record->query_opc, 700u);
    EXPECT_EQ(record->context, nullptr);
    EXPECT_EQ(record->context_len, 0u);
    EXPECT_EQ(filed(record->sdb_uri), record);

    // The tokens-store key of its full URI.
    EXPECT_EQ(std::string(record->pss_key, record->pss_key_size), qt::tokens_key(record->sdb_uri));

    // The opcodes are the record's own copy.
    ASSERT_NE(record->up_opc, d.up_opc);
    // Written through the caller's array: a record that had kept the pointer would now show 9999
    // instead of 501.
    d.up_opc[0] = 9999;
    EXPECT_EQ(record->up_opc[0], 501u);
    // Restores the static array for the descriptions built after this one.
    d.up_opc[0] = 501;
    unfile_and_destroy(record);
    EXPECT_EQ(leaked(), 0u);
}

TEST_F(SdbInfo, SingleCharacterUriGivesAThreeByteKey) {
    qorm_sdb_desc_t d = desc("x");
    qorm_sdb_info_t *record = nullptr;
    ASSERT_EQ(qorm_sdb_info_constructor(&d, &record), 0u);
    // The two extra bytes are on top of the full URI, not the short name: volatile:/dev/shm/1/x
    // has 21 characters, so the key has 23 bytes.
    EXPECT_EQ(record->pss_key_size, strlen(record->sdb_uri) + 2);
    EXPECT_EQ(std::string(record->pss_key, record->pss_key_size), qt::tokens_key(record->sdb_uri));
    unfile_and_destroy(record);
}

TEST_F(SdbInfo, GlobalSdbKeepsNoUpdateOpcodes) {
    qorm_sdb_desc_t d = desc("global", QORM_SDB_FLAG_GSDB, 2);
    // A count of 5 with a null array would be refused with 15 for an ordinary SDB; the global flag
    // makes the constructor accept it and store a count of 0.
    d.num_up_opc = 5;
    d.up_opc = nullptr;
    qorm_sdb_info_t *record = nullptr;
    ASSERT_EQ(qorm_sdb_info_constructor(&d, &record), 0u);
    EXPECT_EQ(record->num_up_opc, 0u);
    EXPECT_EQ(record->up_opc, nullptr);
    EXPECT_EQ(record->db_flags, QORM_SDB_FLAG_GSDB);
    unfile_and_destroy(record);
    EXPECT_EQ(leaked(), 0u);
}

TEST_F(SdbInfo, RefusedDescriptionsFileNothingAndLeaveTheOutputAlone) {
    struct Case {
        const char *name;
        qorm_sdb_desc_t desc;
        uint32_t expected;
    };
    qorm_sdb_desc_t no_count = desc("no_count");
    no_count.num_up_opc = 0;
    qorm_sdb_desc_t no_array = desc("no_array");
    no_array.up_opc = nullptr;
    qorm_sdb_desc_t no_uri = desc(nullptr);
    const Case cases[] = {
        {"no update opcode count", no_count, 15},
        {"no update opcode array", no_array, 15},
        {"no uri", no_uri, 15},
    };
    for (const Case &c : cases) {
        // A non-null marker that is only compared, never dereferenced. Starting from null could
        // not tell an untouched output from one cleared on failure.
        auto *sentinel = reinterpret_cast<qorm_sdb_info_t *>(0x1);
        qorm_sdb_info_t *record = sentinel;
        qt::capture_stdout([&] { EXPECT_EQ(qorm_sdb_info_constructor(&c.desc, &record), c.expected) << c.name; });
        EXPECT_EQ(record, sentinel) << c.name;
        EXPECT_EQ(adb_count(qorm_sdb_sharedb), 0u) << c.name;
        EXPECT_EQ(leaked(), 0u) << c.name;
    }
    qorm_sdb_info_t *record = nullptr;
    qt::capture_stdout([&] { EXPECT_EQ(qorm_sdb_info_constructor(nullptr, &record), 15u); });
}

TEST_F(SdbInfo, DuplicateNameReturnsTheInsertErrorAndReleasesTheCopy) {
    qorm_sdb_desc_t d = desc("dup", 0, 3);
    qorm_sdb_info_t *first = nullptr;
    ASSERT_EQ(qorm_sdb_info_constructor(&d, &first), 0u);
    // Counted with the first record alive, so an equal count afterwards means the refused second
    // record gave back everything it had allocated.
    const uint32_t live = test_tracker::stats().live_blocks;
    qorm_sdb_info_t *second = nullptr;
    uint32_t rc = 0;
    qt::capture_stdout([&] { rc = qorm_sdb_info_constructor(&d, &second); });
    EXPECT_EQ(rc, 17u);  // the table's duplicate-key answer
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(test_tracker::stats().live_blocks, live);
    EXPECT_EQ(filed(first->sdb_uri), first);
    unfile_and_destroy(first);
}

TEST_F(SdbInfo, EachAllocationFailingReleasesEverythingAndGivesItsResult) {
    // Allocations of the constructor in order: record, opcode array, key.
    struct Case {
        uint32_t nth;
        uint32_t expected;
        const char *logged;
    };
    // Cases 2 and 3 fail in the same function and log the same text; the result, 15 for the opcode
    // array and 1 for the key, tells them apart.
    const Case cases[] = {
        {1, 1, "Malloc Failure in qorm_sdb_info_new@utils/fsmutils/qorm_sdb["},
        {2, 15, "Malloc Failure in qorm_sdb_info_constructor@utils/fsmutils/qorm_sdb["},
        {3, 1, "Malloc Failure in qorm_sdb_info_constructor@utils/fsmutils/qorm_sdb["},
    };
    for (const Case &c : cases) {
        // Captured afresh for each case, as the repeated text of cases 2 and 3 must be found
        // exactly once each time.
        qt::capture_debug();
        qorm_sdb_desc_t d = desc("alloc", 0, 2);
        qorm_sdb_info_t *record = nullptr;
        test_tracker::fail_nth(c.nth, false);
        uint32_t rc = 0;
        qt::capture_stdout([&] { rc = qorm_sdb_info_constructor(&d, &record); });
        // Disarms the injection, so a failure point that was not reached cannot hit a later
        // allocation.
        test_tracker::fail_nth(0, false);
        EXPECT_EQ(rc, c.expected) << c.nth;
        EXPECT_EQ(record, nullptr) << c.nth;
        EXPECT_EQ(adb_count(qorm_sdb_sharedb), 0u) << c.nth;
        EXPECT_EQ(leaked(), 0u) << c.nth;
        EXPECT_EQ(qt::dbg_matching(100, c.logged).size(), 1u) << c.nth;
    }
}

TEST_F(SdbInfo, RecordAllocationFailureWritesAnEvent) {
    qt::capture_debug();
    test_tracker::fail_nth(1, false);
    qorm_sdb_info_t *record = nullptr;
    qt::capture_stdout([&] { record = qorm_sdb_info_new(); });
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(qt::hist_matching(0x1940001, "qorm_sdb_info_new(").size(), 1u);
}

TEST_F(SdbInfo, DestroyReleasesTheContextToo) {
    qorm_sdb_desc_t d = desc("ctx", 0, 2);
    qorm_sdb_info_t *record = nullptr;
    ASSERT_EQ(qorm_sdb_info_constructor(&d, &record), 0u);
    // The constructor leaves context null, so the test attaches one itself. It has to come from
    // mtrack_alloc under the context type, or live_by_type would not count it and the release
    // could not be seen.
    record->context = static_cast<uint8_t *>(mtrack_alloc(404, QORM_SDB_MEM_sdb_context_t, 16));
    record->context_len = 16;
    EXPECT_EQ(test_tracker::stats().live_by_type[QORM_SDB_MEM_sdb_context_t], 1u);
    unfile_and_destroy(record);
    EXPECT_EQ(test_tracker::stats().live_by_type[QORM_SDB_MEM_sdb_context_t], 0u);
    EXPECT_EQ(leaked(), 0u);
    qt::capture_stdout([] { EXPECT_EQ(qorm_sdb_info_destroy(nullptr), 15u); });
}

}  // namespace
