// SPDX-License-Identifier: Apache-2.0
// Detecting a meta page torn by a kill in mid-commit.
#include "pss/pss_torn.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

// A meta page torn by a kill in mid-commit. With MDB_WRITEMAP, LMDB
// publishes a commit by storing the fields of its older meta page in
// place, and the compiler may order the txnid store before the last
// fields: liblmdb 0.9.24 on x86-64 stores the main tree's md_entries and
// md_root after the txnid. A process killed between the two leaves a meta
// that LMDB picks (newest txnid) but whose main root is the one of two
// commits before: records would silently go back two versions, and the
// free list would then hand out live pages.
//
// Such a root can be told apart: the commit in between replaced it and
// put it on the free list, which the torn meta carries intact, while a
// sound root is never free. (Every commit here changes the main tree,
// and after the first it is never empty.) The torn meta is then made the
// oldest, txnid 0: LMDB opens the previous commit, which the torn one
// could not have overwritten, and writes its next commit over the torn
// page.
//
// The layout is LMDB 0.9's, data version 1 with 8-byte page numbers:
// page header 16 bytes, then MDB_meta with the main tree's md_root at 112
// and mm_txnid at 128. Files of any other layout are not checked.
struct MetaView {
    uint64_t txnid;
    uint64_t main_root;
};
constexpr uint32_t kLmdbMagic = 0xBEEFC0DEu;
constexpr size_t kPageHeader = 16, kMainRootAt = 112, kTxnidAt = 128;
constexpr uint64_t kNoPage = ~uint64_t{0};

bool read_meta(int fd, uint64_t offset, MetaView *m) {
    unsigned char b[kPageHeader + kTxnidAt + 8];
    if (pread(fd, b, sizeof b, static_cast<off_t>(offset)) != static_cast<ssize_t>(sizeof b)) return false;
    uint32_t magic, version;
    memcpy(&magic, b + kPageHeader, 4);
    memcpy(&version, b + kPageHeader + 4, 4);
    memcpy(&m->main_root, b + kPageHeader + kMainRootAt, 8);
    memcpy(&m->txnid, b + kPageHeader + kTxnidAt, 8);
    return magic == kLmdbMagic && version == 1;
}

// 1 when the newest meta is torn (*txnid_at: where its txnid lies in the
// file), 0 when sound or not checkable, else an LMDB error.
}  // namespace

int pf::pss::torn_meta(MDB_env *env, int fd, off_t *txnid_at) noexcept {
    if constexpr (sizeof(size_t) != 8) return 0;
    MDB_stat ms;
    if (mdb_env_stat(env, &ms) != 0) return 0;
    MetaView m[2];
    if (!read_meta(fd, 0, &m[0]) || !read_meta(fd, ms.ms_psize, &m[1])) return 0;
    const int newest = m[1].txnid > m[0].txnid ? 1 : 0;
    const MetaView &cur = m[newest], &prev = m[1 - newest];
    *txnid_at = static_cast<off_t>(newest * uint64_t{ms.ms_psize} + kPageHeader + kTxnidAt);
    if (cur.main_root == kNoPage) return prev.main_root != kNoPage ? 1 : 0;
    MDB_txn *txn;
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return rc;
    MDB_cursor *cur_free = nullptr;
    rc = mdb_cursor_open(txn, 0, &cur_free);  // dbi 0: LMDB's free list
    int torn = 0;
    MDB_val k, v;
    if (rc == 0) rc = mdb_cursor_get(cur_free, &k, &v, MDB_FIRST);
    for (; rc == 0 && torn == 0; rc = mdb_cursor_get(cur_free, &k, &v, MDB_NEXT)) {
        // A free-list record: a count, then that many page numbers.
        const auto *ids = static_cast<const size_t *>(v.mv_data);
        const size_t n = v.mv_size / sizeof(size_t);
        for (size_t i = 1; i < n && i <= ids[0]; ++i)
            if (ids[i] == cur.main_root) torn = 1;
    }
    if (rc == 0 || rc == MDB_NOTFOUND) rc = torn;
    if (cur_free != nullptr) mdb_cursor_close(cur_free);  // a read-only transaction leaves it to us
    mdb_txn_abort(txn);
    return rc;
}
