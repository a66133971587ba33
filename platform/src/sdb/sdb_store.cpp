// SPDX-License-Identifier: Apache-2.0
// SDB files: LMDB environments below <platform root>/sdb (layout in sdb_store.h).
#include "sdb/sdb_store.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>

#include "platform/pss_codes.h"
#include "pss/pss_names.h"
#include "core/root.h"
#include "core/test_point.h"
#include "sdb/sdb_access.h"
#include "sdb/sdb_dirs.h"
#include "sdb/sdb_subs_file.h"

namespace pf::sdb {

namespace {

constexpr uint32_t kMetaVersion = 1;
constexpr size_t kMetaFixed = 4 + 4 + 8 + 8 + 8 + 2 + 2 + 4;
// With MDB_WRITEMAP every byte of the map is reserved on disk (reserve_map),
// so the first map is small and grows by doubling.
constexpr size_t kInitialMap = size_t{128} << 10;
constexpr size_t kMapStep = size_t{64} << 10;
constexpr size_t kLargestMap = size_t{4} << 30;
constexpr uint32_t kLogHead = 8; /* opcode, VDC, count of reached queues, before them and the payload */
/* Queues remembered per log entry: enough for every subscriber a test or soak runs. */
constexpr size_t kMaxReached = 0xFFFF;
constexpr char kMetaKey[] = "m";
constexpr char kPublisherKey[] = "p";
constexpr char kBlockKey[] = "t"; /* u64 block, u64 id: the file's block of the stand-in's own file */

// Our results are 0x411Axxxx; LMDB's are negative or small errno values.
constexpr bool is_sdb_code(int rc) { return rc >= 0x41000000; }



// MDB_NOTFOUND leaves *g at State::none. Meta of another version, torn
// or of another URI (two names of one file) counts as damage.
int meta_get(MDB_txn *t, MDB_dbi dbi, const std::string &uri, Meta *g) {
    *g = Meta{};
    MDB_val k{1, const_cast<char *>(kMetaKey)}, v;
    int rc = mdb_get(t, dbi, &k, &v);
    if (rc == MDB_NOTFOUND) return 0;
    if (rc != 0) return rc;
    MDB_val pk{1, const_cast<char *>(kPublisherKey)}, pv;
    rc = mdb_get(t, dbi, &pk, &pv);
    if (rc == 0 && pv.mv_size == 8) {
        g->pub_node = get32(static_cast<const uint8_t *>(pv.mv_data));
        g->pub_sap = get32(static_cast<const uint8_t *>(pv.mv_data) + 4);
    } else if (rc != 0 && rc != MDB_NOTFOUND) {
        return rc;
    }
    const auto *p = static_cast<const uint8_t *>(v.mv_data);
    if (v.mv_size < kMetaFixed || get32(p) != kMetaVersion) return MDB_CORRUPTED;
    const uint32_t ulen = get32(p + 36);
    if (v.mv_size - kMetaFixed != ulen) return MDB_CORRUPTED;
    // Another spelling of the same file ("x" and "/x") is not this SDB.
    if (uri.compare(0, std::string::npos, reinterpret_cast<const char *>(p + kMetaFixed), ulen) != 0)
        return static_cast<int>(SDB_ERR_INVALID);
    const uint32_t state = get32(p + 4);
    if (state != static_cast<uint32_t>(State::live) && state != static_cast<uint32_t>(State::destroyed)) return MDB_CORRUPTED;
    g->state = static_cast<State>(state);
    g->token = Token{get64(p + 8), get64(p + 16)};
    g->floor = get64(p + 24);
    g->home_vdc = get16(p + 32);
    return 0;
}

int meta_put(MDB_txn *t, MDB_dbi dbi, const std::string &uri, const Meta &g) {
    // Written straight into its place in the page: no buffer of its own.
    MDB_val k{1, const_cast<char *>(kMetaKey)}, v{kMetaFixed + uri.size(), nullptr};
    const int rc = mdb_put(t, dbi, &k, &v, MDB_RESERVE);
    if (rc != 0) return rc;
    auto *b = static_cast<uint8_t *>(v.mv_data);
    put32(b, kMetaVersion);
    put32(b + 4, static_cast<uint32_t>(g.state));
    put64(b + 8, g.token.instance);
    put64(b + 16, g.token.seq);
    put64(b + 24, g.floor);
    put16(b + 32, g.home_vdc);
    put16(b + 34, 0);
    put32(b + 36, static_cast<uint32_t>(uri.size()));
    memcpy(b + kMetaFixed, uri.data(), uri.size());
    return 0;
}

// A change of a live SDB: the sequence moves on.
int advance(MDB_txn *t, MDB_dbi dbi, const std::string &uri, Meta *g) {
    int rc = meta_get(t, dbi, uri, g);
    if (rc != 0) return rc;
    if (g->state != State::live) return static_cast<int>(SDB_ERR_NOT_EXIST);
    ++g->token.seq;
    return meta_put(t, dbi, uri, *g);
}

uint64_t new_instance() {
    static std::atomic<uint64_t> counter{0};
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        v = static_cast<uint64_t>(ts.tv_sec) * 1000000007u ^ static_cast<uint64_t>(ts.tv_nsec) << 20 ^
            static_cast<uint64_t>(getpid()) << 40;
    }
    v ^= counter.fetch_add(0x9E3779B97F4A7C15ull);
    return v != 0 ? v : 1;
}

void seq_key(uint64_t seq, uint8_t out[8]) { put64(out, seq); }

// The Stores of the process by file path, and the same Stores by the URI
// that opened them, for the lookup every call makes. `by_uri` holds only
// URIs that resolved under `root`; a changed platform root empties it.
struct Stores {
    std::map<std::string, std::unique_ptr<Store>> by_path;
    std::unordered_map<std::string, Store *, UriHash, std::equal_to<>> by_uri;
    std::string root;
    uint64_t gen = 1; /* moves on whenever by_uri is emptied: StoreMemos before it are void */
};

// Set in a forked child: LMDB environments do not survive fork, a child opens its own.
std::atomic<bool> g_forked{false};
// What this process's writers mark the meta page with: drawn once per
// process (again in a forked child), then counted up per write.
std::atomic<uint32_t> g_mark_base{0};
std::atomic<uint32_t> g_mark_count{0};
void note_fork() noexcept {
    g_forked.store(true, std::memory_order_relaxed);
    g_mark_base.store(0, std::memory_order_relaxed);
}

Stores *stores() noexcept {
    try {
        static Stores *m = [] {
            auto *s = new Stores;
            pthread_atfork(nullptr, nullptr, note_fork);
            return s;
        }();
        if (g_forked.load(std::memory_order_relaxed)) {
            g_forked.store(false, std::memory_order_relaxed);
            // Left as they are, not closed: they are the parent's (its
            // read transactions and maps); the child opens its own.
            for (auto &kept : m->by_path) static_cast<void>(kept.second.release());
            m->by_uri.clear();
            m->by_path.clear();
            ++m->gen;
        }
        return m;
    } catch (...) {
        return nullptr;
    }
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether "/proc/self/fd/<n>" reaches a file through its descriptor;
// tried until it once does.
bool g_proc_fd_works = false;

// `leaf` of `dir`, opened (made 0600 when missing and `create`) without
// following a link: its descriptor, or minus SDB_ERR_NOT_EXIST when
// missing, minus SDB_ERR_STORAGE for anything but a regular file of ours
// with one link. An empty file gets `reserve` bytes of blocks first, so
// that LMDB's first writes to it find room (a file system without room
// leaves it empty and fails here with SDB_ERR_STORAGE, so a later try
// starts afresh instead of finding a file LMDB cut short).
int own_file_at(int dir, const char *leaf, bool create, struct stat *st, size_t reserve) {
    const int fd = openat(dir, leaf, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0)
        return -static_cast<int>(errno == ENOENT ? SDB_ERR_NOT_EXIST : errno == ENOMEM ? SDB_ERR_NO_MEMORY : SDB_ERR_STORAGE);
    bool ok = fstat(fd, st) == 0 && own_file(*st);
    if (ok && reserve != 0 && st->st_size == 0) {
        // Size kept at 0: LMDB takes only an empty file for a new one.
        const int e = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(reserve)) == 0 ? 0 : errno;
        ok = e == 0 || e == EOPNOTSUPP || e == ENOSYS || e == EINVAL;
    }
    if (ok) return fd;
    close(fd);
    return -static_cast<int>(SDB_ERR_STORAGE);
}

// The lock of an SDB file's making, on the descriptor the open holds (an
// open-file-description lock: its own, whatever else the process has
// open), taken only when the file is new or has no block yet; let go,
// with the descriptor, when the open ends.
class FileLock {
public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock() { close(fd_); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool take() const noexcept {
        if (held_) return true;
        struct flock l{};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_len = 1;
        int rc;
        while ((rc = fcntl(fd_, F_OFD_SETLKW, &l)) != 0 && errno == EINTR) {
        }
        held_ = rc == 0;
        return held_;
    }

private:
    int fd_;
    mutable bool held_ = false;
};

// Held while a process sets its map of an SDB file (an open, a growth, a
// size another process set): with MDB_WRITEMAP LMDB cuts or stretches the
// file to the map it sets, so a size taken from the file must still be
// the file's when LMDB applies it, or it cuts pages another process has
// mapped and written (which then faults). Byte 1 of the file, an
// open-file-description lock on whichever descriptor of it is at hand.
class SizeLock {
public:
    explicit SizeLock(int fd) : fd_(fd) { held_ = lock(F_WRLCK, F_OFD_SETLKW); }
    ~SizeLock() {
        if (held_) lock(F_UNLCK, F_OFD_SETLK);
    }
    SizeLock(const SizeLock &) = delete;
    SizeLock &operator=(const SizeLock &) = delete;
    explicit operator bool() const noexcept { return held_; }

private:
    bool lock(short type, int cmd) const noexcept {
        struct flock l{};
        l.l_type = type;
        l.l_whence = SEEK_SET;
        l.l_start = 1;
        l.l_len = 1;
        int rc;
        while ((rc = fcntl(fd_, cmd, &l)) != 0 && errno == EINTR) {
        }
        return rc == 0;
    }
    int fd_;
    bool held_ = false;
};

// The map size that covers the file as it is (page-rounded), at least `want`.
size_t map_covering(const struct stat &st, size_t want) {
    const size_t have = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    return std::max(want, (have + kMapStep - 1) / kMapStep * kMapStep);
}

// One log entry as stored; MDB_CORRUPTED when it does not hold together.
int log_entry(const MDB_val &k, const MDB_val &v, LogEntry *e) {
    if (k.mv_size != 8 || v.mv_size < kLogHead) return MDB_CORRUPTED;
    const auto *p = static_cast<const uint8_t *>(v.mv_data);
    const size_t n = get16(p + 6);
    if (v.mv_size < kLogHead + 4 * n) return MDB_CORRUPTED;
    e->seq = get64(static_cast<const uint8_t *>(k.mv_data));
    e->opcode = get32(p);
    e->vdc = get16(p + 4);
    e->reached.resize(n);
    for (size_t i = 0; i < n; ++i) e->reached[i] = get32(p + kLogHead + 4 * i);
    e->payload.assign(p + kLogHead + 4 * n, p + v.mv_size);
    return 0;
}

// Throws bad_alloc.
int list_subs(MDB_txn *t, MDB_dbi dbi, std::vector<uint32_t> *out) {
    MDB_cursor *c = nullptr;
    int rc = mdb_cursor_open(t, dbi, &c);
    if (rc != 0) return rc;
    MDB_val k, v;
    for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT))
        if (k.mv_size == 4) out->push_back(get32(static_cast<const uint8_t *>(k.mv_data)));
    mdb_cursor_close(c);
    return rc == MDB_NOTFOUND ? 0 : rc;
}

