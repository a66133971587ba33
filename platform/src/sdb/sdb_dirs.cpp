// SPDX-License-Identifier: Apache-2.0
// The directories down to SDB files, held open and watched (sdb_dirs.h).
#include "sdb/sdb_dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/root.h"
#include "core/test_point.h"
#include "platform/pss_codes.h"

namespace pf::sdb {
namespace {

// A level's own changes, and those of the names in it.
constexpr uint32_t kSelfEvents = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

bool same_dir(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

struct HeldDir {
    int fd;
    struct stat st;
    int wd;        /* its watch, -1 when none */
    uint32_t mask; /* what the watch reports */
};

struct DirChain {
    std::string root;
    std::vector<std::string> names; /* below the root, one a level */
    std::vector<HeldDir> levels;    /* root, then one for each name */
    int watch = -1;                 /* the inotify instance, -1 when none */
    bool unwatchable = false;       /* watching failed: every open checks every level */
    bool reported = true;           /* a change may have come since the levels were last checked */

    void unwatch(HeldDir &h) noexcept {
        if (h.wd >= 0 && watch >= 0) inotify_rm_watch(watch, h.wd);
        h.wd = -1;
        h.mask = 0;
    }
    void cut(size_t from) noexcept {
        for (size_t i = from; i < levels.size(); ++i) {
            unwatch(levels[i]);
            close(levels[i].fd);
        }
        if (from < levels.size()) levels.resize(from);
        if (from == 0) root.clear();
        if (names.size() > (from == 0 ? 0 : from - 1)) names.resize(from == 0 ? 0 : from - 1);
    }
    // No more watching in this process (until forget_dirs): checked by stat from now on.
    void stop_watching() noexcept {
        for (HeldDir &h : levels) unwatch(h);
        if (watch >= 0) close(watch);
        watch = -1;
        unwatchable = true;
        reported = true;
    }
};
DirChain g_dirs;

// A forked child shares the parent's inotify instance: events it read
// would be lost to the parent. It lets go of it and checks by stat until
// it watches on its own.
void after_fork_in_child() noexcept {
    if (g_dirs.watch >= 0) close(g_dirs.watch);
    g_dirs.watch = -1;
    g_dirs.reported = true;
    for (HeldDir &h : g_dirs.levels) {
        h.wd = -1;
        h.mask = 0;
    }
}

void register_fork_handler() {
    static const bool done = [] { return pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0; }();
    static_cast<void>(done);
}

bool still_held(const DirChain &c, size_t i) {
    const HeldDir &h = c.levels[i];
    if (i == 0) return pf::root_is(c.root.c_str(), h.st);
    struct stat st;
    return fstatat(c.levels[i - 1].fd, c.names[i - 1].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_dir(st, h.st) && pf::private_dir(st);
}

// Whether an event (`name` empty when it has none) may concern the
// chain: a level's own change, a change of the next level's name, or
// events lost. A watch the kernel let go of is made again after the check.
bool concerns(DirChain &c, int wd, uint32_t mask, const char *name) {
    if ((mask & IN_Q_OVERFLOW) != 0) return true;
    for (size_t i = 0; i < c.levels.size(); ++i) {
        HeldDir &h = c.levels[i];
        if (h.wd != wd) continue;
        if ((mask & IN_IGNORED) != 0) {
            h.wd = -1;
            h.mask = 0;
        }
        if ((mask & (kSelfEvents | IN_IGNORED | IN_UNMOUNT)) != 0) return true;
        return i < c.names.size() && c.names[i] == name;
    }
    return false;  // a watch let go of already
}

// Reads every event queued; `reported` set when one concerns the chain.
void take_events(DirChain &c) {
    if (c.watch < 0) {
        c.reported = true;
        return;
    }
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = read(c.watch, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0 || errno != EAGAIN) c.reported = true;
            return;
        }
        constexpr size_t kHead = sizeof(struct inotify_event);
        for (size_t at = 0; at + kHead <= static_cast<size_t>(n);) {
            struct inotify_event e;
            memcpy(&e, buf + at, kHead);
            if (at + kHead + e.len > static_cast<size_t>(n) || e.len > NAME_MAX + 1) {
                c.reported = true;
                return;
            }
            // The name follows the header, NUL-padded to e.len.
            char name[NAME_MAX + 2] = {};
            memcpy(name, buf + at + kHead, e.len);
            at += kHead + e.len;
            if (concerns(c, e.wd, e.mask, name)) c.reported = true;
        }
    }
}

// Every level watched as its place in the chain needs; then the levels
// whose watch is new checked once more, since a change before the watch
// stood would go unreported. False when such a check fails.
bool watch_levels(DirChain &c) {
    if (c.unwatchable) return true;
    if (c.watch < 0) {
        register_fork_handler();
        c.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (c.watch < 0) {
            c.stop_watching();
            return true;
        }
    }
    size_t first_new = c.levels.size();
    for (size_t i = 0; i < c.levels.size(); ++i) {
        HeldDir &h = c.levels[i];
        const uint32_t need = kSelfEvents | (i + 1 < c.levels.size() ? kNameEvents : 0);
        if (h.wd >= 0 && (h.mask & need) == need) continue;
        char through[64];
        snprintf(through, sizeof through, "/proc/self/fd/%d", h.fd);
        const int wd = inotify_add_watch(c.watch, through, h.mask | need | IN_ONLYDIR);
        if (wd < 0) {
            c.stop_watching();
            return true;
        }
        h.wd = wd;
        h.mask |= need;
        first_new = std::min(first_new, i);
    }
    for (size_t i = first_new; i < c.levels.size(); ++i)
        if (!still_held(c, i)) return false;
    c.reported = false;
    return true;
}

}  // namespace

int store_dir(const pss::StorePath &sp, const char *root, bool create, uint32_t *rc) {
    DirChain &c = g_dirs;
    take_events(c);
    // Nothing reported since every held level was checked and watched:
    // only the root's path is looked at again.
    const bool trusted = !c.reported;
    size_t keep = 0;
    if (c.root == root && !c.levels.empty()) {
        const size_t most = std::min(c.levels.size(), sp.dirs.size() + 1);
        while (keep < most && (keep == 0 || c.names[keep - 1] == sp.dirs[keep - 1]) &&
               ((keep != 0 && trusted) || still_held(c, keep)))
            ++keep;
    }
    c.cut(keep);
    if (keep == 0) c.root = root;
    c.names.reserve(sp.dirs.size());
    c.levels.reserve(sp.dirs.size() + 1);
    for (size_t i = keep; i <= sp.dirs.size(); ++i) {
        std::string name = i == 0 ? std::string() : sp.dirs[i - 1];  // copied before anything is opened
        const int fd = i == 0 ? pf::open_root(root, create) : pf::open_private_dir(c.levels[i - 1].fd, name.c_str(), create);
        HeldDir h{fd, {}, -1, 0};
        if (fd < 0 || fstat(fd, &h.st) != 0) {
            const int e = errno;
            if (fd >= 0) close(fd);
            c.cut(0);
            *rc = e == ENOENT ? PSS_ERR_NO_FILE : e == ENOMEM ? PSS_ERR_NOMEM : PSS_ERR_FAILURE;
            return -1;
        }
        if (i != 0) c.names.push_back(std::move(name));
        c.levels.push_back(h);
    }
    test_point(Point::dirs_walked);
    if (!watch_levels(c)) {
        // Changed while it was walked: refused like a walk that met the change.
        c.cut(0);
        c.reported = true;
        *rc = PSS_ERR_FAILURE;
        return -1;
    }
    return c.levels.back().fd;
}

int sdb_dir() noexcept { return g_dirs.levels.size() > 1 ? g_dirs.levels[1].fd : -1; }

void forget_dirs() noexcept {
    g_dirs.cut(0);
    if (g_dirs.watch >= 0) close(g_dirs.watch);
    g_dirs.watch = -1;
    g_dirs.unwatchable = false;
    g_dirs.reported = true;
}

}  // namespace pf::sdb
