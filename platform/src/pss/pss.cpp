// SPDX-License-Identifier: Apache-2.0
// Persistent storage service: named key/value stores, one LMDB file each.
#include "platform/pss.h"

#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/callsite.h"
#include "platform/pss_testkit.h"
#include "pss/pss_check.h"
#include "pss/pss_holder.h"
#include "pss/pss_torn.h"
#include "pss/pss_names.h"
#include "core/root.h"

namespace {

using pf::pss::StorePath;

// Why these flags keep every committed record across a process kill:
// with MDB_WRITEMAP a commit writes its pages into a shared mapping of
// the file, i.e. into the kernel's page cache, which outlives the process
// (MDB_NOSYNC only skips the msync that would push them to the device).
// LMDB writes a transaction into pages no committed meta page refers to
// and then publishes it through the older of its two meta pages, so a
// process stopped at any instant leaves the old state or the new one;
// the one instant inside that meta update where it does not is caught at
// the next open (torn_meta). What is given up is durability against a
// system crash, which would also wipe "volatile:" stores; the last close
// of a store syncs it.
// MDB_NOLOCK: no lock file beside each store. Single-writer use is
// ours to guarantee: an flock on the file keeps other processes out, and
// this process never holds a read transaction of a store across a write
// to that store.
constexpr unsigned kWriteFlags = MDB_NOSUBDIR | MDB_NOLOCK | MDB_WRITEMAP | MDB_NOSYNC | MDB_NORDAHEAD;
constexpr unsigned kReadFlags = MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY | MDB_NORDAHEAD;

// Record keys are 'r' + the caller's key; "m" holds the parameters. The
// prefix keeps the whole key space free for callers, in the main database,
// which a commit updates more cheaply than a named one.
constexpr char kRecordPrefix = 'r';
constexpr char kMetaKey[] = "m";
constexpr unsigned char kMetaMagic[4] = {'P', 'S', 'S', '2'};
constexpr uint32_t kMetaVersion = 1;
constexpr size_t kMetaSize = 4 + 4 + 20;

constexpr uint64_t kMapStep = 64 * 1024;                 // map sizes are multiples of this
constexpr uint64_t kMaxFirstMap = 64ull * 1024 * 1024;  // a creation never maps more
constexpr uint64_t kMaxMap = sizeof(size_t) >= 8 ? 16ull << 30 : 1ull << 30;

constexpr uint32_t kSlotLimit = 0xFFFF;  // slot index + 1 fills the low half of a handle

struct Store {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    MDB_txn *reader = nullptr;  // kept reset between calls, renewed for each read
    int fd = -1;                // our descriptor of the file: holds the flock
    dev_t dev = 0;
    ino_t ino = 0;
    bool read_only = false;
    bool opened = false;        // mdb_env_open succeeded
    uint32_t refs = 0;
    pss2_params_t params{};
};

struct Slot {
    Store *store = nullptr;  // null: free
    uint16_t gen = 1;        // high half of the handle; moves on at each close
    bool read_only = false;  // mode 1, also on a store this process has open writable
    uint32_t owner = 0;
};

struct State {
    std::vector<Slot> slots;
    std::vector<uint32_t> free_slots;
    std::vector<Store *> stores;
    unsigned char *fetched = nullptr;  // the last fetched value
    size_t fetched_cap = 0;
    pss2_datum_t datum{};
};

State *g_state = nullptr;

State &state() {
    if (g_state == nullptr) [[unlikely]]
        g_state = new State;
    return *g_state;
}

uint32_t lmdb_rc(int rc) {
    switch (rc) {
    case 0:
        return 0;
    case MDB_NOTFOUND:
        return PSS_ERR_NOT_FOUND;
    case MDB_MAP_FULL:
    case ENOMEM:
    case ENOSPC:
        return PSS_ERR_NOMEM;
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH:
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    case MDB_PANIC:
        return PSS_ERR_BAD_FILE;
    default:
        return PSS_ERR_FAILURE;
    }
}

uint64_t round_up(uint64_t v, uint64_t step) { return (v + step - 1) / step * step; }

uint64_t first_map_size(const pss2_params_t &p) {
    const uint64_t per_record = uint64_t{p.key_size_hint} + p.value_size_hint + 17;
    uint64_t bytes = kMaxFirstMap;
    if (p.record_hint <= kMaxFirstMap / 2 / per_record) bytes = 2 * uint64_t{p.record_hint} * per_record;
    return std::min(round_up(bytes, kMapStep) + kMapStep, kMaxFirstMap);
}

void put_u32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_u16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
uint32_t get_u32(const unsigned char *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t get_u16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The meta record, little-endian whatever the host: transfer files move.
void encode_meta(const pss2_params_t &p, unsigned char *out) {
    memcpy(out, kMetaMagic, 4);
    put_u32(out + 4, kMetaVersion);
    put_u32(out + 8, p.key_size_hint);
    put_u32(out + 12, p.value_size_hint);
    put_u16(out + 16, p.grow_percent);
    put_u16(out + 18, p.flags);
    put_u32(out + 20, p.reserved);
    put_u32(out + 24, p.record_hint);
}

bool decode_meta(const MDB_val &v, pss2_params_t *p) {
    const auto *b = static_cast<const unsigned char *>(v.mv_data);
    if (v.mv_size != kMetaSize || memcmp(b, kMetaMagic, 4) != 0 || get_u32(b + 4) != kMetaVersion) return false;
    p->key_size_hint = get_u32(b + 8);
    p->value_size_hint = get_u32(b + 12);
    p->grow_percent = get_u16(b + 16);
    p->flags = get_u16(b + 18);
    p->reserved = get_u32(b + 20);
    p->record_hint = get_u32(b + 24);
    return true;
}

MDB_val meta_key() { return MDB_val{1, const_cast<char *>(kMetaKey)}; }

Slot *lookup(uint32_t handle) {
    if (g_state == nullptr) return nullptr;
    const uint32_t index = (handle & 0xFFFFu) - 1;  // handle 0 wraps to a huge index
    if (index >= g_state->slots.size()) return nullptr;
    Slot &s = g_state->slots[index];
    return s.store != nullptr && s.gen == handle >> 16 ? &s : nullptr;
}

// The caller's key as LMDB's: 'r' + key, built in `buf`.
bool make_key(const pss2_datum_t *key, char (&buf)[PSS2_KEY_MAX + 1], MDB_val *out) {
    if (key == nullptr || key->data == nullptr || key->length == 0 || key->length > PSS2_KEY_MAX) return false;
    buf[0] = kRecordPrefix;
    memcpy(buf + 1, key->data, key->length);
    *out = MDB_val{key->length + 1u, buf};
    return true;
}

// ---- transactions ----

MDB_txn *begin_read(Store &s, int *rc) {
    if (s.reader != nullptr) {
        *rc = mdb_txn_renew(s.reader);
        if (*rc == 0) return s.reader;
        mdb_txn_abort(s.reader);
        s.reader = nullptr;
    }
    *rc = mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &s.reader);
    if (*rc != 0) s.reader = nullptr;
    return s.reader;
}

void end_read(Store &s) {
    if (s.reader != nullptr) mdb_txn_reset(s.reader);
}

// With MDB_WRITEMAP a commit writes its pages through the mapping, and a
// page of the file with no block behind it (LMDB sizes the file to the map
// but writes nothing there) takes a block when it is first written: on a
// full file system that write is a SIGBUS, not an error. So every byte of
// the map gets its blocks before LMDB may write it; a full file system
// then fails the open or the growth (ENOSPC), and the store is untouched.
// A file system without fallocate is left as it is.
int reserve_map(MDB_env *env, uint64_t size) {
    int fd = -1;
    if (mdb_env_get_fd(env, &fd) != 0) return EINVAL;
    const int e = posix_fallocate(fd, 0, static_cast<off_t>(size));
    return e == EOPNOTSUPP || e == EINVAL ? 0 : e;
}

// Enlarge the map so that at least `extra` more bytes fit. No transaction
// of this store may be live: the map moves.
uint32_t grow(Store &s, uint64_t extra) {
    MDB_envinfo info;
    MDB_stat st;
    if (mdb_env_info(s.env, &info) != 0 || mdb_env_stat(s.env, &st) != 0) return PSS_ERR_FAILURE;
    const uint64_t current = info.me_mapsize;
    if (current >= kMaxMap) return PSS_ERR_NOMEM;
    const uint64_t used = (uint64_t{info.me_last_pgno} + 1) * st.ms_psize;
    const uint64_t step = std::max<uint64_t>(current * s.params.grow_percent / 100, kMapStep);
    uint64_t want = std::max(current + step, used + extra + extra / 2 + kMapStep);
    want = std::min(round_up(want, kMapStep), kMaxMap);
    if (const int e = reserve_map(s.env, want)) return lmdb_rc(e);
    if (s.reader != nullptr) {
        mdb_txn_abort(s.reader);
        s.reader = nullptr;
    }
    return lmdb_rc(mdb_env_set_mapsize(s.env, static_cast<size_t>(want)));
}

// Run `body` in a write transaction and commit it; when the map is full,
// grow by `extra` and run it again from the start (the full attempt was
// rolled back whole).
template <class Body>
uint32_t write_txn(Store &s, uint64_t extra, Body &&body) {
    for (;;) {
        MDB_txn *txn;
        int rc = mdb_txn_begin(s.env, nullptr, 0, &txn);
        if (rc == 0) {
            rc = body(txn);
            if (rc == 0)
                rc = mdb_txn_commit(txn);  // frees txn, also on failure
            else
                mdb_txn_abort(txn);
        }
        if (rc != MDB_MAP_FULL) return lmdb_rc(rc);
        if (const uint32_t g = grow(s, extra)) return g;
    }
}

// ---- opening and closing stores ----


// The parameters: read from the meta record, or written there when the
// store has none yet (just created, or created by a process that died
// before its first commit). A store with records but no meta record is
// not ours.
uint32_t load_meta(Store &s, const pss2_params_t &create_with) {
    MDB_txn *txn;
    int rc = mdb_txn_begin(s.env, nullptr, s.read_only ? MDB_RDONLY : 0, &txn);
    if (rc != 0) return lmdb_rc(rc);
    rc = mdb_dbi_open(txn, nullptr, 0, &s.dbi);
    MDB_val k = meta_key(), v;
    if (rc == 0) rc = mdb_get(txn, s.dbi, &k, &v);
    if (rc == 0) {
        const bool ok = decode_meta(v, &s.params);
        mdb_txn_abort(txn);
        return ok ? 0 : PSS_ERR_BAD_FILE;
    }
    if (rc == MDB_NOTFOUND) {
        MDB_stat st;
        rc = mdb_stat(txn, s.dbi, &st);
        if (rc == 0 && st.ms_entries != 0) rc = MDB_INVALID;
    }
    if (rc != 0) {
        mdb_txn_abort(txn);
        return lmdb_rc(rc);
    }
    s.params = create_with;
    if (s.read_only) {
        mdb_txn_abort(txn);
        return 0;
    }
    unsigned char meta[kMetaSize];
    encode_meta(s.params, meta);
    v = MDB_val{sizeof meta, meta};
    rc = mdb_put(txn, s.dbi, &k, &v, 0);
    if (rc == 0) return lmdb_rc(mdb_txn_commit(txn));
    mdb_txn_abort(txn);
    return lmdb_rc(rc);
}

// Open LMDB on the very file `fd` refers to. Through /proc/self/fd no path
// is resolved again, so a directory swapped meanwhile cannot redirect it;
// without procfs the path is used and the result checked.
uint32_t open_lmdb(Store &s, const StorePath &p, size_t map_size) {
    int rc = mdb_env_create(&s.env);
    if (rc != 0) {
        s.env = nullptr;
        return lmdb_rc(rc);
    }
    rc = mdb_env_set_mapsize(s.env, map_size);
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", s.fd);
    const char *path = access(proc, F_OK) == 0 ? proc : p.path.c_str();
    if (rc == 0) rc = mdb_env_open(s.env, path, s.read_only ? kReadFlags : kWriteFlags, 0600);
    if (rc != 0) return lmdb_rc(rc);
    s.opened = true;
    int lfd;
    struct stat st;
    if (mdb_env_get_fd(s.env, &lfd) != 0 || fstat(lfd, &st) != 0 || st.st_dev != s.dev || st.st_ino != s.ino)
        return PSS_ERR_FAILURE;
    if (!s.read_only) {
        MDB_envinfo info;
        if (mdb_env_info(s.env, &info) != 0) return PSS_ERR_FAILURE;
        if (const int e = reserve_map(s.env, info.me_mapsize)) return lmdb_rc(e);
    }
    if (s.read_only) {
        // A received file cut short would fault when its missing pages
        // are read: refuse it now.
        MDB_envinfo info;
        MDB_stat ms;
        if (mdb_env_info(s.env, &info) != 0 || mdb_env_stat(s.env, &ms) != 0) return PSS_ERR_FAILURE;
        if ((uint64_t{info.me_last_pgno} + 1) * ms.ms_psize > static_cast<uint64_t>(st.st_size))
            return PSS_ERR_BAD_FILE;
    }
    return 0;
}

void close_lmdb(Store &s) {
    if (s.reader != nullptr) mdb_txn_abort(s.reader);
    s.reader = nullptr;
    if (s.env != nullptr) mdb_env_close(s.env);
    s.env = nullptr;
    s.opened = false;
}

void close_store(Store *s) {
    if (s->opened && !s->read_only) mdb_env_sync(s->env, 1);
    close_lmdb(*s);
    if (s->fd >= 0) close(s->fd);  // drops the flock
    delete s;
}

// Opens the store's LMDB environment and its parameters. A torn meta of a
// writable store is rolled back to the previous commit; a received file
// with one is refused.
uint32_t open_env(Store &s, const StorePath &p, bool fresh, const pss2_params_t &params) {
    // 0 adopts the size recorded in the file.
    if (const uint32_t rc = open_lmdb(s, p, fresh ? static_cast<size_t>(first_map_size(params)) : 0)) return rc;
    off_t txnid_at = 0;
    int torn = fresh ? 0 : pf::pss::torn_meta(s.env, s.fd, &txnid_at);
    if (torn == 1) {
        if (s.read_only) return PSS_ERR_BAD_FILE;
        close_lmdb(s);
        const uint64_t zero = 0;
        if (pwrite(s.fd, &zero, sizeof zero, txnid_at) != static_cast<ssize_t>(sizeof zero)) return PSS_ERR_FAILURE;
        if (const uint32_t rc = open_lmdb(s, p, 0)) return rc;
        torn = pf::pss::torn_meta(s.env, s.fd, &txnid_at);
        if (torn == 1) return PSS_ERR_BAD_FILE;
    }
    if (torn != 0) return lmdb_rc(torn);
    return load_meta(s, params);
}

Store *find_store(dev_t dev, ino_t ino) {
    for (Store *s : state().stores)
        if (s->dev == dev && s->ino == ino) return s;
    return nullptr;
}

// ---- the store's file ----

// A file replaced between our open and our lock is opened again; past
// this many replacements in a row the store counts as busy.
constexpr int kOpenAttempts = 8;

uint32_t open_errno_rc(int e) { return e == ENOENT ? PSS_ERR_NO_FILE : e == ENOMEM ? PSS_ERR_NOMEM : PSS_ERR_FAILURE; }

// Opens `leaf` of `dir`, never through a link nor blocking on a FIFO; 0 or
// an errno value (EPERM: not a regular file of ours, which is refused).
int open_own(int dir, const char *leaf, int flags, int *fd, struct stat *st) {
    *fd = openat(dir, leaf, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (*fd < 0) return errno;
    if (fstat(*fd, st) != 0 || !pf::own_file(*st)) {
        close(*fd);
        *fd = -1;
        return EPERM;
    }
    return 0;
}

uint32_t lock_file(int fd, bool read_only) {
    if (flock(fd, (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return 0;
    return errno == EWOULDBLOCK ? PSS_ERR_BUSY : PSS_ERR_FAILURE;
}

// The name still refers to the file we hold: nobody replaced it meanwhile.
bool still_named(int dir, const char *leaf, const struct stat &st) {
    struct stat now;
    return fstatat(dir, leaf, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Opens and locks the store's file `leaf` of `dir` (*fd_out, *st), or
// finds it open in this process already (*open_out, nothing locked).
//
// A transfer open removes the old file only while it holds that file's
// lock: a process still storing into the old store holds the lock, and the
// answer is PSS_ERR_BUSY; its records are never left in an unnamed file.
// This process's own handles on the old file keep it (replaced, not
// truncated).
uint32_t open_file(int dir, const char *leaf, uint32_t mode, int *fd_out, struct stat *st, Store **open_out) {
    const bool read_only = mode == PSS2_MODE_RECEIVED;
    const bool transfer = mode == PSS2_MODE_TRANSFER;
    int flags = read_only ? O_RDONLY : O_RDWR;
    if (mode == PSS2_MODE_CREATE || transfer) flags |= O_CREAT;
    if (transfer) flags |= O_EXCL;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        int old = -1;
        if (transfer) {
            struct stat ost;
            const int e = open_own(dir, leaf, O_RDONLY, &old, &ost);  // enough for its lock
            if (e != 0 && e != ENOENT) return open_errno_rc(e);
            if (e == 0) {
                if (find_store(ost.st_dev, ost.st_ino) == nullptr) {
                    const uint32_t rc = lock_file(old, false);
                    if (rc != 0 || !still_named(dir, leaf, ost)) {
                        close(old);
                        if (rc != 0) return rc;
                        continue;
                    }
                }
                if (unlinkat(dir, leaf, 0) != 0 && errno != ENOENT) {
                    close(old);
                    return PSS_ERR_FAILURE;
                }
            }
        }
        int fd;
        const int e = open_own(dir, leaf, flags, &fd, st);
        uint32_t rc = 0;
        if (e == 0) {
            if (Store *open = find_store(st->st_dev, st->st_ino)) {
                close(fd);
                if (old >= 0) close(old);
                *open_out = open;
                return 0;
            }
            rc = lock_file(fd, read_only);
            if (rc != 0) close(fd);
        }
        // Only now, with the new file locked, may a waiting opener of the
        // old file get that file's lock: it then finds the name moved on.
        if (old >= 0) close(old);
        if (e == EEXIST && transfer) continue;  // made again meanwhile
        if (e != 0) return open_errno_rc(e);
        if (rc != 0) return rc;
        if (still_named(dir, leaf, *st)) {
            *fd_out = fd;
            return 0;
        }
        close(fd);  // replaced between our open and our lock
    }
    return PSS_ERR_BUSY;
}

uint32_t open_store(const char *name, uint32_t mode, const pss2_params_t &params, Store **out, bool *read_only_out) {
    const char *root = pf::platform_root();
    StorePath p;
    if (const uint32_t rc = pf::pss::map_name(name, root, &p)) return rc;
    const bool creating = mode == PSS2_MODE_CREATE || mode == PSS2_MODE_TRANSFER;
    const bool read_only = mode == PSS2_MODE_RECEIVED;
    *read_only_out = read_only;
    uint32_t rc = 0;
    const int dir = pf::pss::open_store_dir(p, root, creating, &rc);
    if (dir < 0) return rc;

    int fd = -1;
    struct stat st;
    Store *open = nullptr;
    // LMDB starts a store by writing its two meta pages in one go; a file
    // shorter than that is a creation that never finished.
    const off_t started = 2 * static_cast<off_t>(sysconf(_SC_PAGESIZE));
    for (int checked = 0;; ++checked) {
        rc = open_file(dir, p.leaf.c_str(), mode, &fd, &st, &open);
        if (rc == PSS_ERR_BUSY) pf::pss::note_busy(name, p.path.c_str());
        // Another process may have written the file between our open and the lock.
        if (rc == 0 && open == nullptr && fstat(fd, &st) != 0) {
            close(fd);
            rc = PSS_ERR_FAILURE;
        }
        if (rc != 0 || open != nullptr || st.st_size < started || checked != 0) break;
        // First sight of this file in this process: trusted only once a
        // child has read it whole. A damaged store is kept aside, and is
        // missing from then on (mode 27 makes it anew).
        // A received transfer file is refused, never moved: it is not ours.
        std::string why;
        if (pf::pss::store_is_sound(fd, &why)) break;
        const bool moved = !read_only && pf::pss::set_aside(dir, p.leaf.c_str(), name, p.path, why);
        close(fd);
        fd = -1;
        rc = !moved ? PSS_ERR_BAD_FILE : mode == PSS2_MODE_CREATE ? 0 : PSS_ERR_NO_FILE;
        if (rc != 0) break;
    }
    close(dir);
    if (rc != 0) return rc;
    if (open != nullptr) {
        if (open->read_only && !read_only) return PSS_ERR_BUSY;
        *out = open;
        return 0;
    }
    bool fresh = false;
    if (st.st_size < started) {
        uint32_t refused = 0;
        if (!creating)
            refused = read_only ? PSS_ERR_BAD_FILE : PSS_ERR_NO_FILE;  // a file, but no store in it
        else if (st.st_size != 0 && ftruncate(fd, 0) != 0)
            refused = PSS_ERR_FAILURE;
        if (refused != 0) {
            close(fd);
            return refused;
        }
        fresh = true;
    }

    Store *s = new (std::nothrow) Store;
    if (s == nullptr) {
        close(fd);
        return PSS_ERR_NOMEM;
    }
    s->fd = fd;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    s->read_only = read_only;
    rc = open_env(*s, p, fresh, params);
    if (rc == 0) {
        try {
            state().stores.push_back(s);
        } catch (const std::bad_alloc &) {
            rc = PSS_ERR_NOMEM;
        }
    }
    if (rc != 0) {
        close_store(s);
        return rc;
    }
    *out = s;
    return 0;
}

void release_store(Store *s) {
    if (--s->refs != 0) return;
    auto &stores = state().stores;
    stores.erase(std::remove(stores.begin(), stores.end(), s), stores.end());
    close_store(s);
}

uint32_t new_handle(Store *s, bool read_only, uint32_t owner, uint32_t *handle) {
    State &g = state();
    uint32_t index;
    if (!g.free_slots.empty()) {
        index = g.free_slots.back();
        g.free_slots.pop_back();
    } else {
        if (g.slots.size() >= kSlotLimit) return PSS_ERR_NOMEM;
        g.slots.emplace_back();
        index = static_cast<uint32_t>(g.slots.size() - 1);
    }
    Slot &slot = g.slots[index];
    slot.store = s;
    slot.read_only = read_only || s->read_only;
    slot.owner = owner;
    ++s->refs;
    *handle = uint32_t{slot.gen} << 16 | (index + 1);
    return 0;
}

void free_handle(Slot *slot) {
    Store *s = slot->store;
    slot->store = nullptr;
    slot->owner = 0;
    slot->read_only = false;
    slot->gen = static_cast<uint16_t>(slot->gen + 1 == 0x10000 ? 1 : slot->gen + 1);
    State &g = state();
    // The free list never outgrows the slot table, which was reserved
    // for it: push_back cannot throw here.
    g.free_slots.push_back(static_cast<uint32_t>(slot - g.slots.data()));
    release_store(s);
}

template <class F>
uint32_t guarded(F &&f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return PSS_ERR_NOMEM;
    } catch (...) {
        return PSS_ERR_FAILURE;
    }
}

uint32_t do_open(const char *name, uint32_t mode, uint32_t reserved, const pss2_params_t *params, uint32_t owner,
                 uint32_t *handle) {
    if (mode != PSS2_MODE_RECEIVED && mode != PSS2_MODE_EXISTING && mode != PSS2_MODE_TRANSFER &&
        mode != PSS2_MODE_CREATE)
        return PSS_ERR_INVALID;
    if (reserved != 0) return PSS_ERR_INVALID;
    static const pss2_params_t kDefaults = PSS2_PARAMS_DEFAULT;
    State &g = state();
    // Room for the handle first: once the store is open nothing may fail.
    // The free list gets room for every slot, so closing never allocates.
    if (g.slots.size() == g.slots.capacity()) g.slots.reserve(std::max<size_t>(16, 2 * g.slots.size()));
    g.free_slots.reserve(g.slots.capacity());
    Store *s = nullptr;
    bool read_only = false;
    if (const uint32_t rc = open_store(name, mode, params != nullptr ? *params : kDefaults, &s, &read_only)) return rc;
    const uint32_t rc = new_handle(s, read_only, owner, handle);
    if (rc != 0 && s->refs == 0) {
        ++s->refs;
        release_store(s);
    }
    return rc;
}

}  // namespace

extern "C" {

uint32_t pss2_open(const char *name, uint32_t mode, uint32_t owner, uint32_t reserved, const pss2_params_t *params,
                   uint32_t *error) {
    if (error != nullptr) *error = 0;
    PF_CALL_SITE site("pss2_open");
    if (auto a = site.enter()) {
        if (error != nullptr) *error = static_cast<uint32_t>(*a);
        return 0;
    }
    uint32_t handle = 0;
    const uint32_t rc = guarded([&] { return do_open(name, mode, reserved, params, owner, &handle); });
    if (error != nullptr) *error = rc;
    return rc == 0 ? handle : 0;
}

uint32_t pss2_close(uint32_t handle) {
    PF_CALL_SITE site("pss2_close");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    Slot *slot = lookup(handle);
    if (slot == nullptr) return PSS_ERR_BAD_HANDLE;
    free_handle(slot);
    return 0;
}

uint32_t pss2_store(uint32_t handle, const pss2_datum_t *key, const pss2_datum_t *value) {
    PF_CALL_SITE site("pss2_store");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    Slot *slot = lookup(handle);
    if (slot == nullptr) return PSS_ERR_BAD_HANDLE;
    char buf[PSS2_KEY_MAX + 1];
    MDB_val k;
    if (!make_key(key, buf, &k) || value == nullptr || (value->data == nullptr && value->length != 0))
        return PSS_ERR_INVALID;
    if (slot->read_only) return PSS_ERR_READ_ONLY;
    Store &s = *slot->store;
    static const char kEmpty = 0;
    MDB_val v{value->length, const_cast<void *>(value->data != nullptr ? value->data : &kEmpty)};
    return write_txn(s, uint64_t{k.mv_size} + v.mv_size, [&](MDB_txn *txn) { return mdb_put(txn, s.dbi, &k, &v, 0); });
}

const pss2_datum_t *pss2_fetch(uint32_t handle, const pss2_datum_t *key, uint32_t *error) {
    if (error != nullptr) *error = 0;
    PF_CALL_SITE site("pss2_fetch");
    if (auto a = site.enter()) {
        if (error != nullptr) *error = static_cast<uint32_t>(*a);
        return nullptr;
    }
    const auto fail = [error](uint32_t rc) -> const pss2_datum_t * {
        if (error != nullptr) *error = rc;
        return nullptr;
    };
    Slot *slot = lookup(handle);
    if (slot == nullptr) return fail(PSS_ERR_BAD_HANDLE);
    char buf[PSS2_KEY_MAX + 1];
    MDB_val k;
    if (!make_key(key, buf, &k)) return fail(PSS_ERR_INVALID);
    Store &s = *slot->store;
    int rc;
    MDB_txn *txn = begin_read(s, &rc);
    if (txn == nullptr) return fail(lmdb_rc(rc));
    MDB_val v;
    rc = mdb_get(txn, s.dbi, &k, &v);
    if (rc != 0) {
        end_read(s);
        return fail(lmdb_rc(rc));
    }
    // Copied out: the mapped page may move with the next write (map growth).
    State &g = state();
    if (v.mv_size > g.fetched_cap) {
        void *grown = realloc(g.fetched, v.mv_size);
        if (grown == nullptr) {
            end_read(s);
            return fail(PSS_ERR_NOMEM);
        }
        g.fetched = static_cast<unsigned char *>(grown);
        g.fetched_cap = v.mv_size;
    }
    if (v.mv_size != 0) memcpy(g.fetched, v.mv_data, v.mv_size);
    end_read(s);
    static const unsigned char kEmpty = 0;
    g.datum.data = g.fetched != nullptr ? g.fetched : &kEmpty;
    g.datum.length = static_cast<uint32_t>(v.mv_size);
    return &g.datum;
}

uint32_t pss2_delete(uint32_t handle, const pss2_datum_t *key, uint32_t flags) {
    PF_CALL_SITE site("pss2_delete");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    Slot *slot = lookup(handle);
    if (slot == nullptr) return PSS_ERR_BAD_HANDLE;
    char buf[PSS2_KEY_MAX + 1];
    MDB_val k;
    if (!make_key(key, buf, &k) || (flags & ~PSS2_DELETE_MISSING_OK) != 0) return PSS_ERR_INVALID;
    if (slot->read_only) return PSS_ERR_READ_ONLY;
    Store &s = *slot->store;
    const uint32_t rc = write_txn(s, k.mv_size, [&](MDB_txn *txn) { return mdb_del(txn, s.dbi, &k, nullptr); });
    return rc == PSS_ERR_NOT_FOUND && (flags & PSS2_DELETE_MISSING_OK) != 0 ? 0 : rc;
}

uint32_t pss2_destroy(const char *name) {
    PF_CALL_SITE site("pss2_destroy");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    return guarded([&]() -> uint32_t {
        const char *root = pf::platform_root();
        StorePath p;
        if (const uint32_t rc = pf::pss::map_name(name, root, &p)) return rc;
        uint32_t rc = 0;
        const int dir = pf::pss::open_store_dir(p, root, false, &rc);
        if (dir < 0) return rc;
        // An open store is only unlinked: its handles go on with the file.
        rc = unlinkat(dir, p.leaf.c_str(), 0) == 0 ? 0 : errno == ENOENT ? PSS_ERR_NO_FILE : PSS_ERR_FAILURE;
        // The lock file LMDB's own tools leave beside a store they read.
        unlinkat(dir, (p.leaf + "-lock").c_str(), 0);
        close(dir);
        return rc;
    });
}

uint32_t pss2_snapshot(uint32_t source, uint32_t destination) {
    PF_CALL_SITE site("pss2_snapshot");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    Slot *from = lookup(source);
    Slot *to = lookup(destination);
    if (from == nullptr || to == nullptr) return PSS_ERR_BAD_HANDLE;
    Store &src = *from->store;
    Store &dst = *to->store;
    if (&src == &dst) return 0;
    if (to->read_only) return PSS_ERR_READ_ONLY;

    MDB_envinfo info;
    MDB_stat ms;
    if (mdb_env_info(src.env, &info) != 0 || mdb_env_stat(src.env, &ms) != 0) return PSS_ERR_FAILURE;
    const uint64_t src_bytes = (uint64_t{info.me_last_pgno} + 1) * ms.ms_psize;
    int rc;
    MDB_txn *rtxn = begin_read(src, &rc);
    if (rtxn == nullptr) return lmdb_rc(rc);
    unsigned char meta[kMetaSize];
    encode_meta(dst.params, meta);
    // Emptied and refilled in one transaction: all of it lands or none.
    // Both stores keep keys in the same order, so records are appended.
    const uint32_t result = write_txn(dst, src_bytes, [&](MDB_txn *txn) {
        int r = mdb_drop(txn, dst.dbi, 0);
        MDB_val mk = meta_key(), mv{sizeof meta, meta};
        if (r == 0) r = mdb_put(txn, dst.dbi, &mk, &mv, 0);
        MDB_cursor *cur = nullptr;
        if (r == 0) r = mdb_cursor_open(rtxn, src.dbi, &cur);
        if (r != 0) return r;
        char first = kRecordPrefix;
        MDB_val k{1, &first}, v;
        for (r = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE); r == 0; r = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
            if (*static_cast<const char *>(k.mv_data) != kRecordPrefix) break;
            r = mdb_put(txn, dst.dbi, &k, &v, MDB_APPEND);
            if (r != 0) break;
        }
        mdb_cursor_close(cur);
        return r == MDB_NOTFOUND ? 0 : r;
    });
    end_read(src);
    return result;
}

uint32_t pss2_get_params(uint32_t handle, pss2_params_t *params) {
    if (params != nullptr) memset(params, 0, sizeof *params);
    PF_CALL_SITE site("pss2_get_params");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (params == nullptr) return PSS_ERR_INVALID;
    Slot *slot = lookup(handle);
    if (slot == nullptr) return PSS_ERR_BAD_HANDLE;
    *params = slot->store->params;
    return 0;
}

// ---- test kit ----

uint32_t pf_pss_path(const char *name, char *path, size_t size) {
    return guarded([&]() -> uint32_t {
        StorePath p;
        if (const uint32_t rc = pf::pss::map_name(name, pf::platform_root(), &p)) return rc;
        if (path == nullptr || p.path.size() >= size) return PSS_ERR_INVALID;
        memcpy(path, p.path.c_str(), p.path.size() + 1);
        return 0;
    });
}

uint32_t pf_pss_open_handles(void) {
    if (g_state == nullptr) return 0;
    return static_cast<uint32_t>(g_state->slots.size() - g_state->free_slots.size());
}

uint32_t pf_pss_owner(uint32_t handle) {
    const Slot *slot = lookup(handle);
    return slot != nullptr ? slot->owner : 0;
}

void pf_pss_close_all(void) {
    if (g_state == nullptr) return;
    for (Slot &slot : g_state->slots)
        if (slot.store != nullptr) free_handle(&slot);
}

}  // extern "C"