uint32_t mdb_to_sdb(int rc) { return rc == ENOMEM ? SDB_ERR_NO_MEMORY : SDB_ERR_STORAGE; }

// With MDB_WRITEMAP a commit writes its pages through the mapping, and a
// page of the file with no block behind it takes one when first written:
// on a full file system that is a SIGBUS, not an error. So every byte of
// the map gets its blocks before LMDB may write there (as PSS does); a
// full file system then fails the open or the growth with ENOSPC and the
// SDB stays as it was. A file system without fallocate is left as it is.
// `known`: the file's stat taken after LMDB opened it (files only grow), else taken here.
int reserve_map(MDB_env *env, size_t size, const struct stat *known = nullptr) {
    int fd = -1;
    if (mdb_env_get_fd(env, &fd) != 0) return EINVAL;
    // Reopening a file whose blocks are all there already: nothing to do.
    struct stat st{};
    if (known != nullptr) st = *known;
    if ((known != nullptr || fstat(fd, &st) == 0) && static_cast<uint64_t>(st.st_size) >= size &&
        static_cast<uint64_t>(st.st_blocks) * 512 >= static_cast<uint64_t>(st.st_size))
        return 0;
    const int e = posix_fallocate(fd, 0, static_cast<off_t>(size));
    return e == EOPNOTSUPP || e == EINVAL ? 0 : e;
}

// LMDB 0.9's meta pages (data version 1, 8-byte page numbers): page header
// 16 bytes, then MDB_meta with the free list's tree at 24, the main tree's
// root at 112, the last page at 120 and the txnid at 128.
constexpr size_t kMetaPage = 4096;
constexpr size_t kPageHeader = 16, kTreesAt = 24, kMainRootAt = 112, kTxnidAt = 128;
constexpr uint32_t kLmdbMagic = 0xBEEFC0DEu;
constexpr uint64_t kNoPage = ~uint64_t{0};
// The SDB's block (sdb_subs_file.h) names the commit under way (its
// txnid, 0 when none is) and a write transaction under way (from its
// begin to its end, 0 when none is; an open without the lock reads it).
// Both words are set under the write lock but cleared once LMDB has let
// go of it, when the next writer may have set them already: each writer
// clears only its own mark, and marks are never the same twice. A
// transaction that changes nothing does not use up its txnid, so the
// commit-under-way word carries a writer's mark above the txnid.
constexpr uint64_t kTxnidBits = (uint64_t{1} << 48) - 1;

uint64_t writer_mark() noexcept {
    uint32_t base = g_mark_base.load(std::memory_order_relaxed);
    if (base == 0) {
        uint32_t drawn = 0;
        while (drawn == 0)
            if (getrandom(&drawn, sizeof drawn, 0) != sizeof drawn) drawn = static_cast<uint32_t>(getpid()) | 1u;
        g_mark_base.compare_exchange_strong(base, drawn, std::memory_order_relaxed);
        base = g_mark_base.load(std::memory_order_relaxed);
    }
    uint32_t n = g_mark_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 0) n = g_mark_count.fetch_add(1, std::memory_order_relaxed) + 1;
    return uint64_t{base} << 32 | n;
}

uint64_t meta_word(const uint8_t *page, size_t at) {
    uint64_t v;
    memcpy(&v, page + kPageHeader + at, sizeof v);
    return v;
}

// Whether page number `pg` is on the free list of the read transaction's snapshot.
int page_is_free(MDB_txn *rt, uint64_t pg, bool *found) {
    *found = false;
    MDB_cursor *c = nullptr;
    int rc = mdb_cursor_open(rt, 0, &c);  // dbi 0: LMDB's free list
    if (rc != 0) return rc;
    MDB_val k, v;
    for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0 && !*found; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        // A record: a count, then that many page numbers.
        const auto *ids = static_cast<const uint8_t *>(v.mv_data);
        const size_t words = v.mv_size / sizeof(uint64_t);
        uint64_t count = 0;
        if (words != 0) memcpy(&count, ids, sizeof count);
        for (size_t i = 1; i < words && i <= count && !*found; ++i) {
            uint64_t id;
            memcpy(&id, ids + i * sizeof id, sizeof id);
            *found = id == pg;
        }
    }
    mdb_cursor_close(c);
    return rc == MDB_NOTFOUND || rc == 0 ? 0 : rc;
}


}  // namespace

Store::~Store() {
    drop_reader();
    if (metas_ != nullptr) munmap(metas_, 2 * kMetaPage);
    if (env_ != nullptr) mdb_env_close(env_);
}

