// SPDX-License-Identifier: Apache-2.0
// Stores on a file system that fills up: a write that finds no room fails
// with PSS_ERR_NOMEM and leaves the store as it was (never a SIGBUS from a
// page written through the map), and once room is back writing goes on.
// The file system is a small tmpfs mounted below the test's root; where no
// tmpfs can be mounted (root with CAP_SYS_ADMIN) the tests are skipped.
#include <errno.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "pss_fixture.h"
#include "support/store_faults.h"

namespace {

class FullDisk : public PssTest {
protected:
    void SetUp() override {
        PssTest::SetUp();
        mnt_ = root_ + "/pss";
        ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
        std::string why;
        if (!disk_.mount_at(mnt_, &why)) GTEST_SKIP() << why;
    }
    void TearDown() override {
        pf_pss_close_all();
        disk_.unmount();
        PssTest::TearDown();
    }

    void fill(size_t leave = 0) { ASSERT_TRUE(disk_.fill(leave)); }
    void make_room() { ASSERT_TRUE(disk_.make_room()); }

    std::string mnt_;
    qt::SmallTmpfs disk_;
};

std::string value_of(int i) { return std::string(3000, static_cast<char>('a' + i % 26)) + std::to_string(i); }

TEST_F(FullDisk, AStoreThatCannotGrowFailsItsWritesAndKeepsWhatItHad) {
    const uint32_t h = open("pss:/full/grow", PSS2_MODE_CREATE);
    ASSERT_NE(h, 0u);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(put(h, "k" + std::to_string(i), value_of(i)), 0u);
    fill();

    // Values that need new pages until one finds no room.
    int stored = 10;
    uint32_t rc = 0;
    for (; stored < 2000; ++stored)
        if ((rc = put(h, "k" + std::to_string(stored), value_of(stored))) != 0) break;
    EXPECT_EQ(rc, PSS_ERR_NOMEM) << "a full file system must fail the write, after " << stored << " records";
    for (int i = 0; i < stored; ++i) EXPECT_EQ(get(h, "k" + std::to_string(i)), value_of(i)) << "record " << i;
    uint32_t missing = 0;
    EXPECT_FALSE(get(h, "k" + std::to_string(stored), &missing).has_value());
    EXPECT_EQ(missing, PSS_ERR_NOT_FOUND) << "the failed write left nothing";

    // Reopened, still on the full file system: every committed record whole.
    pss2_close(h);
    const uint32_t again = open("pss:/full/grow", PSS2_MODE_EXISTING);
    for (int i = 0; i < stored; ++i) EXPECT_EQ(get(again, "k" + std::to_string(i)), value_of(i)) << "record " << i;

    // Room again: the write that failed goes through.
    make_room();
    EXPECT_EQ(put(again, "k" + std::to_string(stored), value_of(stored)), 0u);
    EXPECT_EQ(get(again, "k" + std::to_string(stored)), value_of(stored));
}

TEST_F(FullDisk, ANewStoreOnAFullFileSystemIsRefusedOrWritesCleanly) {
    for (size_t leave : {size_t{0}, size_t{8192}, size_t{40960}}) {
        SCOPED_TRACE("room left: " + std::to_string(leave));
        fill(leave);
        const std::string name = "pss:/full/fresh" + std::to_string(leave);
        uint32_t error = 0;
        const uint32_t h = pss2_open(name.c_str(), PSS2_MODE_CREATE, 0x1234, 0, nullptr, &error);
        if (h == 0) {
            EXPECT_EQ(error, PSS_ERR_NOMEM);
        } else {
            // Opened in the room there was: writes succeed or fail, never fault.
            for (int i = 0; i < 50; ++i) {
                const uint32_t rc = put(h, "k" + std::to_string(i), value_of(i));
                if (rc != 0) {
                    EXPECT_EQ(rc, PSS_ERR_NOMEM);
                    break;
                }
            }
            pss2_close(h);
        }
        make_room();
        // With room, the same store opens and takes records.
        const uint32_t later = open(name, PSS2_MODE_CREATE);
        EXPECT_EQ(put(later, "after", "room"), 0u);
        EXPECT_EQ(get(later, "after"), "room");
        pss2_close(later);
    }
}

}  // namespace
