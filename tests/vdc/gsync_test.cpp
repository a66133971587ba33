// SPDX-License-Identifier: Apache-2.0
// Standby synchronisation between two platform roots standing for the
// active and the standby supervisor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/mts_service.h"
#include "platform/sysmgr.h"
#include "platform/pss.h"
#include "platform/pss_testkit.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "support/testkit_helpers.h"

namespace {

constexpr uint16_t kVdc = 2;

// The fixture sets VDC 2 to use tokens and builds the message the gsync calls take, but opens no
// store. A case that needs one calls use_root first; put and records then work through the handle
// in qorm_global_info.
class Gsync : public testing::Test {
  protected:
    void SetUp() override {
        pf_set_srv_type(3);
        pf_set_vdc(kVdc);
        qorm_global_info[kVdc].flags = QORM_SBCR_READ_TOKENS;
        ASSERT_EQ(pf_msg_make(&msg_, 100, nullptr, 0, mts_node_for_vdc(kVdc, 0), 9, kVdc - 1), 0u);
    }
    void TearDown() override { pf_msg_free(&msg_); }

    // Switch to a supervisor's root with a fresh tokens store handle.
    void use_root(const qt::TempRoot &root) {
        // The handle belongs to the store under the previous root, so it is closed and zeroed
        // before the root changes. Otherwise put and records could go on working with the other
        // supervisor's file.
        if (qorm_global_info[kVdc].tokens_pss != 0) pss2_close(qorm_global_info[kVdc].tokens_pss);
        qorm_global_info[kVdc].tokens_pss = 0;
        ASSERT_EQ(pf_set_root(root.path().c_str()), 0);
        ASSERT_EQ(create_pss2save_sdb_token(kVdc, 0), 0u);
    }

    // An ASSERT in a helper returns from the helper only, so after a failed store the test is
    // marked failed but its next lines still run.
    static void put(const std::string &key, const std::string &value) {
        const pss2_datum_t k{key.data(), static_cast<uint32_t>(key.size())};
        const pss2_datum_t v{value.data(), static_cast<uint32_t>(value.size())};
        ASSERT_EQ(pss2_store(qorm_global_info[kVdc].tokens_pss, &k, &v), 0u);
    }

    static std::map<std::string, std::string> records() {
        // The keys these tests use.
        std::map<std::string, std::string> out;
        for (const char *key : {"ea", "eb", "ec"}) {
            // The length is fixed at 2 because every key in the list has two characters; a longer
            // key would need its real length here.
            const pss2_datum_t k{key, 2};
            // Starts as an error, so a fetch that leaves it untouched counts as a missing key and
            // v is not dereferenced.
            uint32_t error = 1;
            const pss2_datum_t *v = pss2_fetch(qorm_global_info[kVdc].tokens_pss, &k, &error);
            if (error == 0) out[key] = std::string(static_cast<const char *>(v->data), v->length);
        }
        return out;
    }

    // The result depends on the root in force at the time of the call, so the same name gives a
    // different file after use_root.
    static std::string path_of(const std::string &name) {
        char path[4096];
        EXPECT_EQ(pf_pss_path(name.c_str(), path, sizeof(path)), 0u);
        return path;
    }