// Runs f(txn) in a write transaction and commits when it returns 0. A full
// map grows and the whole transaction runs again; a map another process
// grew is adopted first. Writers of the file take turns by its lock word
// (sdb_access.h); a file with no block yet is written only under the
// lock of its making (store_for), which every writer of it then holds.
template <class F>
uint32_t Store::write(F &&f) noexcept {
    if (!writable_)
        if (const uint32_t w = make_writable()) return w;
    bool stopped = false;
    if (lock_ != nullptr)
        if (const uint32_t l = writer_lock(blocks_, lock_, &stopped)) return l;
    const auto done = [this](uint32_t r) {
        if (lock_ != nullptr) writer_unlock(lock_);
        return r;
    };
    const auto unmark = [](uint64_t *word, uint64_t mine) {
        if (word != nullptr) __atomic_compare_exchange_n(word, &mine, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
    };
    for (int attempt = 0; attempt < 16; ++attempt) {
        // No page a reader's snapshot still needs is reused.
        if (blocks_ != nullptr)
            if (const uint32_t w = wait_for_readers(blocks_, block_no_, committed())) return done(w);
        MDB_txn *t = nullptr;
        int rc = mdb_txn_begin(env_, nullptr, 0, &t);
        if (rc == MDB_MAP_RESIZED) {
            if (adopt_map() != 0) return done(SDB_ERR_STORAGE);
            continue;
        }
        if (rc != 0) return done(mdb_to_sdb(rc));
        const uint64_t id = mdb_txn_id(t);
        const uint64_t mark = writer_mark();
        // Before anything is read: an open without the lock checks it after
        // its own change (Store::open). A full fence, as that check is.
        if (active_ != nullptr) __atomic_store_n(active_, mark, __ATOMIC_SEQ_CST);
        if (pending_ != nullptr) {
            // Every writer clears its mark before it lets the lock go: one
            // found here is a writer's that died inside its commit, which
            // may have left its meta page half written; LMDB then takes it.
            // (The mark stays until the next commit replaces it.)
            const uint64_t left = __atomic_load_n(pending_, __ATOMIC_ACQUIRE);
            if (left != 0 && (left & kTxnidBits) + 1 == id && repair_torn_meta(id - 1)) {
                kept_at_ = 0;  // commit id - 1 now stands for the one before it
                mdb_txn_abort(t);
                unmark(active_, mark);
                continue;
            }
        }
        if (stopped) {
            commit_ends(lock_);  // the meta page is whole again: readers may take it
            stopped = false;
        }
        staged_ = false;
        staged_identity_ = false;
        rc = f(t);
        if (rc == 0) {
            const uint64_t under_way = (id & kTxnidBits) | ((mark ^ mark >> 32) << 48);
            if (pending_ != nullptr) __atomic_store_n(pending_, under_way, __ATOMIC_RELEASE);
            if (lock_ != nullptr) commit_begins(lock_);
            const uint64_t head_left = head_before_commit();
            test_point(Point::commit);
            rc = mdb_txn_commit(t);
            if (lock_ != nullptr) commit_ends(lock_);
            if (rc == 0) test_point(Point::committed);
            if (rc == 0) head_after_commit(head_left);
            // Before the mark goes: while no commit is marked, readers
            // take this word for the file's commit (still_at()).
            if (uint64_t *finished_at = finished(); rc == 0 && finished_at != nullptr) {
                uint64_t seen = __atomic_load_n(finished_at, __ATOMIC_SEQ_CST);
                while (seen < id && !__atomic_compare_exchange_n(finished_at, &seen, id, false, __ATOMIC_SEQ_CST,
                                                                 __ATOMIC_SEQ_CST)) {
                }
            }
            unmark(pending_, under_way);
        } else {
            mdb_txn_abort(t);
        }
        unmark(active_, mark);
        if (rc == 0) return done(0);
        if (is_sdb_code(rc)) return done(static_cast<uint32_t>(rc));
        if (rc == MDB_MAP_FULL && map_size_ < kLargestMap) {
            int fd = -1;
            struct stat st{};
            if (mdb_env_get_fd(env_, &fd) != 0) return done(SDB_ERR_STORAGE);
            const SizeLock sized(fd);
            if (!sized || fstat(fd, &st) != 0) return done(SDB_ERR_STORAGE);
            const size_t grown = std::min(map_covering(st, map_size_ * 2), kLargestMap);
            if (const int e = reserve_map(env_, grown)) return done(mdb_to_sdb(e));
            drop_reader();  // the map moves
            if (mdb_env_set_mapsize(env_, grown) != 0) return done(SDB_ERR_STORAGE);
            map_size_ = grown;
            continue;
        }
        if (rc == MDB_MAP_RESIZED) {
            if (adopt_map() != 0) return done(SDB_ERR_STORAGE);
            continue;
        }
        return done(rc == MDB_MAP_FULL ? SDB_ERR_NO_MEMORY : mdb_to_sdb(rc));
    }
    return done(SDB_ERR_STORAGE);
}

// Another process grew the map: take its size (it reserved the blocks
// before growing; reserving again covers a file grown by anything else).
int Store::adopt_map() noexcept {
    drop_reader();  // the map moves
    if (!writable_) {
        // A read-only map sizes nothing: it only has to cover the pages committed.
        const int rc = mdb_env_set_mapsize(env_, 0);
        MDB_envinfo info;
        if (rc == 0 && mdb_env_info(env_, &info) == 0) map_size_ = info.me_mapsize;
        return rc;
    }
    // The file's size, never below: another process may be growing it
    // still, its commit with the new size not yet made.
    int fd = -1;
    struct stat st{};
    if (mdb_env_get_fd(env_, &fd) != 0) return EINVAL;
    const SizeLock sized(fd);
    if (!sized || fstat(fd, &st) != 0) return errno != 0 ? errno : EIO;
    int rc = mdb_env_set_mapsize(env_, map_covering(st, 0));
    MDB_envinfo info;
    if (rc == 0) rc = mdb_env_info(env_, &info);
    if (rc == 0) rc = reserve_map(env_, info.me_mapsize);
    if (rc == 0 && info.me_mapsize > map_size_) map_size_ = info.me_mapsize;
    return rc;
}

// The first write of a file this process opened read-only: a writable
// environment of the same file replaces the read-only one, opened as
// store_for opens one (the size lock held while LMDB sizes the file to the
// map, every block of the map reserved) through a descriptor of the very
// file the read-only one has open, checked again to be ours with one link.
// Both are open for a moment: LMDB's rule of one environment of a file per
// process is about its lock file and the POSIX locks on it, and neither
// has one (MDB_NOLOCK); the stand-in's own locks are per descriptor. On
// failure the read-only environment stays, and reads go on.
uint32_t Store::make_writable() noexcept {
    int rofd = -1;
    struct stat was{};
    if (mdb_env_get_fd(env_, &rofd) != 0 || fstat(rofd, &was) != 0) return SDB_ERR_STORAGE;
    char through_fd[64];
    snprintf(through_fd, sizeof through_fd, "/proc/self/fd/%d", rofd);
    const int fd = ::open(through_fd, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOMEM ? SDB_ERR_NO_MEMORY : SDB_ERR_STORAGE;
    struct stat st{};
    MDB_env *w = nullptr;
    size_t size = 0;
    int rc = fstat(fd, &st) == 0 && same_file(st, was) && own_file(st) ? 0 : EPERM;
    if (rc == 0) rc = mdb_env_create(&w) == 0 ? 0 : ENOMEM;
    if (rc == 0) rc = mdb_env_set_maxdbs(w, 4);
    if (rc == 0) {
        const SizeLock sized(fd);
        if (!sized || fstat(fd, &st) != 0) rc = EIO;
        size = map_covering(st, kInitialMap);
        if (rc == 0) rc = mdb_env_set_mapsize(w, size);
        snprintf(through_fd, sizeof through_fd, "/proc/self/fd/%d", fd);
        if (rc == 0) rc = mdb_env_open(w, through_fd, MDB_NOSUBDIR | MDB_NOTLS | MDB_NOSYNC | MDB_WRITEMAP | MDB_NOLOCK, 0600);
    }
    int lfd = -1;
    struct stat opened{};
    if (rc == 0 && (mdb_env_get_fd(w, &lfd) != 0 || fstat(lfd, &opened) != 0 || !same_file(opened, was))) rc = EPERM;
    close(fd);
    MDB_envinfo info;
    if (rc == 0 && mdb_env_info(w, &info) == 0 && info.me_mapsize > size) size = info.me_mapsize;
    if (rc == 0) rc = reserve_map(w, size, &opened);
    if (rc != 0) {
        if (w != nullptr) mdb_env_close(w);
        return mdb_to_sdb(rc);
    }
    // The databases, by name, in the new environment (a file not set up
    // yet has none: the write that sets it up opens them).
    drop_reader();
    MDB_env *const ro = env_;
    env_ = w;
    uint32_t count = 0;
    rc = publish_snapshot(blocks_, SubsFile::kAnyBlock, nullptr, &count);
    if (rc == 0) {
        MDB_txn *t = nullptr;
        MDB_dbi d[4] = {};
        rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t);
        if (rc == 0) {
            if ((rc = mdb_dbi_open(t, "meta", 0, &d[0])) == 0 && (rc = mdb_dbi_open(t, "rec", 0, &d[1])) == 0 &&
                (rc = mdb_dbi_open(t, "log", 0, &d[2])) == 0 && (rc = mdb_dbi_open(t, "subs", 0, &d[3])) == 0) {
                rc = mdb_txn_commit(t);  // the handles stay the environment's
                if (rc == 0) meta_ = d[0], rec_ = d[1], log_ = d[2], subs_ = d[3];
            } else {
                mdb_txn_abort(t);
                if (rc == MDB_NOTFOUND) rc = 0;
            }
        }
        clear_snapshot(blocks_);
    }
    if (rc != 0) {
        env_ = ro;
        mdb_env_close(w);
        return is_sdb_code(rc) ? static_cast<uint32_t>(rc) : mdb_to_sdb(rc);
    }
    mdb_env_close(ro);
    writable_ = true;
    map_size_ = size;
    return 0;
}

// Called holding the file's writer lock, in a write transaction based on the
// meta of `txnid`. LMDB writes a meta page in place, field by field, and
// may store the txnid before the main tree's root: a writer killed in
// between leaves a page that names the newest txnid but the main root of
// two commits before, and LMDB takes that page (it picks the meta page of
// the newest txnid; readers do not while the commit count is odd, see
// sdb_access.h). Such a root is on the
// page's own free list (the commit in between replaced it), while a sound
// root never is. The page then gets the trees of the other meta page (the
// previous commit, whose pages the stopped one could not have written
// over) under its txnid, so every process goes on from the previous
// commit. True when it was repaired.
bool Store::repair_torn_meta(uint64_t txnid) noexcept {
    // LMDB's two meta pages, mapped only now: a torn commit is rare.
    if (metas_ == nullptr) {
        int fd = -1;
        MDB_stat ms;
        if (mdb_env_get_fd(env_, &fd) != 0 || mdb_env_stat(env_, &ms) != 0 || ms.ms_psize != kMetaPage) return false;
        void *m = mmap(nullptr, 2 * kMetaPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) return false;
        uint32_t magic[2];
        memcpy(&magic[0], static_cast<uint8_t *>(m) + kPageHeader, 4);
        memcpy(&magic[1], static_cast<uint8_t *>(m) + kMetaPage + kPageHeader, 4);
        if (magic[0] != kLmdbMagic || magic[1] != kLmdbMagic) {
            munmap(m, 2 * kMetaPage);
            return false;
        }
        metas_ = static_cast<uint8_t *>(m);
    }
    uint8_t *cur = metas_ + (txnid & 1) * kMetaPage;
    const uint8_t *prev = metas_ + ((txnid & 1) ^ 1) * kMetaPage;
    if (meta_word(cur, kTxnidAt) != txnid || meta_word(prev, kTxnidAt) + 1 != txnid) return false;
    const uint64_t root = meta_word(cur, kMainRootAt);
    bool torn = false;
    if (root == kNoPage) {
        torn = meta_word(prev, kMainRootAt) != kNoPage;
    } else {
        MDB_txn *rt = nullptr;
        if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &rt) != 0) return false;
        const bool same = mdb_txn_id(rt) == txnid;
        const int rc = same ? page_is_free(rt, root, &torn) : 0;
        mdb_txn_abort(rt);
        if (rc != 0 || !same) return false;
    }
    if (!torn) return false;
    memcpy(cur + kPageHeader + kTreesAt, prev + kPageHeader + kTreesAt, kTxnidAt - kTreesAt);
    return true;
}

