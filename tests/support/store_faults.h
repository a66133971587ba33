/* SPDX-License-Identifier: Apache-2.0 */
// Faults the stand-in's stores must survive, for their tests: a writer
// killed mid-change (its progress counted on a page it shares with the
// test), and a file system that fills up (a small tmpfs of the test's own).
#ifndef QORM_TEST_STORE_FAULTS_H
#define QORM_TEST_STORE_FAULTS_H

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace qt {

// Written by a child, read by the parent: `acked` after each call that
// returned 0, `started` before each call (a count over all children).
struct Progress {
    std::atomic<int64_t> acked;
    std::atomic<int64_t> started;
};

// A Progress on a page shared with the children forked later; null when
// no page could be mapped.
inline Progress *shared_progress() {
    void *p = mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) Progress{};
}

inline void release_progress(Progress *p) {
    if (p != nullptr) munmap(p, sizeof(Progress));
}

// A 2 MiB tmpfs at `dir` (made here), in a mount namespace of this
// process's own, so the mount goes with it however the test ends.
class SmallTmpfs {
public:
    // False, with the reason, where none can be mounted (it needs root with CAP_SYS_ADMIN).
    bool mount_at(const std::string &dir, std::string *why) {
        dir_ = dir;
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = std::string("mkdir: ") + strerror(errno);
            return false;
        }
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
            *why = std::string("no tmpfs can be mounted here (") + strerror(errno) +
                   "): needs root with CAP_SYS_ADMIN";
            return false;
        }
        mounted_ = true;
        return true;
    }

    void unmount() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

    // Fills the file system up to the last block, but for `leave` bytes;
    // false when the filler could not be made or shrunk.
    bool fill(size_t leave = 0) {
        const std::string filler = dir_ + "/filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0) return false;
        for (size_t chunk : {size_t{65536}, size_t{4096}}) {
            const std::string block(chunk, '\0');
            while (write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
            }
        }
        close(fd);
        if (leave == 0) return true;
        // Hand back what was asked for: the filler shrinks by that much.
        struct stat st{};
        if (stat(filler.c_str(), &st) != 0) return false;
        const off_t keep = st.st_size > static_cast<off_t>(leave) ? st.st_size - static_cast<off_t>(leave) : 0;
        return truncate(filler.c_str(), keep) == 0;
    }

    // Room again: the filler goes.
    bool make_room() { return unlink((dir_ + "/filler").c_str()) == 0; }

private:
    std::string dir_;
    bool mounted_ = false;
};

}  // namespace qt

#endif
