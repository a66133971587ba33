// SPDX-License-Identifier: Apache-2.0
// The stand-in's own file of SDB heads (sdb_heads_file.h).
#include "sdb/sdb_heads_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <new>

#include "core/file_lock.h"
#include "core/root.h"

namespace pf::sdb {

namespace {

// Keeps one shared mapping per platform root and hands out pointers to the heads in it.
// HeadsFile::of opens, checks and maps the file on first use and answers from the table
// afterwards. HeadsFile::head then gives an address in that mapping, first growing the file when
// the index lies beyond the room in the header. Header and growth are written under the file's
// flock, which other processes take too; the room word alone is also read without it.
constexpr uint64_t kMagic = 0x3144454842445351ull;
constexpr size_t kRoomAt = 16;
constexpr const char *kLeaf = "heads";
// The whole map is reserved at once, so it never moves; the file behind it grows.
constexpr size_t kMapBytes = size_t{17} << 20;
// (17825792 - 4096) / 64 = 278464 heads fit the reserved map; a larger index gets null from
// head().
constexpr uint64_t kMostHeads = (kMapBytes - HeadsFile::kHeader) / HeadsFile::kStride;
constexpr uint64_t kFirstHeads = 512;

int allocate(int fd, uint64_t heads) {
    const off_t size = static_cast<off_t>(HeadsFile::kHeader + HeadsFile::kStride * heads);
    // posix_fallocate returns its error instead of setting errno. Where it is not supported,
    // ftruncate sets the size alone.
    const int e = posix_fallocate(fd, 0, size);
    if (e == EOPNOTSUPP || e == EINVAL) return ftruncate(fd, size) == 0 ? 0 : errno;
    return e;
}

using Flock = pf::ExclusiveFlock;

std::map<std::string, std::unique_ptr<HeadsFile>> &files() {
    // Never destroyed, so the HeadsFile pointers handed out hold until the process ends.
    static auto *all = new std::map<std::string, std::unique_ptr<HeadsFile>>;
    return *all;
}

}  // namespace

uint64_t HeadsFile::room() const noexcept {
    return __atomic_load_n(reinterpret_cast<const uint64_t *>(map_ + kRoomAt), __ATOMIC_ACQUIRE);
}

HeadsFile *HeadsFile::of(const std::string &root, int sdb_dir) noexcept {
    try {
        auto &all = files();
        if (auto it = all.find(root); it != all.end()) return it->second.get();
        const int fd = openat(sdb_dir, kLeaf, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        struct stat st{};
        bool ok = fstat(fd, &st) == 0 && pf::own_file(st);
        if (ok) {
            // The first to come makes the header; everyone else reads it whole.
            const Flock lock(fd);
            // Sized again under the lock: another process may have made the header since the first
            // fstat.
            ok = fstat(fd, &st) == 0;
            if (ok && st.st_size < static_cast<off_t>(kHeader)) {
                const uint64_t header[3] = {kMagic, kStride, kFirstHeads};
                ok = allocate(fd, kFirstHeads) == 0 && pwrite(fd, header, sizeof header, 0) == sizeof header;
            } else if (ok) {
                uint64_t header[3] = {};
                // The file must be as long as its header claims, since touching a mapped page past
                // its end raises SIGBUS.
                ok = pread(fd, header, sizeof header, 0) == sizeof header && header[0] == kMagic && header[1] == kStride &&
                     header[2] <= kMostHeads && static_cast<uint64_t>(st.st_size) >= kHeader + kStride * header[2];
            }
        }
        void *m = ok ? mmap(nullptr, kMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (m == MAP_FAILED) {
            close(fd);
            return nullptr;
        }
        std::unique_ptr<HeadsFile> f(new HeadsFile);
        f->fd_ = fd;
        f->map_ = static_cast<uint8_t *>(m);
        HeadsFile *made = f.get();
        all.emplace(root, std::move(f));
        return made;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

uint64_t *HeadsFile::head(uint64_t index) noexcept {
    if (index >= kMostHeads) return nullptr;
    if (index >= room()) {
        const Flock lock(fd_);
        // Read again under the lock, as another process may have grown the file meanwhile.
        const uint64_t have = room();
        if (index >= have) {
            // Doubles, or goes straight to the index if that is further: from 512, index 600 gives
            // 1024 and index 2000 gives 2001.
            uint64_t want = have * 2 > index + 1 ? have * 2 : index + 1;
            if (want > kMostHeads) want = kMostHeads;
            if (allocate(fd_, want) != 0) return nullptr;
            // Only once the file has the bytes may anyone touch them.
            __atomic_store_n(reinterpret_cast<uint64_t *>(map_ + kRoomAt), want, __ATOMIC_RELEASE);
        }
    }
    return reinterpret_cast<uint64_t *>(map_ + kHeader + kStride * index);
}

}  // namespace pf::sdb