// A reader's snapshot, put in the process's slot before the read
// transaction starts (sdb_access.h). The slot names the last commit seen,
// then that commit is looked at again after a full fence: a writer either
// sees the slot, or has not committed since, and the snapshot LMDB then
// takes is that commit or a later one. *count: the commits counted when
// none was under way. `block`: the file's block number + 1, kAnyBlock
// before it is known (then `lock` is null and the count not looked at).
// kStoppedWriter when a writer died inside its commit (a write repairs it).
namespace {
constexpr int kStoppedWriter = -1;
}  // namespace

int Store::publish_snapshot(SubsFile *f, uint32_t block, const uint64_t *lock, uint32_t *count) noexcept {
    const int me = f->own_slot();
    if (me < 0) return static_cast<int>(SDB_ERR_STORAGE);
    uint64_t *slot = f->slot(static_cast<size_t>(me));
    const uint64_t reads = uint64_t{f->own_tag()} << 32 | block;
    if (__atomic_load_n(slot, __ATOMIC_RELAXED) != reads) __atomic_store_n(slot, reads, __ATOMIC_RELEASE);
    Backoff b;
    for (;;) {
        const uint64_t at = committed();
        __atomic_store_n(slot + 1, at + 1, __ATOMIC_SEQ_CST);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (committed() != at) continue;
        *count = lock != nullptr ? commits(lock) : 0;
        if ((*count & 1) == 0) return 0;
        // A commit under way: its meta page may be half written.
        __atomic_store_n(slot + 1, uint64_t{0}, __ATOMIC_RELEASE);
        if (b.sleeping() && !writer_alive(f, __atomic_load_n(lock, __ATOMIC_ACQUIRE))) return kStoppedWriter;
        b.pause();
    }
}

// After the read transaction started: no commit began meanwhile, so the
// meta page it copied was whole.
bool Store::snapshot_whole(const uint64_t *lock, uint32_t count) noexcept {
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return lock == nullptr || commits(lock) == count;
}

void Store::clear_snapshot(SubsFile *f) noexcept {
    const int me = f->own_slot();
    if (me >= 0) __atomic_store_n(f->slot(static_cast<size_t>(me)) + 1, uint64_t{0}, __ATOMIC_RELEASE);
}

// Runs f(txn) in a read transaction. The Store keeps one, reset between
// reads, so a read sets up no transaction anew.
template <class F>
uint32_t Store::read(F &&f) noexcept {
    for (int attempt = 0; attempt < 4;) {
        uint32_t count = 0;
        int rc = publish_snapshot(blocks_, block_no_, lock_, &count);
        if (rc == kStoppedWriter) {
            clear_snapshot(blocks_);
            if (const uint32_t w = write([](MDB_txn *) { return 0; })) return w;
            continue;
        }
        if (rc != 0) return static_cast<uint32_t>(rc);
        if (reader_ != nullptr) {
            rc = mdb_txn_renew(reader_);
            if (rc != 0) drop_reader();
        } else {
            rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader_);
            if (rc != 0) reader_ = nullptr;
        }
        if (rc == 0 && !snapshot_whole(lock_, count)) {
            mdb_txn_reset(reader_);
            continue;
        }
        if (rc != 0) clear_snapshot(blocks_);
        ++attempt;
        if (rc == MDB_MAP_RESIZED) {
            if (adopt_map() != 0) return SDB_ERR_STORAGE;
            continue;
        }
        if (rc != 0) return mdb_to_sdb(rc);
        test_point(Point::read_begun);
        rc = f(reader_);
        mdb_txn_reset(reader_);
        clear_snapshot(blocks_);
        if (rc == 0) return 0;
        return is_sdb_code(rc) ? static_cast<uint32_t>(rc) : mdb_to_sdb(rc);
    }
    return SDB_ERR_STORAGE;
}

void Store::drop_reader() noexcept {
    if (reader_ != nullptr) mdb_txn_abort(reader_);
    reader_ = nullptr;
}

// The commit the file is at, as LMDB tells it.
uint64_t Store::committed() const noexcept {
    MDB_envinfo info;
    return mdb_env_info(env_, &info) == 0 ? info.me_last_txnid : 0;
}

// Whether the file is at commit `txnid` still, from the file's block when
// it can tell (one word, where LMDB's info reads its meta pages, cold
// when a process holds many SDBs): no commit
// marked under way and none finished since. Otherwise LMDB answers.
bool Store::still_at(uint64_t txnid) const noexcept {
    if (pending_ != nullptr && __atomic_load_n(pending_, __ATOMIC_SEQ_CST) == 0 &&
        __atomic_load_n(finished(), __ATOMIC_SEQ_CST) == txnid)
        return true;
    return committed() == txnid;
}

// The meta as of commit `seen`. Commits are numbered and never reused, so
// the meta read last at the same commit is the meta still: kept, it spares
// an open the walk down the file's trees, pages that are cold when a
// process holds many SDBs.
int Store::meta_at(MDB_txn *t, uint64_t seen, Meta *g) noexcept {
    if (kept_at_ != 0 && kept_at_ == seen) {
        *g = kept_;
        return 0;
    }
    const int rc = meta_get(t, meta_, uri_, g);
    if (rc == 0) {
        kept_ = *g;
        kept_at_ = seen;
    }
    return rc;
}

uint32_t Store::meta(Meta *out) noexcept {
    // Kept at the commit the file is at still: no transaction to read it.
    if (kept_at_ != 0 && still_at(kept_at_)) {
        *out = kept_;
        return 0;
    }
    *out = Meta{};
    return read([&](MDB_txn *t) { return meta_at(t, mdb_txn_id(t), out); });
}

// Under the write lock, before a commit that changes the meta: a change
// of who the SDB is marks the head first, so no reader takes a context on
// it until the count has moved on. What the head was left at; for a
// plain change, the head this process stored last (not read again: its
// line is with the readers), which the store after the commit checks.
uint64_t Store::head_before_commit() noexcept {
    if (head_ == nullptr || !staged_) return 0;
    if (!staged_identity_ && head_last_ != 0) return head_last_;
    uint64_t w = __atomic_load_n(head_, __ATOMIC_SEQ_CST);
    if (staged_identity_) {
        w |= HeadsFile::kChanging;
        __atomic_store_n(head_, w, __ATOMIC_SEQ_CST);
    }
    return w;
}

