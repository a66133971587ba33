// SPDX-License-Identifier: Apache-2.0
// The service's trace file: open, close, removal, and a planted link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qorm/qorm.h"
#include "support/testkit_helpers.h"
#include "support/trace_dir.h"

namespace {

// Switches the library's trace on and off through qorm_sdb_trace_enable and checks the return
// code, the global stream and the file on disk. The file name ends in the process id, so each
// process works on a file of its own. Several tests first put something in the file's place (an
// old file, a link, a FIFO) and then look at whether enabling replaces or refuses it. The fixture
// closes a stream left open and unlinks the path, so each test starts with the trace closed.
std::string trace_name() { return "/qorm_trc_" + std::string(qorm_proc_name) + "." + std::to_string(getpid()); }

// The path the library names, and where its calls reach in this program.
std::string system_path() { return qt::kSystemTraceDir + trace_name(); }
std::string trace_path() { return qt::trace_dir() + trace_name(); }

// lstat looks at the name itself, so a symbolic link with no target still counts as existing.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class TraceFile : public testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so an unwritable directory is
    // reported once and not as a string of odd errors.
    void SetUp() override { ASSERT_EQ(access(qt::trace_dir().c_str(), W_OK), 0) << qt::trace_dir(); }
    void TearDown() override {
        // A stream left open would make the next test's first enable return 0x41270001.
        if (qorm_trc_fstrm != nullptr) qorm_sdb_trace_enable(0);
        unlink(trace_path().c_str());
    }
};

TEST_F(TraceFile, OpenTwiceKeepsTheFirstStream) {
    EXPECT_EQ(qorm_sdb_trace_enable(1), 0u);
    FILE *first = qorm_trc_fstrm;
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(exists(trace_path()));
    // The same code answers a second open and a close with nothing open. The first stream must
    // survive the refused call.
    EXPECT_EQ(qorm_sdb_trace_enable(1), 0x41270001u);
    EXPECT_EQ(qorm_trc_fstrm, first);
    // The stream is the service's: it can write and read back.
    fputs("trace line\n", qorm_trc_fstrm);
    // Without the flush the 11 bytes would still sit in the stdio buffer and stat would see an
    // empty file.
    fflush(qorm_trc_fstrm);
    struct stat st;
    ASSERT_EQ(stat(trace_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 11);
}

TEST_F(TraceFile, CloseRemovesTheFileAndOnlyWorksWhenOpen) {
    EXPECT_EQ(qorm_sdb_trace_enable(0), 0x41270001u);
    ASSERT_EQ(qorm_sdb_trace_enable(1), 0u);
    EXPECT_EQ(qorm_sdb_trace_enable(0), 0u);
    EXPECT_EQ(qorm_trc_fstrm, nullptr);
    EXPECT_FALSE(exists(trace_path()));
    EXPECT_EQ(qorm_sdb_trace_enable(0), 0x41270001u);
}

TEST_F(TraceFile, CloseAfterSomeoneRemovedTheFileIsQuiet) {
    ASSERT_EQ(qorm_sdb_trace_enable(1), 0u);
    // The open stream keeps working on the unlinked file, so only the library's own removal finds
    // nothing, and that must not count as an error.
    ASSERT_EQ(unlink(trace_path().c_str()), 0);
    uint32_t rc = 1;
    const std::string err = qt::capture_stderr([&] { rc = qorm_sdb_trace_enable(0); });
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(err, "");
}

TEST_F(TraceFile, PlantedSymbolicLinkIsNotFollowed) {
    const std::string target = qt::trace_dir() + "/qorm_trc_target." + std::to_string(getpid());
    // The target must be absent beforehand: if the link were followed, the open would create it,
    // and that is what exists(target) looks for.
    unlink(target.c_str());
    ASSERT_EQ(symlink(target.c_str(), trace_path().c_str()), 0);
    uint32_t rc = 0;
    const std::string err = qt::capture_stderr([&] { rc = qorm_sdb_trace_enable(1); });
    // The low bits carry errno. With ELOOP at 40, as on Linux, the code is 0x81270028.
    EXPECT_EQ(rc, 0x81270000u | ELOOP);
    EXPECT_EQ(qorm_trc_fstrm, nullptr);
    EXPECT_FALSE(exists(target));
    EXPECT_EQ(err, "fopen(" + system_path() + ", ...) FAILED, errno = " + std::to_string(ELOOP) + " (" +
                       strerror(ELOOP) + ")\n");
}

// A file that cannot be opened reads as an empty string.
std::string read_all(const std::string &path) {
    std::string out;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[256];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        fclose(f);
    }
    return out;
}