    mts_msg_t msg_{};
};

TEST_F(Gsync, StandbyEndsWithExactlyTheActivesRecords) {
    qt::TempRoot active, standby;
    use_root(active);
    put("ea", "token-a");
    put("eb", "token-b");
    ASSERT_EQ(qorm_sdb_gsync_snapshot(&msg_, "/gsync"), 0u);
    const std::string transfer = path_of(std::string("/gsync/") + sysmgr_file_prefix_get() + "_sdb_tokens");
    ASSERT_EQ(access(transfer.c_str(), F_OK), 0) << transfer;
    EXPECT_EQ(records().size(), 2u);  // the active's store stays open and whole

    use_root(standby);
    put("ec", "old-standby");
    // The file travels between supervisors.
    const std::string received = path_of(std::string("/gsync/") + sysmgr_file_prefix_get() + "_sdb_tokens");
    std::filesystem::create_directories(std::filesystem::path(received).parent_path());
    std::filesystem::copy_file(transfer, received, std::filesystem::copy_options::overwrite_existing);

    EXPECT_EQ(qorm_sdb_gsync_ready(&msg_, "/gsync"), 0u);
    EXPECT_NE(qorm_global_info[kVdc].tokens_pss, 0u);
    EXPECT_EQ(records(), (std::map<std::string, std::string>{{"ea", "token-a"}, {"eb", "token-b"}}));
}

TEST_F(Gsync, UnreadableTransferFileLeavesTheStandbyStoreAlone) {
    qt::TempRoot standby;
    use_root(standby);
    put("ec", "keep");
    const uint32_t handle = qorm_global_info[kVdc].tokens_pss;
    qt::capture_debug();
    EXPECT_EQ(qorm_sdb_gsync_ready(&msg_, "/nothing-here"), 0u);
    EXPECT_EQ(qorm_global_info[kVdc].tokens_pss, handle);
    EXPECT_EQ(records(), (std::map<std::string, std::string>{{"ec", "keep"}}));
    EXPECT_EQ(qt::hist_matching(0x1940001, std::string("): pss2 open /nothing-here/") + sysmgr_file_prefix_get() + "_sdb_tokens failed. 0x").size(), 1u);
}

TEST_F(Gsync, DirectoriesThatCannotNameAFileAreRefused) {
    qt::TempRoot root;
    use_root(root);
    put("ea", "keep");
    // 301 characters with the slash, the too-long counterpart to the null directory in the loop.
    const std::string long_dir = "/" + std::string(300, 'd');
    for (const char *dir : {static_cast<const char *>(nullptr), long_dir.c_str()}) {
        uint32_t rc = 0;
        const std::string out = qt::capture_stdout([&] { rc = qorm_sdb_gsync_snapshot(&msg_, dir); });
        // The two calls answer the same bad directory differently: the snapshot returns an error
        // code and prints a message, while ready returns 0. In both cases the store keeps its
        // record.
        EXPECT_EQ(rc, 0x41270001u);
        EXPECT_NE(out.find("Func name: qorm_sdb_gsync_snapshot"), std::string::npos);
        EXPECT_EQ(qorm_sdb_gsync_ready(&msg_, dir), 0u);
        EXPECT_EQ(records(), (std::map<std::string, std::string>{{"ea", "keep"}}));
    }
    EXPECT_EQ(pf_calls("pss2_snapshot"), 0u);
}

TEST_F(Gsync, LatestModeTouchesNoFile) {
    qorm_global_info[kVdc].flags = QORM_SBCR_READ_LATEST;
    qorm_global_info[kVdc].tokens_pss = 0;
    EXPECT_EQ(qorm_sdb_gsync_snapshot(&msg_, "/gsync"), 0u);
    EXPECT_EQ(qorm_sdb_gsync_ready(&msg_, "/gsync"), 0u);
    // These zero counts depend on the case not calling use_root, since preparing a store there
    // would add calls of its own.
    EXPECT_EQ(pf_calls("pss2_open"), 0u);
    EXPECT_EQ(pf_calls("pss2_get_params"), 0u);
}

TEST_F(Gsync, FailedSnapshotClosesTheTransferFile) {
    qt::TempRoot root;
    use_root(root);
    put("ea", "x");
    // Taken after use_root, so the tokens store is already in the count and an equal number
    // afterwards means the transfer file's handle was closed.
    const uint32_t open_before = pf_pss_open_handles();
    // Makes the snapshot call fail with this code, which must come back unchanged as the result of
    // qorm_sdb_gsync_snapshot.
    pf_script("pss2_snapshot", 1, 1, 0x413C0001);
    uint32_t rc = 0;
    qt::capture_stdout([&] { rc = qorm_sdb_gsync_snapshot(&msg_, "/gsync"); });
    EXPECT_EQ(rc, 0x413C0001u);
    EXPECT_EQ(pf_pss_open_handles(), open_before);
}

}  // namespace