// After the commit (the write lock let go): the head as the commit left
// the meta, unless another writer stored one since. A head of the same
// identity still behind this commit is moved on; anything else is left
// as it is (a change of who the SDB is, or a newer commit's).
void Store::head_after_commit(uint64_t left) noexcept {
    if (head_ == nullptr || !staged_) return;
    constexpr uint64_t kCounts = (uint64_t{1} << (64 - HeadsFile::kCountShift)) - 1;
    uint64_t count = left >> HeadsFile::kCountShift;
    // A change of who it is, one a writer may have left half done, or a head never written: a new count.
    const bool renew = staged_identity_ || (left & HeadsFile::kChanging) != 0 || count == 0;
    if (renew) count = count % kCounts + 1;
    const uint64_t seq = staged_meta_.token.seq;
    // A sequence beyond what a head holds leaves it marked: readers go to the file.
    const uint64_t want = seq > HeadsFile::kSeqMask ? (left | HeadsFile::kChanging)
                                                    : (count << HeadsFile::kCountShift) | seq;
    uint64_t seen = left;
    head_last_ = 0;
    while (!__atomic_compare_exchange_n(head_, &seen, want, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        if (renew || (seen & HeadsFile::kChanging) != 0 || seen >> HeadsFile::kCountShift != count ||
            (seen & HeadsFile::kSeqMask) >= (want & HeadsFile::kSeqMask) || (want & HeadsFile::kChanging) != 0)
            return;
    if ((want & HeadsFile::kChanging) == 0) head_last_ = want;
}

void Store::stage(const Meta &g, bool identity) noexcept {
    staged_meta_ = g;
    staged_ = true;
    staged_identity_ = staged_identity_ || identity;
}

uint32_t Store::meta_for(uint64_t seq, Meta *out) noexcept {
    // Who the SDB is as read last, while its head still counts the same
    // identity; its sequence from the head, when that covers `seq`.
    if (head_ != nullptr && head_count_ != 0) {
        const uint64_t w = __atomic_load_n(head_, __ATOMIC_ACQUIRE);
        if ((w & HeadsFile::kChanging) == 0 && w >> HeadsFile::kCountShift == head_count_ &&
            seq <= (w & HeadsFile::kSeqMask)) {
            *out = head_meta_;
            out->token.seq = w & HeadsFile::kSeqMask;
            return 0;
        }
    }
    // Read in the file, between two looks at the head: kept for the next
    // context only when no change of who it is came in between.
    const uint64_t before = head_ != nullptr ? __atomic_load_n(head_, __ATOMIC_SEQ_CST) : 0;
    const uint32_t rc = meta(out);
    head_count_ = 0;
    if (rc == 0 && head_ != nullptr && (before & HeadsFile::kChanging) == 0 &&
        before >> HeadsFile::kCountShift != 0 && out->token.seq >= (before & HeadsFile::kSeqMask) &&
        __atomic_load_n(head_, __ATOMIC_SEQ_CST) == before) {
        head_meta_ = *out;
        head_count_ = before >> HeadsFile::kCountShift;
    }
    return rc;
}

uint32_t Store::create(Token *out) noexcept {
    *out = Token{};
    return write([&](MDB_txn *t) {
        Meta g{};
        int rc = meta_get(t, meta_, uri_, &g);
        if (rc != 0) return rc;
        if (g.state == State::live) return static_cast<int>(SDB_ERR_EXISTS);
        if ((rc = mdb_drop(t, rec_, 0)) != 0 || (rc = mdb_drop(t, log_, 0)) != 0) return rc;
        uint64_t instance = new_instance();
        // A recreated SDB never reuses its former instance: old tokens must not resume.
        while (instance == g.token.instance) instance = new_instance();
        g = Meta{State::live, Token{instance, 0}, 0, g.home_vdc};
        if ((rc = meta_put(t, meta_, uri_, g)) != 0) return rc;
        stage(g, true);
        *out = g.token;
        return 0;
    });
}

uint32_t Store::destroy() noexcept {
    return write([&](MDB_txn *t) {
        Meta g{};
        int rc = meta_get(t, meta_, uri_, &g);
        if (rc != 0) return rc;
        if (g.state != State::live) return static_cast<int>(SDB_ERR_NOT_EXIST);
        if ((rc = mdb_drop(t, rec_, 0)) != 0 || (rc = mdb_drop(t, log_, 0)) != 0) return rc;
        g.state = State::destroyed;
        if ((rc = meta_put(t, meta_, uri_, g)) != 0) return rc;
        stage(g, true);
        return 0;
    });
}

uint32_t Store::put(const void *key, uint32_t klen, const void *val, uint32_t vlen) noexcept {
    return write([&](MDB_txn *t) {
        Meta g{};
        int rc = advance(t, meta_, uri_, &g);
        if (rc == 0) stage(g, false);
        if (rc != 0) return rc;
        MDB_val k{klen, const_cast<void *>(key)}, v{vlen, const_cast<void *>(val)};
        return mdb_put(t, rec_, &k, &v, 0);
    });
}

uint32_t Store::del(const void *key, uint32_t klen) noexcept {
    return write([&](MDB_txn *t) {
        Meta g{};
        int rc = advance(t, meta_, uri_, &g);
        if (rc == 0) stage(g, false);
        if (rc != 0) return rc;
        MDB_val k{klen, const_cast<void *>(key)};
        rc = mdb_del(t, rec_, &k, nullptr);
        return rc == MDB_NOTFOUND ? static_cast<int>(SDB_ERR_NO_RECORD) : rc;
    });
}

uint32_t Store::get(const void *key, uint32_t klen, std::vector<uint8_t> *val) noexcept {
    return read([&](MDB_txn *t) {
        Meta g{};
        int rc = meta_get(t, meta_, uri_, &g);
        if (rc != 0) return rc;
        if (g.state != State::live) return static_cast<int>(SDB_ERR_NOT_EXIST);
        MDB_val k{klen, const_cast<void *>(key)}, v;
        rc = mdb_get(t, rec_, &k, &v);
        if (rc == MDB_NOTFOUND) return static_cast<int>(SDB_ERR_NO_RECORD);
        if (rc != 0) return rc;
        try {
            const auto *p = static_cast<const uint8_t *>(v.mv_data);
            val->assign(p, p + v.mv_size);
        } catch (const std::bad_alloc &) {
            return static_cast<int>(SDB_ERR_NO_MEMORY);
        }
        return 0;
    });
}

namespace {

// A log entry's value: opcode, VDC, the queues it goes to, the payload.
// `newest`: seq is above every entry (a publish), so it goes in at the
// log's end: no search, and a full page is not split in two but followed
// by a new one, so the log's pages stay full.
int put_log_entry(MDB_txn *t, MDB_dbi dbi, uint64_t seq, uint32_t opcode, uint16_t vdc,
                  const std::vector<uint32_t> &reached, const std::vector<uint8_t> &payload, bool newest = false) {
    const size_t nreached = std::min(reached.size(), kMaxReached);
    uint8_t k8[8];
    seq_key(seq, k8);
    MDB_val k{8, k8}, v{kLogHead + 4 * nreached + payload.size(), nullptr};
    int rc = newest ? mdb_put(t, dbi, &k, &v, MDB_RESERVE | MDB_APPEND) : MDB_KEYEXIST;
    // Not the newest after all (a log left by something else): put where it belongs.
    if (rc == MDB_KEYEXIST) {
        v = MDB_val{kLogHead + 4 * nreached + payload.size(), nullptr};
        rc = mdb_put(t, dbi, &k, &v, MDB_RESERVE);
    }
    if (rc != 0) return rc;
    auto *w = static_cast<uint8_t *>(v.mv_data);
    put32(w, opcode);
    put16(w + 4, vdc);
    put16(w + 6, static_cast<uint16_t>(nreached));
    for (size_t i = 0; i < nreached; ++i) put32(w + kLogHead + 4 * i, reached[i]);
    if (!payload.empty()) memcpy(w + kLogHead + 4 * nreached, payload.data(), payload.size());
    return 0;
}

}  // namespace

uint32_t Store::publish_to(uint32_t opcode, uint16_t vdc, Publisher from, const void *data, uint32_t len, uint32_t log_limit,
                           const std::vector<uint32_t> &planned, Token *token, std::vector<uint8_t> *payload,
                           std::vector<uint32_t> *targets) noexcept {
    *token = Token{};
    return write([&](MDB_txn *t) {
        // The meta is read once and written once, at the end, with the
        // new sequence and whatever the trim moved.
        Meta g{};
        int rc = meta_get(t, meta_, uri_, &g);
        if (rc != 0) return rc;
        if (g.state != State::live) return static_cast<int>(SDB_ERR_NOT_EXIST);
        ++g.token.seq;
        uint8_t tok[SDB_TOKEN_LEN];
        token_write(g.token, tok);
        const AreaItem item{uri_, tok, SDB_TOKEN_LEN};
        const uint32_t area = area_size(&item, 1);
        if (area == 0) return static_cast<int>(SDB_ERR_INVALID);
        if (len > UINT32_MAX - area - kLogHead) return static_cast<int>(SDB_ERR_TOO_BIG);
        try {
            payload->resize(area + len);
            targets->assign(planned.begin(), planned.end());
            // The subscribers not planned already (the list skips those in it).
            if ((rc = subscribers_in(t, targets)) != 0) return rc;
        } catch (const std::bad_alloc &) {
            return static_cast<int>(SDB_ERR_NO_MEMORY);
        }
        area_write(&item, 1, payload->data());
        if (len != 0) memcpy(payload->data() + area, data, len);
        if ((rc = put_log_entry(t, log_, g.token.seq, opcode, vdc, *targets, *payload, true)) != 0) return rc;

        // Cut back to log_limit entries once it holds a sixteenth more:
        // a trim per publish would copy the log's first page every time.
        MDB_stat st;
        if ((rc = mdb_stat(t, log_, &st)) != 0) return rc;
        if (st.ms_entries > log_limit + log_limit / 16) {
            MDB_cursor *c = nullptr;
            if ((rc = mdb_cursor_open(t, log_, &c)) != 0) return rc;
            for (size_t extra = st.ms_entries - log_limit; extra > 0 && rc == 0; --extra) {
                MDB_val ck, cv;
                rc = mdb_cursor_get(c, &ck, &cv, MDB_FIRST);
                if (rc == 0 && ck.mv_size == 8) g.floor = get64(static_cast<const uint8_t *>(ck.mv_data));
                if (rc == 0) rc = mdb_cursor_del(c, 0);
            }
            mdb_cursor_close(c);
            if (rc != 0) return rc;
        }
        g.home_vdc = vdc;
        if ((rc = meta_put(t, meta_, uri_, g)) != 0) return rc;
        // A new publisher is a change of who the SDB is: contexts from the old one are stale from now on.
        const bool moved = from.known && (g.pub_node != from.node || g.pub_sap != from.sap);
        stage(g, moved);
        if (moved) {
            uint8_t b[8];
            put32(b, from.node);
            put32(b + 4, from.sap);
            MDB_val pk{1, const_cast<char *>(kPublisherKey)}, pv{sizeof b, b};
            if ((rc = mdb_put(t, meta_, &pk, &pv, 0)) != 0) return rc;
        }
        *token = g.token;
        return 0;
    });
}

uint32_t Store::settle(uint64_t seq, const std::vector<uint32_t> &reached, const std::vector<uint32_t> &gone) noexcept {
    return write([&](MDB_txn *t) {
        int rc = 0;
        for (uint32_t q : gone)
            if ((rc = unsubscribe_in(t, q)) != 0) return rc;
        uint8_t k8[8];
        seq_key(seq, k8);
        MDB_val k{8, k8}, v;
        rc = mdb_get(t, log_, &k, &v);
        if (rc == MDB_NOTFOUND) return 0;  // already cut from the log
        if (rc != 0) return rc;
        LogEntry e;
        try {
            if ((rc = log_entry(k, v, &e)) != 0) return rc;
        } catch (const std::bad_alloc &) {
            return static_cast<int>(SDB_ERR_NO_MEMORY);
        }
        // A queue it did not reach gets it replayed when it opens.
        return put_log_entry(t, log_, seq, e.opcode, e.vdc, reached, e.payload);
    });
}

namespace {

// visit(entry) for each logged entry of sequence above `after_seq`, oldest first.
template <class Visit>
int each_log_entry_after(MDB_txn *t, MDB_dbi dbi, uint64_t after_seq, Visit &&visit) {
    MDB_cursor *c = nullptr;
    int rc = mdb_cursor_open(t, dbi, &c);
    if (rc != 0) return rc;
    uint8_t k8[8];
    seq_key(after_seq + 1, k8);
    MDB_val k{8, k8}, v;
    // after_seq + 1 wraps only for a token beyond every sequence there can be.
    rc = after_seq == UINT64_MAX ? MDB_NOTFOUND : mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
    try {
        for (; rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
            LogEntry e;
            if ((rc = log_entry(k, v, &e)) != 0) break;
            visit(std::move(e));
        }
    } catch (const std::bad_alloc &) {
        rc = static_cast<int>(SDB_ERR_NO_MEMORY);
    }
    mdb_cursor_close(c);
    return rc == MDB_NOTFOUND ? 0 : rc;
}

}  // namespace

uint32_t Store::log_after(uint64_t seq, std::vector<LogEntry> *out) noexcept {
    out->clear();
    return read([&](MDB_txn *t) {
        return each_log_entry_after(t, log_, seq, [out](LogEntry &&e) { out->push_back(std::move(e)); });
    });
}

namespace {

// Records `queue` as a subscriber of `vdc`, unless it already is so.
int put_sub(MDB_txn *t, MDB_dbi dbi, uint32_t queue, uint16_t vdc) {
    uint8_t k4[4], v2[2];
    put32(k4, queue);
    put16(v2, vdc);
    MDB_val sk{4, k4}, sv{2, v2};
    // One descent: a put that finds the key hands back what is recorded.
    const int rc = mdb_put(t, dbi, &sk, &sv, MDB_NOOVERWRITE);
    if (rc != MDB_KEYEXIST) return rc;
    if (sv.mv_size == 2 && memcmp(sv.mv_data, v2, 2) == 0) return 0;
    sv = MDB_val{2, v2};
    return mdb_put(t, dbi, &sk, &sv, 0);
}

// Each logged entry above `after_seq` that `queue` has not had live, oldest first.
int replay_log(MDB_txn *t, MDB_dbi dbi, uint32_t queue, uint64_t after_seq, ReplaySend replay, void *ctx,
               uint32_t *replayed) {
    uint32_t failed = 0;
    const int rc = each_log_entry_after(t, dbi, after_seq, [&](LogEntry &&e) {
        if (failed != 0) return;  // the open fails: no later entry goes out of order
        if (std::find(e.reached.begin(), e.reached.end(), queue) != e.reached.end()) return;  // had it live
        if ((failed = replay(ctx, e)) == 0) ++*replayed;
    });
    return failed != 0 ? static_cast<int>(failed) : rc;
}

}  // namespace

uint32_t Store::open(OpenDecide decide, void *dctx, ReplaySend replay, void *rctx, Meta *m,
                     uint32_t *replayed) noexcept {
    *replayed = 0;
    *m = Meta{};
    bool sent = false;
    bool added = false;
    uint32_t queue = 0;
    // Entries are logged under the sequence they moved the SDB to: none is
    // above the current one, so a token at it has nothing to replay.
    const auto replay_due = [&](const OpenPlan &plan) {
        return plan.replay && replay != nullptr && plan.after_seq < m->token.seq;
    };
    // Without the write lock when nothing needs it: the meta is known at
    // the file's current commit, no replay is due, the queue goes into the
    // table, and no writer began or committed meanwhile. A writer marks
    // itself before it reads the table, the open reads the mark after it
    // wrote there, both with a full fence: one of them sees the other. So
    // a publish either reaches the queue live, or makes the open take the
    // lock below, which decides again and replays what the queue missed.
    if (active_ != nullptr && table_) {
        const uint64_t at = committed();
        if (kept_at_ != 0 && kept_at_ == at && __atomic_load_n(active_, __ATOMIC_SEQ_CST) == 0) {
            *m = kept_;
            OpenPlan plan;
            if (const uint32_t d = decide(dctx, *m, &plan)) return d;
            if (plan.queue == 0) return 0;
            test_point(Point::open_looked);
            if (!replay_due(plan) && table_.put(plan.queue, plan.vdc, &added)) {
                __atomic_thread_fence(__ATOMIC_SEQ_CST);
                if (__atomic_load_n(active_, __ATOMIC_SEQ_CST) == 0 && committed() == at) return 0;
                queue = plan.queue;
            }
            *m = Meta{};
        }
    }
    const uint32_t rc = write([&](MDB_txn *t) {
        // A write transaction is numbered one past the commit it starts from.
        int rc = meta_at(t, mdb_txn_id(t) - 1, m);
        if (rc != 0) return rc;
        OpenPlan plan;
        if (const uint32_t d = decide(dctx, *m, &plan)) return static_cast<int>(d);
        if (plan.queue == 0) return 0;
        // A transaction run again (its map grew) does not send twice.
        if (replay_due(plan) && !sent) {
            sent = true;
            if ((rc = replay_log(t, log_, plan.queue, plan.after_seq, replay, rctx, replayed)) != 0) return rc;
        }
        // Last, so that nothing failing after it leaves the subscription behind.
        bool now = false;
        rc = subscribe_in(t, plan.queue, plan.vdc, &now);
        if (now) {
            added = true;
            queue = plan.queue;
        }
        return rc;
    });
    // The table is outside the transaction: a commit that failed after it
    // took the queue, or an open run again after a race that ended on
    // another answer, must not leave the queue subscribed.
    if (rc != 0 && added) unsubscribe(queue);
    return rc;
}

int Store::subscribe_in(MDB_txn *t, uint32_t queue, uint16_t vdc, bool *added) noexcept {
    *added = false;
    if (table_ && table_.put(queue, vdc, added)) return 0;
    // Full (or no table): the tree takes it, and readers are told to look there first.
    if (table_) table_.set_spilled();
    return put_sub(t, subs_, queue, vdc);
}

int Store::unsubscribe_in(MDB_txn *t, uint32_t queue) noexcept {
    if (table_) table_.remove(queue);
    if (table_ && !table_.spilled()) return 0;
    uint8_t k4[4];
    put32(k4, queue);
    MDB_val sk{4, k4};
    const int rc = mdb_del(t, subs_, &sk, nullptr);
    return rc == MDB_NOTFOUND ? 0 : rc;
}

int Store::subscribers_in(MDB_txn *t, std::vector<uint32_t> *out) {
    if (table_) table_.list(out);
    if (table_ && !table_.spilled()) return 0;
    std::vector<uint32_t> tree;
    const int rc = list_subs(t, subs_, &tree);
    for (uint32_t q : tree)
        if (std::find(out->begin(), out->end(), q) == out->end()) out->push_back(q);
    return rc;
}

uint32_t Store::unsubscribe(uint32_t queue) noexcept {
    return write([&](MDB_txn *t) { return unsubscribe_in(t, queue); });
}

uint32_t Store::subscription_vdc(uint32_t queue, uint16_t *vdc) noexcept {
    *vdc = 0;
    if (table_ && table_.vdc_of(queue, vdc)) return 0;
    if (table_ && !table_.spilled()) return SDB_ERR_NO_RECORD;
    return read([&](MDB_txn *t) {
        uint8_t k4[4];
        put32(k4, queue);
        MDB_val sk{4, k4}, sv;
        const int rc = mdb_get(t, subs_, &sk, &sv);
        if (rc == MDB_NOTFOUND) return static_cast<int>(SDB_ERR_NO_RECORD);
        if (rc == 0 && sv.mv_size == 2) *vdc = get16(static_cast<const uint8_t *>(sv.mv_data));
        return rc;
    });
}

uint32_t Store::subscribers(std::vector<uint32_t> *out) noexcept {
    out->clear();
    return read([&](MDB_txn *t) {
        try {
            return subscribers_in(t, out);
        } catch (const std::bad_alloc &) {
            return static_cast<int>(SDB_ERR_NO_MEMORY);
        }
    });
}

uint32_t Store::log_count(uint64_t *n) noexcept {
    *n = 0;
    return read([&](MDB_txn *t) {
        MDB_stat st;
        const int rc = mdb_stat(t, log_, &st);
        if (rc == 0) *n = st.ms_entries;
        return rc;
    });
}

// The databases and the file's block, in a read transaction (`make`
// false: MDB_NOTFOUND when a database or the block is still to be made)
// or in a write one that makes them. Either checks that the file is this
// SDB's (another spelling of a name is not).
uint32_t Store::attach(SubsFile *blocks, HeadsFile *heads, bool make) noexcept {
    uint64_t index = 0;
    const auto find_block = [&](MDB_txn *t, uint8_t **block) {
        *block = nullptr;
        MDB_val k{1, const_cast<char *>(kBlockKey)}, v;
        const int r = mdb_get(t, meta_, &k, &v);
        if (r == MDB_NOTFOUND) return 0;
        if (r != 0) return r;
        if (v.mv_size == 16) {
            const auto *p = static_cast<const uint8_t *>(v.mv_data);
            *block = blocks->block(get64(p), get64(p + 8));
            index = get64(p);
        }
        return 0;
    };
    const auto use = [this, blocks, heads, &index](uint8_t *block) {
        blocks_ = blocks;
        block_ = block;
        // The head that goes with the block: a block is never handed out twice.
        head_ = heads != nullptr ? heads->head(index) : nullptr;
        pending_ = reinterpret_cast<uint64_t *>(block + SubsFile::kPendingAt);
        active_ = reinterpret_cast<uint64_t *>(block + SubsFile::kActiveAt);
        lock_ = reinterpret_cast<uint64_t *>(block + SubsFile::kLockAt);
        block_no_ = static_cast<uint32_t>(blocks->index_of(block) + 1);
        table_ = SubsTable(block + SubsFile::kTableAt);
    };
    // Subscriptions a tree holds already (a file from before the block,
    // or a block that lost its mark) are read there too.
    const auto mark_spilled = [](MDB_txn *t, MDB_dbi subs, uint8_t *block) {
        SubsTable table(block + SubsFile::kTableAt);
        if (table.spilled()) return 0;
        MDB_stat st;
        const int r = mdb_stat(t, subs, &st);
        if (r == 0 && st.ms_entries != 0) table.set_spilled();
        return r;
    };
    blocks_ = blocks;  // its process slot holds the snapshots read below
    if (!make) {
        // The block is not known before this read: its snapshot is one
        // every writer respects, and the read takes only names from it.
        uint32_t count = 0;
        int r = publish_snapshot(blocks, SubsFile::kAnyBlock, nullptr, &count);
        if (r != 0) return static_cast<uint32_t>(r);
        MDB_txn *t = nullptr;
        r = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t);
        if (r != 0) {
            clear_snapshot(blocks);
            return mdb_to_sdb(r);
        }
        uint8_t *block = nullptr;
        if ((r = mdb_dbi_open(t, "meta", 0, &meta_)) == 0 && (r = mdb_dbi_open(t, "rec", 0, &rec_)) == 0 &&
            (r = mdb_dbi_open(t, "log", 0, &log_)) == 0 && (r = mdb_dbi_open(t, "subs", 0, &subs_)) == 0 &&
            (r = find_block(t, &block)) == 0 && block == nullptr)
            r = MDB_NOTFOUND;
        // Committed, so the database handles stay the environment's.
        if (r == 0) {
            r = mdb_txn_commit(t);
        } else {
            mdb_txn_abort(t);
        }
        clear_snapshot(blocks);
        if (r != 0) return r == MDB_NOTFOUND ? static_cast<uint32_t>(MDB_NOTFOUND) : mdb_to_sdb(r);
        use(block);
        // A writer stopped inside its commit: the next write transaction
        // checks what it left (write()) before anything reads the file.
        if (__atomic_load_n(pending_, __ATOMIC_ACQUIRE) == 0 && (commits(lock_) & 1) == 0)
            return read([&](MDB_txn *rt) {
                Meta g{};
                const int e = mark_spilled(rt, subs_, block);
                return e != 0 ? e : meta_at(rt, mdb_txn_id(rt), &g);
            });
    }
    uint8_t *made = nullptr;
    const uint32_t rc = write([&](MDB_txn *t) {
        int r = mdb_dbi_open(t, "meta", MDB_CREATE, &meta_);
        if (r == 0) r = mdb_dbi_open(t, "rec", MDB_CREATE, &rec_);
        if (r == 0) r = mdb_dbi_open(t, "log", MDB_CREATE, &log_);
        if (r == 0) r = mdb_dbi_open(t, "subs", MDB_CREATE, &subs_);
        if (r != 0) return r;
        uint8_t *block = nullptr;
        if ((r = find_block(t, &block)) != 0) return r;
        if (block == nullptr) {
            // Made under the lock of the file's making (store_for), so no other writer is at it.
            uint64_t id = 0;
            if (const uint32_t a = blocks->assign(&index, &id, &block)) return static_cast<int>(a);
            if ((r = mark_spilled(t, subs_, block)) != 0) return r;
            uint8_t b[16];
            put64(b, index);
            put64(b + 8, id);
            MDB_val k{1, const_cast<char *>(kBlockKey)}, v{sizeof b, b};
            if ((r = mdb_put(t, meta_, &k, &v, 0)) != 0) return r;
        }
        made = block;
        Meta g{};
        return meta_at(t, mdb_txn_id(t) - 1, &g);
    });
    if (rc != 0) return rc;
    use(made);
    return 0;
}

void Store::block_place(std::string *path, uint64_t *offset) const {
    *path = blocks_ != nullptr ? blocks_->path() : std::string();
    *offset = blocks_ != nullptr ? blocks_->offset_of(block_) : 0;
}

uint32_t store_for(const char *uri, bool create, Store **out, StoreMemo *memo) noexcept {
    *out = nullptr;
    auto *all = stores();
    if (all == nullptr) return SDB_ERR_NO_MEMORY;
    try {
        const char *proot = platform_root();
        if (all->root != proot) {
            all->by_uri.clear();
            ++all->gen;
            all->root = proot;
        }
        if (memo != nullptr && memo->store != nullptr && memo->gen == all->gen) {
            *out = memo->store;
            return 0;
        }
        if (auto hit = all->by_uri.find(std::string_view(uri)); hit != all->by_uri.end()) {
            *out = hit->second;
            if (memo != nullptr) *memo = StoreMemo{*out, all->gen};
            return 0;
        }
        const std::string root = std::string(proot) + (proot[1] != '\0' ? "/sdb" : "sdb");
        pss::StorePath sp;
        const uint32_t mrc = pss::map_name(uri, root.c_str(), &sp);
        if (mrc != 0) return mrc == PSS_ERR_NOMEM ? SDB_ERR_NO_MEMORY : SDB_ERR_INVALID;
        if (auto it = all->by_path.find(sp.path); it != all->by_path.end()) {
            if (it->second->uri() != uri) return SDB_ERR_INVALID; /* another spelling of one file */
            *out = it->second.get();
            all->by_uri.emplace(it->second->uri(), *out);
            if (memo != nullptr) *memo = StoreMemo{*out, all->gen};
            return 0;
        }

        // Walked like a store's directories: <root>/sdb and everything
        // below it must be private to this user (root.h).
        const pf::SameUser user;
        sp.dirs.insert(sp.dirs.begin(), "sdb");
        uint32_t drc = 0;
        const int dir = store_dir(sp, platform_root(), create, &drc);
        if (dir < 0) return drc == PSS_ERR_NO_FILE ? SDB_ERR_NOT_EXIST : drc == PSS_ERR_NOMEM ? SDB_ERR_NO_MEMORY : SDB_ERR_STORAGE;
        // The data file is opened here, through the directory's descriptor
        // and never through a link, and must be a regular file of ours with
        // one link; LMDB then opens that very file again through the
        // descriptor ("/proc/self/fd/<n>"), never the name, which a peer
        // may have swapped for a link since. LMDB keeps no lock file
        // (MDB_NOLOCK); a "<file>-lock" an older stand-in left beside the
        // file is no longer used, and left alone.
        struct stat st{};
        const int fd = own_file_at(dir, sp.leaf.c_str(), create, &st, kInitialMap);
        if (fd < 0) return static_cast<uint32_t>(-fd);
        const FileLock making(fd);
        std::string path = sp.path;
        char through_fd[64];
        snprintf(through_fd, sizeof through_fd, "/proc/self/fd/%d", fd);
        if (g_proc_fd_works || access(through_fd, F_OK) == 0) {
            g_proc_fd_works = true;
            path = through_fd;
        }
        // A new file is set up by LMDB's open, which writes its meta pages:
        // one process at a time, the others then find it made.
        if (st.st_size == 0 && (!making.take() || fstat(fd, &st) != 0)) return SDB_ERR_STORAGE;

        std::unique_ptr<Store> s(new Store);
        s->uri_ = uri;
        if (mdb_env_create(&s->env_) != 0) {
            s->env_ = nullptr;
            return SDB_ERR_NO_MEMORY;
        }
        int rc = mdb_env_set_maxdbs(s->env_, 4);
        // A file set up already is read-only until this process writes it
        // (make_writable reopens it through the descriptor LMDB holds).
        const bool read_only = st.st_size != 0 && g_proc_fd_works;
        if (rc == 0 && read_only) {
            s->map_size_ = map_covering(st, kInitialMap);
            rc = mdb_env_set_mapsize(s->env_, s->map_size_);
            if (rc == 0) rc = mdb_env_open(s->env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_RDONLY | MDB_NOLOCK, 0600);
        } else if (rc == 0) {
            s->writable_ = true;
            // With MDB_WRITEMAP LMDB sizes the file to the map: never below
            // what the file has, which another process may have mapped, and
            // may be growing (the lock holds it at this size meanwhile).
            const SizeLock sized(fd);
            if (!sized || fstat(fd, &st) != 0) return SDB_ERR_STORAGE;
            s->map_size_ = map_covering(st, kInitialMap);
            rc = mdb_env_set_mapsize(s->env_, s->map_size_);
            if (rc == 0)
                rc = mdb_env_open(s->env_, path.c_str(),
                                  MDB_NOSUBDIR | MDB_NOTLS | MDB_NOSYNC | MDB_WRITEMAP | MDB_NOLOCK, 0600);
        }
        // The file LMDB opened is the one checked above (where LMDB had to
        // go by the name, this is what catches a link swapped in).
        int lfd = -1;
        struct stat opened{};
        if (rc == 0 && (mdb_env_get_fd(s->env_, &lfd) != 0 || fstat(lfd, &opened) != 0 || !same_file(opened, st)))
            rc = EPERM;
        if (rc != 0) return mdb_to_sdb(rc);
        MDB_envinfo info;
        if (mdb_env_info(s->env_, &info) == 0 && info.me_mapsize > s->map_size_) s->map_size_ = info.me_mapsize;
        // The file as LMDB left it once opened (it sizes it to the map): the stat above.
        if (s->writable_)
            if (const int e = reserve_map(s->env_, s->map_size_, &opened)) return mdb_to_sdb(e);
        // The file's block of the stand-in's own file: its subscriptions,
        // its writers' marks and its lock. Read, with the databases, where
        // the file has them; made in a write transaction only the first
        // time, under the lock of the file's making.
        uint32_t src = 0;
        SubsFile *blocks = SubsFile::of(proot, sdb_dir(), &src);
        if (blocks == nullptr) return src;
        HeadsFile *heads = HeadsFile::of(proot, sdb_dir());
        uint32_t orc = s->attach(blocks, heads, false);
        if (orc == static_cast<uint32_t>(MDB_NOTFOUND)) {
            orc = making.take() ? s->attach(blocks, heads, false) : SDB_ERR_STORAGE;
            if (orc == static_cast<uint32_t>(MDB_NOTFOUND)) orc = s->attach(blocks, heads, true);
        }
        if (orc != 0) return orc == SDB_ERR_NO_MEMORY || orc == SDB_ERR_INVALID ? orc : SDB_ERR_STORAGE;
        Store *made = s.get();
        all->by_path[sp.path] = std::move(s);
        all->by_uri.emplace(made->uri(), made);
        *out = made;
        if (memo != nullptr) *memo = StoreMemo{made, all->gen};
        return 0;
    } catch (const std::bad_alloc &) {
        return SDB_ERR_NO_MEMORY;
    }
}

uint32_t store_for(const char *uri, bool create, Store **out) noexcept { return store_for(uri, create, out, nullptr); }

void forget_stores() noexcept {
    forget_dirs();
    if (auto *all = stores()) {
        all->by_uri.clear();
        all->by_path.clear();
        ++all->gen;
    }
}

}  // namespace pf::sdb