// A failed ASSERT here leaves only this helper; the calling test goes on.
void write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

// A file of ours left by a dead process of the same id, or planted as a
// second name of a file of ours: never written through, a fresh private
// file takes its place.
TEST_F(TraceFile, FileOfOursInTheWayIsReplacedByAFreshPrivateOne) {
    const std::string keep = qt::trace_dir() + "/qorm_trc_keep." + std::to_string(getpid());
    write_file(keep, "keep\n");
    struct Case {
        const char *what;
        bool hard_link;
    } cases[] = {{"stale file", false}, {"second name of another file", true}};
    // With no umask in force, the 0600 checked below has to come from the library.
    const mode_t old_mask = umask(0);
    for (const Case &c : cases) {
        if (c.hard_link) {
            ASSERT_EQ(link(keep.c_str(), trace_path().c_str()), 0);
        } else {
            write_file(trace_path(), "stale\n");
            chmod(trace_path().c_str(), 0666);
        }
        ASSERT_EQ(qorm_sdb_trace_enable(1), 0u) << c.what;
        fputs("new\n", qorm_trc_fstrm);
        fflush(qorm_trc_fstrm);
        struct stat st;
        ASSERT_EQ(lstat(trace_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
        // Writing through the planted hard link would show a link count of 2 here.
        EXPECT_EQ(st.st_nlink, 1u) << c.what;
        EXPECT_EQ(read_all(trace_path()), "new\n") << c.what;
        EXPECT_EQ(qorm_sdb_trace_enable(0), 0u);
    }
    umask(old_mask);
    EXPECT_EQ(read_all(keep), "keep\n");
    unlink(keep.c_str());
}

// What someone else put in the file's place is refused, not opened: a
// FIFO (whose reader would get the trace, and whose open could block) and
// another user's file.
TEST_F(TraceFile, FifoOrAnotherUsersFileIsRefused) {
    struct Case {
        const char *what;
        bool fifo;
        uid_t owner;
    } cases[] = {{"FIFO of ours", true, geteuid()}, {"FIFO of another user", true, 65534},
                 {"another user's file", false, 65534}};
    for (const Case &c : cases) {
        // Skips one case only; GTEST_SKIP would leave the whole test.
        if (c.owner != geteuid() && geteuid() != 0) {
            std::printf("skipped \"%s\": making another user's file needs root\n", c.what);
            continue;
        }
        if (c.fifo)
            ASSERT_EQ(mkfifo(trace_path().c_str(), 0666), 0);
        else
            write_file(trace_path(), "theirs\n");
        // The umask trims the mode at creation. Setting it afterwards keeps plain permissions from
        // being the reason for the refusal.
        ASSERT_EQ(chmod(trace_path().c_str(), 0666), 0);
        ASSERT_EQ(lchown(trace_path().c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        uint32_t rc = 0;
        const std::string err = qt::capture_stderr([&] { rc = qorm_sdb_trace_enable(1); });
        EXPECT_EQ(rc, 0x81270000u | EEXIST) << c.what;
        EXPECT_EQ(qorm_trc_fstrm, nullptr) << c.what;
        EXPECT_EQ(err, "fopen(" + system_path() + ", ...) FAILED, errno = " + std::to_string(EEXIST) + " (" +
                           strerror(EEXIST) + ")\n")
            << c.what;
        // Opening a FIFO for reading would block here, as it has no writer.
        if (!c.fifo) {
            EXPECT_EQ(read_all(trace_path()), "theirs\n");
        }
        if (qorm_trc_fstrm != nullptr) qorm_sdb_trace_enable(0);
        unlink(trace_path().c_str());
    }
}

TEST_F(TraceFile, SettingOpensItAtLoad) {
    // The setting is read at load, which is long past in this process, so a child is started with
    // it.
    EXPECT_EQ(qt::run_self({"PLATFORM_SETTINGS=enable_qorm_trc=1"}, "TraceFile.ChildHasTraceFileOpen"), 0);
}

TEST_F(TraceFile, ChildHasTraceFileOpen) {
    if (!qt::in_child()) GTEST_SKIP() << "runs in the child of SettingOpensItAtLoad";
    EXPECT_NE(qorm_trc_fstrm, nullptr);
    EXPECT_TRUE(exists(trace_path()));
}

}  // namespace
