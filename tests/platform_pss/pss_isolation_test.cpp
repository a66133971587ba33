// SPDX-License-Identifier: Apache-2.0
// Nobody but this user reaches a store: the root and every directory
// below it private, files made 0600, anything of another user refused,
// and a store another process writes never replaced under it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pss_fixture.h"

namespace fs = std::filesystem;

namespace {

using Isolation = PssTest;

constexpr uid_t kOtherUser = 65534;

mode_t mode_of(const std::string &path) {
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_F(Isolation, DirectoriesAreMade0700AndFiles0600) {
    const mode_t old_mask = umask(0);
    const uint32_t h = open("pss:/a/b/tokens", PSS2_MODE_CREATE);
    umask(old_mask);
    ASSERT_EQ(put(h, "k", "v"), 0u);
    for (const std::string &dir : {root_, root_ + "/pss", root_ + "/pss/a", root_ + "/pss/a/b"})
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    EXPECT_EQ(mode_of(root_ + "/pss/a/b/tokens.mdb"), 0600u);
}

// A directory someone else may write to lets them swap a store's file
// under its writer: the root and every directory below it are refused
// unless private to this user, for every mode, and nothing is changed.
TEST_F(Isolation, RootOrDirectoryOthersMayWriteIsRefused) {
    const uint32_t h = open("pss:/a/x", PSS2_MODE_CREATE);
    ASSERT_EQ(put(h, "k", "v"), 0u);
    pss2_close(h);
    for (const std::string &dir : {root_, root_ + "/pss", root_ + "/pss/a"}) {
        for (mode_t loose : {0770, 0707, 01777}) {
            ASSERT_EQ(chmod(dir.c_str(), loose), 0);
            for (uint32_t mode : {PSS2_MODE_CREATE, PSS2_MODE_EXISTING, PSS2_MODE_RECEIVED, PSS2_MODE_TRANSFER})
                EXPECT_EQ(open_error("pss:/a/x", mode), PSS_ERR_FAILURE) << dir << " " << std::oct << loose;
            EXPECT_EQ(pss2_destroy("pss:/a/x"), PSS_ERR_FAILURE) << dir;
            EXPECT_EQ(mode_of(dir), loose) << "left as found";
        }
        ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    }
    const uint32_t again = open("pss:/a/x", PSS2_MODE_EXISTING);
    EXPECT_EQ(get(again, "k"), "v");
}

// Another user who made the root, a directory or a store file first (the
// old fixed root in /tmp invited that) gets nothing of ours into it.
TEST_F(Isolation, AnotherUsersRootDirectoryOrFileIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "making another user's files needs root";
    const uint32_t h = open("pss:/a/x", PSS2_MODE_CREATE);
    ASSERT_EQ(put(h, "k", "v"), 0u);
    pss2_close(h);
    for (const std::string &path : {root_, root_ + "/pss", root_ + "/pss/a", root_ + "/pss/a/x.mdb"}) {
        ASSERT_EQ(lchown(path.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
        for (uint32_t mode : {PSS2_MODE_CREATE, PSS2_MODE_EXISTING, PSS2_MODE_RECEIVED, PSS2_MODE_TRANSFER})
            EXPECT_EQ(open_error("pss:/a/x", mode), PSS_ERR_FAILURE) << path << " mode " << mode;
        ASSERT_EQ(lchown(path.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    }
    // A root of theirs that does not hold our stores yet: nothing is made in it.
    const std::string theirs = base_ + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(pf_set_root(theirs.c_str()), 0);
    EXPECT_EQ(open_error("pss:/a/x", PSS2_MODE_CREATE), PSS_ERR_FAILURE);
    EXPECT_TRUE(fs::is_empty(theirs));
}

// The default root is chosen by us, so it is never reached through a link
// someone planted in its place.
TEST_F(Isolation, DefaultRootIsNeverALink) {
    const std::string runtime = base_ + "/run";
    const std::string elsewhere = base_ + "/elsewhere";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (runtime + "/qorm_platform_root").c_str()), 0);
    const char *saved = getenv("XDG_RUNTIME_DIR");
    const std::string keep = saved != nullptr ? saved : "";
    const char *saved_root = getenv("PLATFORM_ROOT");
    const std::string keep_root = saved_root != nullptr ? saved_root : "";
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    unsetenv("PLATFORM_ROOT");
    ASSERT_EQ(pf_set_root(nullptr), 0);
    ASSERT_EQ(std::string(pf_root()), runtime + "/qorm_platform_root");
    EXPECT_EQ(open_error("x", PSS2_MODE_CREATE), PSS_ERR_FAILURE);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // Without the link, the default root is made private.
    ASSERT_EQ(unlink((runtime + "/qorm_platform_root").c_str()), 0);
    const uint32_t h = open("x", PSS2_MODE_CREATE);
    EXPECT_NE(h, 0u);
    pss2_close(h);
    EXPECT_EQ(mode_of(runtime + "/qorm_platform_root"), 0700u);
    if (saved != nullptr) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
    if (saved_root != nullptr) setenv("PLATFORM_ROOT", keep_root.c_str(), 1);
    ASSERT_EQ(pf_set_root(root_.c_str()), 0);
}

// The transfer open of a store another process is writing must not take
// the file from under it: that process's records would go to an unnamed
// file and be lost. It is refused while held, and works once released.
TEST_F(Isolation, TransferOpenOfAStoreAnotherProcessHoldsIsBusy) {
    const std::string name = "volatile:/gsync/held_tokens";
    int ready[2], release[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(release[1]);
        uint32_t error = 0;
        const uint32_t h = pss2_open(name.c_str(), PSS2_MODE_CREATE, 0, 0, nullptr, &error);
        char c = h != 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        // Still writing after the other process's transfer open.
        const pss2_datum_t k{"k", 1}, v{"written", 7};
        c = pss2_store(h, &k, &v) == 0 && pss2_close(h) == 0 ? 'y' : 'n';
        (void)!write(done[1], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(open_error(name.c_str(), PSS2_MODE_TRANSFER), PSS_ERR_BUSY);
    (void)!write(release[1], "x", 1);
    ASSERT_EQ(read(done[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    for (int fd : {ready[0], ready[1], release[0], release[1], done[0], done[1]}) close(fd);

    const uint32_t h = open(name, PSS2_MODE_EXISTING);
    EXPECT_EQ(get(h, "k"), "written") << "the holder's record reached the named store";
    pss2_close(h);
    // Released, the transfer open replaces the store.
    const uint32_t fresh = open(name, PSS2_MODE_TRANSFER);
    uint32_t error = 0;
    EXPECT_EQ(get(fresh, "k", &error), std::nullopt);
    EXPECT_EQ(error, PSS_ERR_NOT_FOUND);
}

}  // namespace
