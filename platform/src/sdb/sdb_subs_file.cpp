// SPDX-License-Identifier: Apache-2.0
// The stand-in's own file of SDB blocks (sdb_subs_file.h).
#include "sdb/sdb_subs_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "core/file_lock.h"
#include "core/root.h"
#include "platform/sdb.h"

namespace pf::sdb {

namespace {

constexpr uint64_t kMagic = 0x3142555342445351ull;
constexpr size_t kMagicAt = 0, kBlockSizeAt = 8, kRoomAt = 16, kHandedAt = 24;
// The header is written and read as these four words in this order.
static_assert(kMagicAt == 0 * 8 && kBlockSizeAt == 1 * 8 && kRoomAt == 2 * 8 && kHandedAt == 3 * 8);
constexpr const char *kLeaf = "subscriptions";
// The whole map is reserved at once, so it never moves; the file behind it grows.
constexpr size_t kMapBytes = size_t{128} << 20;
constexpr uint64_t kMostBlocks = (kMapBytes - SubsFile::kHeader) / SubsFile::kBlock;
constexpr uint64_t kFirstBlocks = 64;

// Room for `blocks` blocks, every byte allocated (a file system without
// fallocate just takes the size, as the SDB files do).
int allocate(int fd, uint64_t blocks) {
    const off_t size = static_cast<off_t>(SubsFile::kHeader + SubsFile::kBlock * blocks);
    const int e = posix_fallocate(fd, 0, size);
    if (e == EOPNOTSUPP || e == EINVAL) return ftruncate(fd, size) == 0 ? 0 : errno;
    return e;
}

uint64_t random_id() {
    uint64_t id = 0;
    while (id == 0)
        if (getrandom(&id, sizeof id, 0) != sizeof id) id = static_cast<uint64_t>(getpid()) << 32 | 1;
    return id;
}

using Flock = pf::ExclusiveFlock;

std::map<std::string, std::unique_ptr<SubsFile>> &files() {
    static auto *all = [] {
        auto *m = new std::map<std::string, std::unique_ptr<SubsFile>>;
        pthread_atfork(nullptr, nullptr, SubsFile::forked);
        return m;
    }();
    return *all;
}

// Process slots' bytes, far beyond any byte the file holds.
constexpr off_t kLiveAt = off_t{1} << 40;

// An open-file-description lock of byte `at`: it belongs to this
// description, so it neither goes with another descriptor's close nor
// passes to a child (which gets a description of its own).
bool try_lock_byte(int fd, off_t at) {
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &l) == 0;
}

uint32_t random_tag() {
    uint32_t t = 0;
    if (getrandom(&t, sizeof t, 0) != sizeof t) t = static_cast<uint32_t>(getpid()) * 2654435761u;
    return t;
}

}  // namespace

uint64_t SubsFile::word(size_t at) const noexcept {
    return __atomic_load_n(reinterpret_cast<const uint64_t *>(map_ + at), __ATOMIC_ACQUIRE);
}

