/* SPDX-License-Identifier: Apache-2.0 */
/*
 * sdb_access.h - who may write an SDB file, and when: LMDB runs without a
 * lock file of its own (MDB_NOLOCK: it would open one by path, and follow
 * a link swapped in there), so its writer lock and its reader table are
 * the stand-in's, in the stand-in's own file (sdb_subs_file.h), reached
 * through the descriptor the process holds and never by a path.
 *
 * Writers, one at a time: the file's block holds a lock (the upper half of
 * its subscription table's head) naming the holder's process slot. A holder that died (its slot's byte free, or the
 * slot claimed anew since) is taken over; its commit, when it died in
 * one, is checked by the next writer (Store::write). The word also counts
 * commits, odd while one is under way: LMDB writes its meta page in place,
 * the txnid before the main tree's root, so a reader takes a snapshot only
 * when the count is even and unchanged across its start.
 *
 * Readers: without its reader table LMDB's writer reuses every page freed
 * before the commit it starts from (txnid - 1 is taken for the oldest
 * snapshot). So a reader puts its snapshot's txnid in its process slot
 * before it starts, and a writer starts only when no reader of the file
 * holds a snapshot older than the last commit but one, waiting (briefly,
 * bounded) for those that do; a reader that died is passed over. Neither
 * side makes a system call unless it has to wait.
 */
#ifndef PLATFORM_SRC_SDB_ACCESS_H
#define PLATFORM_SRC_SDB_ACCESS_H

#include <cstdint>

#include "sdb/sdb_subs_file.h"

namespace pf::sdb {

/* Spins, then yields, then sleeps from 20 us up to 1 ms a round. */
class Backoff {
public:
    void pause() noexcept;
    /* Past spinning: time to look whether the other side still runs. */
    bool sleeping() const noexcept { return rounds_ >= kSpins + kYields; }
    uint64_t slept_us() const noexcept { return slept_us_; }

private:
    static constexpr uint32_t kSpins = 64, kYields = 64;
    uint32_t rounds_ = 0;
    uint64_t sleep_us_ = 20, slept_us_ = 0;
};

/* The count of commits begun (low bits only: odd while one is under way). */
uint32_t commits(const uint64_t *lock) noexcept;

/*
 * Takes the writer lock `lock` of a file's block, waiting for a live
 * holder and taking over from a dead one. *stopped: the holder before
 * died inside a commit (the count is odd; Store::write checks the meta
 * page and then calls commit_ends). 0, or SDB_ERR_STORAGE when this
 * process has no slot.
 */
uint32_t writer_lock(SubsFile *f, uint64_t *lock, bool *stopped) noexcept;
void writer_unlock(uint64_t *lock) noexcept;
/* Whether the holder the word names still runs (false when it names none). */
bool writer_alive(SubsFile *f, uint64_t word) noexcept;
/* Around LMDB's commit, holding the lock. */
void commit_begins(uint64_t *lock) noexcept;
void commit_ends(uint64_t *lock) noexcept;

/*
 * Holding the writer lock of the file of block `block` + 1 (or
 * kAnyBlock while the file has none yet), at commit `committed`: returns
 * once no live reader of it holds a snapshot whose pages the next write
 * transaction may reuse. SDB_ERR_STORAGE when one still does after some
 * seconds (a process stopped inside a read).
 */
uint32_t wait_for_readers(SubsFile *f, uint32_t block, uint64_t committed) noexcept;

}  // namespace pf::sdb

#endif