// ---- Copies for the standby supervisor (sdb_replica.h) ----
// A replica carries what a change stored: the meta, the records and the
// log; never the subscriptions, which name queues of the host they were made on.
namespace pf::sdb {

uint32_t Store::replica_read(Replica *out) noexcept {
    *out = Replica{};
    return read([&](MDB_txn *t) {
        int rc = meta_get(t, meta_, uri_, &out->meta);
        if (rc != 0) return rc;
        try {
            MDB_cursor *c = nullptr;
            if ((rc = mdb_cursor_open(t, rec_, &c)) != 0) return rc;
            MDB_val k, v;
            for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
                const auto *kp = static_cast<const uint8_t *>(k.mv_data);
                const auto *vp = static_cast<const uint8_t *>(v.mv_data);
                out->records.emplace_back(std::vector<uint8_t>(kp, kp + k.mv_size),
                                          std::vector<uint8_t>(vp, vp + v.mv_size));
            }
            mdb_cursor_close(c);
            if (rc != MDB_NOTFOUND) return rc;
            return each_log_entry_after(t, log_, 0, [out](LogEntry &&e) { out->log.push_back(std::move(e)); });
        } catch (const std::bad_alloc &) {
            return static_cast<int>(SDB_ERR_NO_MEMORY);
        }
    });
}