SubsFile *SubsFile::of(const std::string &root, int sdb_dir, uint32_t *rc) noexcept {
    *rc = 0;
    try {
        auto &all = files();
        if (auto it = all.find(root); it != all.end()) return it->second.get();
        std::unique_ptr<SubsFile> f(new SubsFile);
        f->path_ = root + (root.size() > 1 ? "/sdb/" : "sdb/") + kLeaf;
        const int fd = openat(sdb_dir, kLeaf, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        *rc = SDB_ERR_STORAGE;
        if (fd < 0) {
            if (errno == ENOMEM) *rc = SDB_ERR_NO_MEMORY;
            return nullptr;
        }
        f->fd_ = fd;
        struct stat st{};
        if (fstat(fd, &st) != 0 || !pf::own_file(st)) {
            close(fd);
            return nullptr;
        }
        {
            // The first to come makes the header; everyone else reads it whole.
            const Flock lock(fd);
            if (fstat(fd, &st) != 0) {
                close(fd);
                return nullptr;
            }
            if (st.st_size < static_cast<off_t>(kHeader)) {
                const uint64_t header[4] = {kMagic, kBlock, kFirstBlocks, 0};
                if (allocate(fd, kFirstBlocks) != 0 || pwrite(fd, header, sizeof header, 0) != sizeof header) {
                    close(fd);
                    return nullptr;
                }
            } else {
                uint64_t header[4] = {};
                if (pread(fd, header, sizeof header, 0) != sizeof header || header[0] != kMagic ||
                    header[1] != kBlock || header[2] > kMostBlocks ||
                    static_cast<uint64_t>(st.st_size) < kHeader + kBlock * header[2]) {
                    close(fd);
                    return nullptr;
                }
            }
        }
        void *m = mmap(nullptr, kMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) {
            *rc = SDB_ERR_NO_MEMORY;
            close(fd);
            return nullptr;
        }
        f->map_ = static_cast<uint8_t *>(m);
        *rc = 0;
        SubsFile *made = f.get();
        all.emplace(root, std::move(f));
        return made;
    } catch (const std::bad_alloc &) {
        *rc = SDB_ERR_NO_MEMORY;
        return nullptr;
    }
}

void SubsFile::forked() noexcept {
    for (auto &f : files()) f.second->forked_ = true;
}

size_t SubsFile::slots_used() const noexcept {
    const uint64_t n = word(kSlotsUsedAt);
    return n < kProcessSlots ? static_cast<size_t>(n) : kProcessSlots;
}

// A child shares the parent's description of the file, and with it the
// parent's locks: it takes one of its own, at the same descriptor number.
bool SubsFile::reopen() noexcept {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    const int fd = open(self, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat was{}, now{};
    const bool same = fstat(fd_, &was) == 0 && fstat(fd, &now) == 0 && was.st_dev == now.st_dev &&
                      was.st_ino == now.st_ino && dup3(fd, fd_, O_CLOEXEC) == fd_;
    close(fd);
    if (same) forked_ = false;
    return same;
}

int SubsFile::own_slot() noexcept {
    if (slot_ >= 0 && !forked_) return slot_;
    slot_ = -1;
    if (forked_ && !reopen()) return -1;
    // Free slots first; then those of processes gone, whose bytes are free.
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < kProcessSlots; ++i) {
            uint64_t *s = slot(i);
            const uint64_t owner = __atomic_load_n(s, __ATOMIC_ACQUIRE);
            if ((owner == 0) != (pass == 0) || !try_lock_byte(fd_, kLiveAt + static_cast<off_t>(i))) continue;
            // A tag the slot's last holder did not have: a writer lock it left names it no longer.
            uint32_t tag = 0;
            while (tag == 0 || ((tag ^ (owner >> 32)) & kTagBits) == 0) tag = random_tag();
            __atomic_store_n(s + 1, uint64_t{0}, __ATOMIC_RELAXED);
            __atomic_store_n(s, uint64_t{tag} << 32, __ATOMIC_RELEASE);
            auto *used = reinterpret_cast<uint64_t *>(map_ + kSlotsUsedAt);
            uint64_t n = __atomic_load_n(used, __ATOMIC_ACQUIRE);
            while (n < i + 1 && !__atomic_compare_exchange_n(used, &n, i + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            }
            slot_ = static_cast<int>(i);
            tag_ = tag;
            return slot_;
        }
    return -1;
}

bool SubsFile::slot_alive(size_t i) noexcept {
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = kLiveAt + static_cast<off_t>(i);
    l.l_len = 1;
    // Unsure (the call failed): taken for alive, the safe side.
    return fcntl(fd_, F_OFD_GETLK, &l) != 0 || l.l_type != F_UNLCK;
}

uint8_t *SubsFile::block(uint64_t index, uint64_t id) noexcept {
    if (id == 0 || index >= word(kRoomAt)) return nullptr;
    uint8_t *b = map_ + kHeader + kBlock * index;
    return __atomic_load_n(reinterpret_cast<const uint64_t *>(b + kIdAt), __ATOMIC_ACQUIRE) == id ? b : nullptr;
}

uint32_t SubsFile::grow_to(uint64_t blocks) noexcept {
    if (blocks > kMostBlocks) return SDB_ERR_STORAGE;
    const Flock lock(fd_);
    const uint64_t room = word(kRoomAt);
    if (room >= blocks) return 0;
    uint64_t want = room * 2 > blocks ? room * 2 : blocks;
    if (want > kMostBlocks) want = kMostBlocks;
    if (const int e = allocate(fd_, want)) return e == ENOMEM ? SDB_ERR_NO_MEMORY : SDB_ERR_STORAGE;
    // Only once the file has the bytes may anyone touch them.
    __atomic_store_n(reinterpret_cast<uint64_t *>(map_ + kRoomAt), want, __ATOMIC_RELEASE);
    return 0;
}

uint32_t SubsFile::assign(uint64_t *index, uint64_t *id, uint8_t **block) noexcept {
    auto *handed = reinterpret_cast<uint64_t *>(map_ + kHandedAt);
    for (;;) {
        uint64_t n = __atomic_load_n(handed, __ATOMIC_ACQUIRE);
        if (n >= kMostBlocks) return SDB_ERR_STORAGE;
        if (n >= word(kRoomAt))
            if (const uint32_t rc = grow_to(n + 1)) return rc;
        if (!__atomic_compare_exchange_n(handed, &n, n + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) continue;
        uint8_t *b = map_ + kHeader + kBlock * n;
        // Never handed out before, so zero; cleared all the same, the name last.
        for (size_t at = kIdAt + 8; at < kBlock; at += 8)
            __atomic_store_n(reinterpret_cast<uint64_t *>(b + at), uint64_t{0}, __ATOMIC_RELAXED);
        *id = random_id();
        __atomic_store_n(reinterpret_cast<uint64_t *>(b + kIdAt), *id, __ATOMIC_RELEASE);
        *index = n;
        *block = b;
        return 0;
    }
}

}  // namespace pf::sdb
