// SPDX-License-Identifier: Apache-2.0
// SDB files written through their map: a commit cut short inside LMDB's
// meta page is taken back to the last whole commit, and a file system that
// fills up fails a change instead of faulting.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/pss_testkit.h"
#include "platform/testkit.h"
#include "sdb_fixture.h"
#include "support/store_faults.h"

namespace {

std::string read_text(const std::string &uri, const std::string &key, uint32_t *rc) {
    const sdb_datum_t k{key.data(), static_cast<uint32_t>(key.size())};
    const sdb_datum_t *d = sdb_read(uri.c_str(), &k, rc);
    return d != nullptr ? std::string(static_cast<const char *>(d->data), d->len) : std::string();
}

uint32_t write_text(const std::string &uri, const std::string &key, const std::string &value) {
    return sdb_pub_write(uri.c_str(), key.data(), static_cast<uint32_t>(key.size()), value.data(),
                         static_cast<uint32_t>(value.size()));
}

// ---- a commit cut short inside LMDB ----

// LMDB 0.9 on a 64-bit host: a meta page is the page header (16 bytes) and
// MDB_meta, whose main tree has md_entries and md_root at 0x68..0x77 and
// whose txnid is at 0x80. liblmdb stores that pair after the txnid when it
// commits through its writable map. The stand-in names the commit under
// way in its own file (the SDB's block) while it runs; a writer killed
// between the two stores leaves the files this fixture makes.
class SdbTornMeta : public SdbTest {
protected:
    static constexpr off_t kMain = 16 + 0x68, kTxnid = 16 + 0x80;
    static off_t psize() { return static_cast<off_t>(sysconf(_SC_PAGESIZE)); }

    std::string file() const { return root_ + "/sdb/volatile/dev/shm/torn.mdb"; }

    // The commit under way, as the stand-in names it in the SDB's block.
    static void mark_under_way(uint64_t txnid) {
        char path[4096];
        uint64_t offset = 0;
        ASSERT_EQ(sdb_stub_subscription_block(kUri, path, sizeof path, &offset), 0u);
        const int fd = ::open(path, O_RDWR);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(pwrite(fd, &txnid, 8, static_cast<off_t>(offset + 8)), 8);
        ::close(fd);
    }

    static uint64_t txnid(int fd, int page) {
        uint64_t t = 0;
        EXPECT_EQ(pread(fd, &t, 8, page * psize() + kTxnid), 8);
        return t;
    }