uint32_t Store::replica_changes(uint64_t instance, uint64_t after_seq, Meta *m, std::vector<LogEntry> *out) noexcept {
    out->clear();
    *m = Meta{};
    return read([&](MDB_txn *t) {
        int rc = meta_get(t, meta_, uri_, m);
        if (rc != 0) return rc;
        if (m->state != State::live || m->token.instance != instance || after_seq > m->token.seq ||
            after_seq < m->floor)
            return static_cast<int>(SDB_ERR_NO_RECORD);
        try {
            rc = each_log_entry_after(t, log_, after_seq, [out](LogEntry &&e) { out->push_back(std::move(e)); });
        } catch (const std::bad_alloc &) {
            return static_cast<int>(SDB_ERR_NO_MEMORY);
        }
        if (rc != 0) return rc;
        // Covered only when every change after after_seq is a logged one.
        uint64_t next = after_seq + 1;
        for (const LogEntry &e : *out)
            if (e.seq != next++) return static_cast<int>(SDB_ERR_NO_RECORD);
        return next == m->token.seq + 1 ? 0 : static_cast<int>(SDB_ERR_NO_RECORD);
    });
}

uint32_t Store::replica_replace(const Replica &r) noexcept {
    return write([&](MDB_txn *t) {
        int rc;
        if ((rc = mdb_drop(t, rec_, 0)) != 0 || (rc = mdb_drop(t, log_, 0)) != 0) return rc;
        for (const auto &[key, val] : r.records) {
            MDB_val k{key.size(), const_cast<uint8_t *>(key.data())}, v{val.size(), const_cast<uint8_t *>(val.data())};
            if ((rc = mdb_put(t, rec_, &k, &v, 0)) != 0) return rc;
        }
        for (const LogEntry &e : r.log)
            if ((rc = put_log_entry(t, log_, e.seq, e.opcode, e.vdc, {}, e.payload)) != 0) return rc;
        kept_at_ = 0;
        if ((rc = meta_put(t, meta_, uri_, r.meta)) != 0) return rc;
        stage(r.meta, true);
        return 0;
    });
}

