// SPDX-License-Identifier: Apache-2.0
// SDB files stay below the platform root and private to this user: the
// data file and LMDB's lock file are made by us, never through a link,
// and nothing of another user is used.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/testkit.h"
#include "sdb_fixture.h"

namespace fs = std::filesystem;

namespace {

using SdbIsolation = SdbTest;

constexpr uid_t kOtherUser = 65534;

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t mode_of(const std::string &path) {
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// LMDB used to open "<file>-lock" itself with O_CREAT: a link planted
// there made any file the link names, outside the root too, its lock
// table. LMDB keeps no lock file now; a link left under that name is
// never opened, whether the SDB is new or made before.
TEST_F(SdbIsolation, LinkPlantedAsTheLockFileIsNeverFollowed) {
    const std::string victim = base_ + "/victim";
    std::ofstream(victim) << "precious";
    const std::string dir = root_ + "/sdb/volatile/d";
    ASSERT_TRUE(fs::create_directories(dir));
    for (const std::string uri : {"volatile:/d/fresh", "volatile:/d/made"}) {
        const std::string leaf = dir + "/" + uri.substr(uri.rfind('/') + 1) + ".mdb";
        if (uri.ends_with("made")) {
            ASSERT_EQ(sdb_pub_create(uri.c_str()), 0u);
            sdb_stub_reset();  // forget the open file: the next use opens it again
        }
        ASSERT_EQ(symlink(victim.c_str(), (leaf + "-lock").c_str()), 0);
        EXPECT_EQ(sdb_pub_create(uri.c_str()), uri.ends_with("made") ? SDB_ERR_EXISTS : 0u) << uri;
        EXPECT_EQ(sdb_pub_write(uri.c_str(), "k", 1, "v", 1), 0u) << uri;
        EXPECT_EQ(sdb_open(uri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u) << uri;
        const std::string kept = read_all(victim);
        EXPECT_TRUE(kept == "precious") << uri << ": the file outside now holds " << kept.size() << " bytes";
        EXPECT_TRUE(fs::is_symlink(leaf + "-lock")) << uri;
    }
}

// A peer of the same user swaps a name beside an SDB file, in a loop, for
// a link to a file outside the root while a service opens the SDB again
// and again: what the open checked must be what it uses, so the file
// outside is never written, whatever the timing.
TEST_F(SdbIsolation, LinksSwappedInWhileTheSdbOpensAreNeverFollowed) {
    struct Case {
        const char *name;
        const char *victim_text;  // LMDB writes over any file as its lock table, only an empty one as its data
        const char *suffix;       // of the name swapped, after "<dir>/x.mdb"
        bool whole_file;          // the data file itself: moved aside and put back around the link
    };
    const Case cases[] = {{"the lock file LMDB made beside the data", "precious", "-lock", false},
                          {"the data file", "", "", true}};
    constexpr int kTries = 2000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sdb_stub_reset();
        const std::string uri = std::string("volatile:/s/x") + (c.whole_file ? "d" : "l");
        const std::string dir = root_ + "/sdb/volatile/s";
        const std::string leaf = dir + "/x" + (c.whole_file ? "d" : "l") + ".mdb";
        const std::string target = leaf + c.suffix, aside = leaf + ".aside", planted = dir + "/planted";
        const std::string victim = base_ + "/victim-" + (c.whole_file ? "d" : "l");
        std::ofstream(victim) << c.victim_text;
        ASSERT_EQ(sdb_pub_create(uri.c_str()), 0u);
        ASSERT_EQ(sdb_pub_write(uri.c_str(), "k", 1, "v", 1), 0u);
        sdb_stub_reset();

        std::atomic<bool> stop{false};
        std::thread peer([&] {
            const std::string fresh = dir + "/fresh";
            while (!stop.load(std::memory_order_relaxed)) {
                if (c.whole_file) {
                    if (rename(target.c_str(), aside.c_str()) != 0) continue;
                } else {
                    const int fd = ::open(fresh.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                    if (fd >= 0) ::close(fd);
                    rename(fresh.c_str(), target.c_str());  // a regular file of ours, as a check wants it
                }
                unlink(planted.c_str());
                if (symlink(victim.c_str(), planted.c_str()) == 0) rename(planted.c_str(), target.c_str());
                if (c.whole_file) {
                    rename(aside.c_str(), target.c_str());
                }
            }
        });
        int tries = 0;
        std::string kept = c.victim_text;
        for (; tries < kTries && kept == c.victim_text; ++tries) {
            sdb_stub_reset();  // each try opens the files afresh
            sdb_pub_write(uri.c_str(), "k", 1, "w", 1);  // refused or done, but never through the link
            kept = read_all(victim);
        }
        stop = true;
        peer.join();
        EXPECT_TRUE(kept == c.victim_text) << "the file outside was written after " << tries << " tries: it holds "
                                           << kept.size() << " bytes";
        if (c.whole_file) rename(aside.c_str(), target.c_str());

        // The peer gone (a link it left beside the file is no matter), the
        // SDB opens as ever and holds what was written last.
        sdb_stub_reset();
        ASSERT_EQ(sdb_open(uri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
        uint32_t rc = 1;
        const sdb_datum_t k{"k", 1};
        const sdb_datum_t *d = sdb_read(uri.c_str(), &k, &rc);
        ASSERT_NE(d, nullptr) << std::hex << rc;
        const std::string value(static_cast<const char *>(d->data), d->len);
        EXPECT_TRUE(value == "v" || value == "w") << value;
    }
}

// A hard link to a file elsewhere is the same file under a second name:
// taken for a store file (or the stand-in's own file beside them), it
// would be cut to LMDB's size or written over. Only a file of one link is
// taken; the name of LMDB's old lock file is not used at all.
TEST_F(SdbIsolation, HardLinkedStoreFilesAreRefused) {
    const std::string dir = root_ + "/sdb/volatile/h";
    ASSERT_TRUE(fs::create_directories(dir));
    struct Case {
        const char *uri;
        const char *linked;  // the file of it that is a link to one outside, below <root>/sdb
        uint32_t made;       // what making the SDB then gives
    };
    const Case cases[] = {{"volatile:/h/data", "volatile/h/data.mdb", SDB_ERR_STORAGE},
                          {"volatile:/h/own", "subscriptions", SDB_ERR_STORAGE},
                          {"volatile:/h/lock", "volatile/h/lock.mdb-lock", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.linked);
        const std::string victim = base_ + "/victim-" + fs::path(c.linked).filename().string();
        std::ofstream(victim) << "precious";
        ASSERT_EQ(link(victim.c_str(), (root_ + "/sdb/" + c.linked).c_str()), 0);
        EXPECT_EQ(sdb_pub_create(c.uri), c.made);
        EXPECT_EQ(sdb_open(c.uri, SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), c.made);
        const std::string kept = read_all(victim);
        EXPECT_TRUE(kept == "precious") << "the file outside now holds " << kept.size() << " bytes";
        if (c.made != 0) {
            ASSERT_EQ(unlink((root_ + "/sdb/" + c.linked).c_str()), 0);  // for the next case
        }
    }
}

TEST_F(SdbIsolation, FilesAreMade0600AndDirectories0700) {
    const mode_t old_mask = umask(0);
    ASSERT_EQ(sdb_pub_create("volatile:/dev/shm/x"), 0u);
    umask(old_mask);
    for (const std::string &d : {root_, root_ + "/sdb", root_ + "/sdb/volatile", root_ + "/sdb/volatile/dev",
                                 root_ + "/sdb/volatile/dev/shm"})
        EXPECT_EQ(mode_of(d), 0700u) << d;
    for (const std::string &f : {root_ + "/sdb/volatile/dev/shm/x.mdb", root_ + "/sdb/subscriptions"})
        EXPECT_EQ(mode_of(f), 0600u) << f;
    EXPECT_FALSE(fs::exists(root_ + "/sdb/volatile/dev/shm/x.mdb-lock")) << "LMDB keeps no lock file";
}

// A directory others may write to, or a file or directory of another
// user, is refused: whoever could write there could swap the files under
// every process sharing the SDB.
TEST_F(SdbIsolation, WhatOthersMayWriteOrOwnIsRefused) {
    const std::string uri = "volatile:/a/x";
    ASSERT_EQ(sdb_pub_create(uri.c_str()), 0u);
    ASSERT_EQ(sdb_pub_write(uri.c_str(), "k", 1, "v", 1), 0u);
    const std::string dirs[] = {root_, root_ + "/sdb", root_ + "/sdb/volatile", root_ + "/sdb/volatile/a"};
    const std::string files[] = {root_ + "/sdb/volatile/a/x.mdb"};
    const auto refused = [&](const std::string &what) {
        sdb_stub_reset();  // each check opens the files again
        EXPECT_EQ(sdb_open(uri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), SDB_ERR_STORAGE) << what;
        EXPECT_EQ(sdb_pub_write(uri.c_str(), "k", 1, "w", 1), SDB_ERR_STORAGE) << what;
    };
    for (const std::string &d : dirs) {
        ASSERT_EQ(chmod(d.c_str(), 0777), 0);
        refused(d + " 0777");
        ASSERT_EQ(chmod(d.c_str(), 0700), 0);
    }
    if (geteuid() == 0) {
        for (const std::string &path : dirs) {
            ASSERT_EQ(lchown(path.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
            refused(path + " of another user");
            ASSERT_EQ(lchown(path.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
        }
        for (const std::string &path : files) {
            ASSERT_EQ(lchown(path.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
            refused(path + " of another user");
            ASSERT_EQ(lchown(path.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
        }
    } else {
        std::printf("another user's files are not tried: that needs root\n");
    }
    sdb_stub_reset();
    ASSERT_EQ(sdb_open(uri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    uint32_t rc = 1;
    const sdb_datum_t k{"k", 1};
    const sdb_datum_t *d = sdb_read(uri.c_str(), &k, &rc);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(d->data), d->len), "v");
}

// A new SDB beside one this process has open goes through the same
// directories again: a level changed since then is checked (or refused)
// again, without any reset in between.
TEST_F(SdbIsolation, DirectoriesChangedSinceAnOpenBesideAreCheckedAgain) {
    ASSERT_EQ(sdb_pub_create("volatile:/a/x"), 0u);
    const std::string dirs[] = {root_, root_ + "/sdb", root_ + "/sdb/volatile", root_ + "/sdb/volatile/a"};
    int n = 0;
    for (const std::string &d : dirs) {
        const std::string uri = "volatile:/a/w" + std::to_string(n++);
        ASSERT_EQ(chmod(d.c_str(), 0777), 0);
        EXPECT_EQ(sdb_pub_create(uri.c_str()), SDB_ERR_STORAGE) << d << " 0777";
        ASSERT_EQ(chmod(d.c_str(), 0700), 0);
        EXPECT_EQ(sdb_pub_create(uri.c_str()), 0u) << d << " 0700 again";
    }

    // A level swapped for a link to a directory of ours: refused, nothing made there.
    const std::string a = root_ + "/sdb/volatile/a", moved = root_ + "/sdb/volatile/a_moved";
    ASSERT_EQ(rename(a.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), a.c_str()), 0);
    EXPECT_EQ(sdb_pub_create("volatile:/a/linked"), SDB_ERR_STORAGE);
    EXPECT_FALSE(fs::exists(moved + "/linked.mdb"));
    ASSERT_EQ(unlink(a.c_str()), 0);

    // The tree removed and made again: a new SDB lands in the new one, where others look.
    fs::remove_all(root_ + "/sdb");
    EXPECT_EQ(sdb_pub_create("volatile:/a/again"), 0u);
    EXPECT_TRUE(fs::exists(root_ + "/sdb/volatile/a/again.mdb"));
    EXPECT_EQ(mode_of(root_ + "/sdb/volatile/a"), 0700u);
}

// The same for changes another process makes, and for a forked child
// that opens SDBs of its own meanwhile: what it looks at does not hide a
// change from its parent.
TEST_F(SdbIsolation, DirectoriesChangedByAnotherProcessAreCheckedAgain) {
    ASSERT_EQ(sdb_pub_create("volatile:/a/x"), 0u);
    const std::string dirs[] = {root_, root_ + "/sdb", root_ + "/sdb/volatile", root_ + "/sdb/volatile/a"};
    int n = 0;
    for (const std::string &d : dirs) {
        const std::string mine = "volatile:/a/w" + std::to_string(n), childs = "volatile:/a/c" + std::to_string(n);
        ++n;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (chmod(d.c_str(), 0777) != 0) _exit(2);
            _exit(sdb_pub_create(childs.c_str()) == SDB_ERR_STORAGE ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << d << ": the child's own open was not refused";
        EXPECT_EQ(sdb_pub_create(mine.c_str()), SDB_ERR_STORAGE) << d << " 0777 by another process";
        ASSERT_EQ(chmod(d.c_str(), 0700), 0);
        EXPECT_EQ(sdb_pub_create(mine.c_str()), 0u) << d << " 0700 again";
    }

    // The tree moved away by another process and made again: a new SDB lands in the new one.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::error_code ec;
        fs::rename(root_ + "/sdb", root_ + "/sdb_moved", ec);
        fs::create_directories(root_ + "/sdb/volatile/a", ec);
        for (const char *d : {"/sdb", "/sdb/volatile", "/sdb/volatile/a"}) chmod((root_ + d).c_str(), 0700);
        _exit(ec ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(sdb_pub_create("volatile:/a/moved"), 0u);
    EXPECT_TRUE(fs::exists(root_ + "/sdb/volatile/a/moved.mdb"));
    EXPECT_FALSE(fs::exists(root_ + "/sdb_moved/volatile/a/moved.mdb"));
}

// A level changed just after the walk checked it, before anything
// watches it: that open is refused, and later ones check it again.
TEST_F(SdbIsolation, ALevelChangedRightAfterItsWalkIsNotTrusted) {
    ASSERT_EQ(sdb_pub_create("volatile:/a/x"), 0u);
    struct Change {
        std::string dir;
        int runs = 0;
    } change{root_ + "/sdb/volatile/b"};
    ASSERT_EQ(pf_set_test_point(
                  "sdb_dirs_walked",
                  [](void *ctx) {
                      auto *c = static_cast<Change *>(ctx);
                      if (c->runs++ == 0) chmod(c->dir.c_str(), 0777);
                  },
                  &change),
              0u);
    EXPECT_EQ(sdb_pub_create("volatile:/b/y"), SDB_ERR_STORAGE);
    EXPECT_EQ(change.runs, 1);
    EXPECT_EQ(sdb_pub_create("volatile:/b/z"), SDB_ERR_STORAGE) << "0777 still";
    pf_set_test_point("sdb_dirs_walked", nullptr, nullptr);
    ASSERT_EQ(chmod(change.dir.c_str(), 0700), 0);
    EXPECT_EQ(sdb_pub_create("volatile:/b/y"), 0u);
    EXPECT_EQ(sdb_pub_create("volatile:/a/x2"), 0u);
}

// A forked child that opens SDBs elsewhere below the root while its
// parent keeps its own directories: a change of the parent's directory
// made meanwhile is still seen by the parent.
TEST_F(SdbIsolation, AChildsOpensDoNotHideAChangeFromItsParent) {
    ASSERT_EQ(sdb_pub_create("volatile:/a/x"), 0u);
    ASSERT_EQ(sdb_pub_create("volatile:/b/x"), 0u);
    const std::string a = root_ + "/sdb/volatile/a";
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    const auto step = [](int fd) {
        char c = 0;
        return read(fd, &c, 1) == 1;
    };
    const auto tell = [](int fd) { return write(fd, "s", 1) == 1; };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Its first open goes elsewhere, then the parent's directory changes, then it opens again.
        bool ok = sdb_pub_create("volatile:/b/c1") == 0 && tell(to_parent[1]) && step(to_child[0]);
        ok = ok && chmod(a.c_str(), 0777) == 0 && sdb_pub_create("volatile:/b/c2") == 0 && tell(to_parent[1]);
        _exit(ok ? 0 : 1);
    }
    ASSERT_TRUE(step(to_parent[0]));
    EXPECT_EQ(sdb_pub_create("volatile:/a/p1"), 0u);
    ASSERT_TRUE(tell(to_child[1]));
    ASSERT_TRUE(step(to_parent[0]));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(sdb_pub_create("volatile:/a/p2"), SDB_ERR_STORAGE) << "changed by the child";
    ASSERT_EQ(chmod(a.c_str(), 0700), 0);
    EXPECT_EQ(sdb_pub_create("volatile:/a/p2"), 0u);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

}  // namespace