    // An SDB whose newest meta names the main tree of two commits before:
    // "a" was 1, then 2 (committed), then 3 (the torn commit).
    void make_torn() {
        ASSERT_EQ(sdb_pub_create(kUri), 0u);
        ASSERT_EQ(write_text(kUri, "a", "1"), 0u);
        const int fd = ::open(file().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const uint64_t first = std::max(txnid(fd, 0), txnid(fd, 1));
        ASSERT_EQ(write_text(kUri, "a", "2"), 0u);
        const int torn_page = static_cast<int>((first + 2) & 1);  // holds commit `first` until the third one
        ASSERT_EQ(txnid(fd, torn_page), first);
        unsigned char stale[16];
        ASSERT_EQ(pread(fd, stale, sizeof stale, torn_page * psize() + kMain), 16);
        ASSERT_EQ(write_text(kUri, "a", "3"), 0u);
        ASSERT_EQ(txnid(fd, torn_page), first + 2);
        // As a process killed there: nothing of it open any more.
        sdb_stub_reset();
        unsigned char now[16];
        ASSERT_EQ(pread(fd, now, sizeof now, torn_page * psize() + kMain), 16);
        ASSERT_NE(memcmp(now, stale, 16), 0) << "the torn commit moved the root";
        ASSERT_EQ(pwrite(fd, stale, sizeof stale, torn_page * psize() + kMain), 16);
        close(fd);
        mark_under_way(first + 2);
        sdb_stub_reset();
    }

    static constexpr const char *kUri = "volatile:/dev/shm/torn";
};

TEST_F(SdbTornMeta, TheNextProcessTakesUpFromTheLastWholeCommit) {
    make_torn();
    ASSERT_EQ(sdb_open(kUri, SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    uint32_t rc = 0;
    EXPECT_EQ(read_text(kUri, "a", &rc), "2") << "the last whole commit, not the one before it";

    // The free list the torn meta carried is gone with it: pages are not
    // handed out twice. Heavy rewriting afterwards leaves every record whole.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 400; ++i)
            ASSERT_EQ(write_text(kUri, "k" + std::to_string(i), std::string(50 + i % 70, char('a' + (i + round) % 26))),
                      0u);
    sdb_stub_reset();
    ASSERT_EQ(sdb_open(kUri, SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    EXPECT_EQ(read_text(kUri, "a", &rc), "2");
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(read_text(kUri, "k" + std::to_string(i), &rc), std::string(50 + i % 70, char('a' + (i + 2) % 26)))
            << i;
}

TEST_F(SdbTornMeta, AWholeCommitNamedUnderWayIsKept) {
    // A writer killed after its meta page was whole, or one that had not
    // cleared the word yet: its commit stands.
    ASSERT_EQ(sdb_pub_create(kUri), 0u);
    ASSERT_EQ(write_text(kUri, "a", "1"), 0u);
    ASSERT_EQ(write_text(kUri, "a", "2"), 0u);
    sdb_stub_reset();
    const int fd = ::open(file().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint64_t newest = std::max(txnid(fd, 0), txnid(fd, 1));
    close(fd);
    mark_under_way(newest);
    sdb_stub_reset();
    ASSERT_EQ(sdb_open(kUri, SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    uint32_t rc = 0;
    EXPECT_EQ(read_text(kUri, "a", &rc), "2");
    ASSERT_EQ(write_text(kUri, "a", "3"), 0u);
    EXPECT_EQ(read_text(kUri, "a", &rc), "3");
}

// A writer killed inside its commit, for real: another process stops at
// the moment it commits (the stand-in's "sdb_commit" point), and the file
// is left as LMDB leaves it when stopped while writing the meta page: the
// new txnid, free list's tree and last page in, the main tree still the one of two
// commits before. Whatever the stand-in does to know a commit was under
// way, it must have done it before the commit began.
TEST_F(SdbTornMeta, AWriterKilledInsideItsCommitIsTakenBackByTheNextWriter) {
    static constexpr off_t kFreeTree = 16 + 24, kMainTree = 16 + 0x48, kLastPage = 16 + 0x78;
    ASSERT_EQ(sdb_pub_create(kUri), 0u);
    ASSERT_EQ(write_text(kUri, "a", "1"), 0u);
    ASSERT_EQ(write_text(kUri, "a", "2"), 0u);
    const int fd = ::open(file().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint64_t last = std::max(txnid(fd, 0), txnid(fd, 1));
    const uint64_t killed = last + 1;
    const int torn_page = static_cast<int>(killed & 1), whole_page = static_cast<int>(last & 1);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pf_set_test_point("sdb_commit", [](void *) { raise(SIGKILL); }, nullptr);
        write_text(kUri, "a", "3");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer was not stopped in its commit";

    // What LMDB writes of the meta page but the main tree: the free list's tree and the last page.
    for (const auto &[at, len] : {std::pair<off_t, size_t>{kFreeTree, kMainTree - kFreeTree}, {kLastPage, 8}}) {
        unsigned char part[kMainTree - kFreeTree];
        ASSERT_EQ(pread(fd, part, len, whole_page * psize() + at), static_cast<ssize_t>(len));
        ASSERT_EQ(pwrite(fd, part, len, torn_page * psize() + at), static_cast<ssize_t>(len));
    }
    ASSERT_EQ(pwrite(fd, &killed, 8, torn_page * psize() + kTxnid), 8);
    close(fd);

    // The next writer is this process, afresh.
    sdb_stub_reset();
    ASSERT_EQ(write_text(kUri, "b", "after"), 0u);
    ASSERT_EQ(sdb_open(kUri, SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    uint32_t rc = 0;
    EXPECT_EQ(read_text(kUri, "a", &rc), "2") << "the last whole commit";
    EXPECT_EQ(read_text(kUri, "b", &rc), "after");
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(write_text(kUri, "k" + std::to_string(i), std::string(50 + i % 70, char('a' + i % 26))), 0u);
    sdb_stub_reset();
    ASSERT_EQ(sdb_open(kUri, SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    EXPECT_EQ(read_text(kUri, "a", &rc), "2");
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(read_text(kUri, "k" + std::to_string(i), &rc), std::string(50 + i % 70, char('a' + i % 26))) << i;
}

// ---- a file system that fills up ----

// The SDB directory is a small tmpfs of this process's own; where none can
// be mounted (root with CAP_SYS_ADMIN) the tests are skipped.
class SdbFullDisk : public SdbTest {
protected:
    void SetUp() override {
        SdbTest::SetUp();
        mnt_ = root_ + "/sdb";
        ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
        std::string why;
        if (!disk_.mount_at(mnt_, &why)) GTEST_SKIP() << why;
    }
    void TearDown() override {
        sdb_stub_reset();
        disk_.unmount();
        SdbTest::TearDown();
    }

    void fill() { ASSERT_TRUE(disk_.fill()); }
    void make_room() { ASSERT_TRUE(disk_.make_room()); }

    std::string mnt_;
    qt::SmallTmpfs disk_;
};

std::string value_of(int i) { return std::string(3000, static_cast<char>('a' + i % 26)) + std::to_string(i); }

TEST_F(SdbFullDisk, AChangeThatFindsNoRoomFailsAndTheSdbKeepsWhatItHad) {
    const std::string uri = "volatile:/full/grow";
    ASSERT_EQ(sdb_pub_create(uri.c_str()), 0u);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(write_text(uri, "k" + std::to_string(i), value_of(i)), 0u);
    fill();

    // Records that need new pages until one finds no room.
    int stored = 10;
    uint32_t rc = 0;
    for (; stored < 2000; ++stored)
        if ((rc = write_text(uri, "k" + std::to_string(stored), value_of(stored))) != 0) break;
    EXPECT_EQ(rc, SDB_ERR_STORAGE) << "a full file system must fail the change, after " << stored << " records";
    ASSERT_EQ(sdb_open(uri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    uint32_t got = 0;
    for (int i = 0; i < stored; ++i) EXPECT_EQ(read_text(uri, "k" + std::to_string(i), &got), value_of(i)) << i;
    read_text(uri, "k" + std::to_string(stored), &got);
    EXPECT_EQ(got, SDB_ERR_NO_RECORD) << "the failed change left nothing";

    // As a process that starts afresh, still on the full file system.
    sdb_stub_reset();
    ASSERT_EQ(sdb_open(uri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    for (int i = 0; i < stored; ++i) EXPECT_EQ(read_text(uri, "k" + std::to_string(i), &got), value_of(i)) << i;

    // Room again: the change that failed goes through.
    make_room();
    EXPECT_EQ(write_text(uri, "k" + std::to_string(stored), value_of(stored)), 0u);
    EXPECT_EQ(read_text(uri, "k" + std::to_string(stored), &got), value_of(stored));
}

// A file LMDB made longer without its blocks (it sizes the file to the map
// of whichever process maps most) is sparse: on a full file system its
// pages have no room behind them, and touching one would fault. Its
// changes must fail instead, and go through once there is room.
TEST_F(SdbFullDisk, ASparseFileOnAFullFileSystemFailsItsChangesCleanly) {
    const std::string uri = "volatile:/full/sparse";
    ASSERT_EQ(sdb_pub_create(uri.c_str()), 0u);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(write_text(uri, "k" + std::to_string(i), value_of(i)), 0u);
    sdb_stub_reset();
    const std::string path = mnt_ + "/volatile/full/sparse.mdb";
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(truncate(path.c_str(), st.st_size + (off_t{1} << 20)), 0);
    fill();

    // In a child, so that a fault shows as such.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint32_t rc = 0;
        for (int i = 5; i < 2000 && rc == 0; ++i) rc = write_text(uri, "k" + std::to_string(i), value_of(i));
        _exit(rc == SDB_ERR_STORAGE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the changes faulted with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no change failed with SDB_ERR_STORAGE";

    make_room();
    ASSERT_EQ(write_text(uri, "after", "room"), 0u);
    ASSERT_EQ(sdb_open(uri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    uint32_t rc = 0;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(read_text(uri, "k" + std::to_string(i), &rc), value_of(i)) << i;
    EXPECT_EQ(read_text(uri, "after", &rc), "room");
}

TEST_F(SdbFullDisk, ANewSdbOnAFullFileSystemIsRefused) {
    fill();
    EXPECT_EQ(sdb_pub_create("volatile:/full/fresh"), SDB_ERR_STORAGE);
    make_room();
    ASSERT_EQ(sdb_pub_create("volatile:/full/fresh"), 0u);
    EXPECT_EQ(write_text("volatile:/full/fresh", "after", "room"), 0u);
}

}  // namespace

// ---- finding an SDB's file again ----

namespace {

using SdbFileLookup = SdbTest;

TEST_F(SdbFileLookup, AnSdbOpenedBeforeIsFoundUnderTheRootInForceNow) {
    const std::string uri = "volatile:/dev/shm/lookup";
    const std::string other_root = base_ + "/other";
    uint32_t rc = 0;
    ASSERT_EQ(sdb_pub_create(uri.c_str()), 0u);
    ASSERT_EQ(write_text(uri, "k", "first root"), 0u);
    ASSERT_EQ(sdb_open(uri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    EXPECT_EQ(read_text(uri, "k", &rc), "first root");
    ASSERT_EQ(sdb_close(uri.c_str()), 0u);

    // The same name under another root is another file.
    ASSERT_EQ(pf_set_root(other_root.c_str()), 0);
    ASSERT_EQ(sdb_open(uri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), SDB_ERR_NOT_EXIST);
    ASSERT_EQ(sdb_pub_create(uri.c_str()), 0u);
    ASSERT_EQ(write_text(uri, "k", "other root"), 0u);
    ASSERT_EQ(sdb_open(uri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    EXPECT_EQ(read_text(uri, "k", &rc), "other root");
    ASSERT_EQ(sdb_close(uri.c_str()), 0u);

    ASSERT_EQ(pf_set_root(root_.c_str()), 0);
    ASSERT_EQ(sdb_open(uri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    EXPECT_EQ(read_text(uri, "k", &rc), "first root");
}

}  // namespace