uint32_t Store::replica_append(const Meta &after, const std::vector<LogEntry> &entries) noexcept {
    return write([&](MDB_txn *t) {
        Meta g{};
        int rc = meta_get(t, meta_, uri_, &g);
        if (rc != 0) return rc;
        // Only the next changes of the same instance: a repeated or skipped
        // frame would leave a copy that no commit of the active ever was.
        if (g.state != State::live || after.state != State::live || g.token.instance != after.token.instance ||
            entries.empty() || entries.front().seq != g.token.seq + 1 || entries.back().seq != after.token.seq)
            return static_cast<int>(SDB_ERR_NO_RECORD);
        uint64_t next = g.token.seq + 1;
        for (const LogEntry &e : entries) {
            if (e.seq != next++) return static_cast<int>(SDB_ERR_NO_RECORD);
            if ((rc = put_log_entry(t, log_, e.seq, e.opcode, e.vdc, {}, e.payload)) != 0) return rc;
        }
        // The log keeps what the active's keeps: entries at or below its floor are gone there.
        MDB_cursor *c = nullptr;
        if ((rc = mdb_cursor_open(t, log_, &c)) != 0) return rc;
        MDB_val ck, cv;
        for (rc = mdb_cursor_get(c, &ck, &cv, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &ck, &cv, MDB_FIRST)) {
            if (ck.mv_size != 8 || get64(static_cast<const uint8_t *>(ck.mv_data)) > after.floor) break;
            if ((rc = mdb_cursor_del(c, 0)) != 0) break;
        }
        mdb_cursor_close(c);
        if (rc != 0 && rc != MDB_NOTFOUND) return rc;
        kept_at_ = 0;
        if ((rc = meta_put(t, meta_, uri_, after)) != 0) return rc;
        stage(after, true);
        return 0;
    });
}

}  // namespace pf::sdb
