/* SPDX-License-Identifier: Apache-2.0 */
/*
 * sdb_subs_file.h - the stand-in's own file of SDB blocks, one file per
 * platform root: <root>/sdb/subscriptions, private to the user (0600),
 * mapped shared by every process that opens an SDB below the root.
 *
 * Each SDB file has a block of its own here: its subscriptions (the
 * queues that opened it, sdb_subs.h) and the marks of its writers (a
 * write transaction under way, a commit under way), words every process
 * reads and writes without a transaction. They used to sit in the spare
 * tail of LMDB's meta pages; LMDB's pages are LMDB's, so they are here.
 *
 * Layout, every word a native u64 stored whole (a process killed at any
 * moment leaves each word old or new):
 *
 *   header, bytes 0 to 4095:
 *     0   magic 0x3142555342445351 ("QSDBSUB1" read as bytes)
 *     8   block size (512)
 *     16  blocks the file has room for: the file is 4096 + 512 * that
 *         many bytes, every one of them allocated on disk (raised only,
 *         under an exclusive flock of the file)
 *     24  blocks handed out (raised only, by compare-and-swap); blocks at
 *         and above it are zero
 *     32  process slots handed out so far (raised only); 40 to 63 spare
 *     64  process slots, 16 bytes each, to the end of the page: one per
 *         process that uses the file (claimed on its first read or write
 *         of an SDB, again in a child after fork):
 *           0  its tag (random, high 32 bits) and, while it reads an SDB
 *              file, that file's block number + 1 (low 32 bits;
 *              0xFFFFFFFF: a file whose block it does not know yet)
 *           8  while it reads: the txnid of its snapshot + 1 (0: none)
 *         The process holds a write lock (an open-file-description lock)
 *         on byte 2^40 + slot of this file for as long as it uses the
 *         slot: a slot whose byte is free belongs to a process gone.
 *   block n at 4096 + 512 * n:
 *     0   id: a random non-zero word naming the SDB file the block is
 *         for; 0 = handed out but not yet named (a writer stopped there)
 *     8   commit under way: the txnid in the low 48 bits, the writer's
 *         mark above; 0 = none
 *     16  write transaction under way: the writer's mark; 0 = none
 *     24  newest commit finished: the txnid of the latest commit whose
 *         writer saw it through, stored after the commit and before the
 *         writer clears word 8 (raised only, by compare-and-swap); 0 =
 *         none. Whenever word 8 is 0 it is at least the file's commit, so
 *         a reader that finds word 8 at 0 and this word at a commit it
 *         read the meta at knows the meta is current without LMDB's pages
 *     32  subscription table head, then its slots (sdb_subs.h); the
 *         head's upper half is the file's writer lock and commit count
 *         (sdb_access.h)
 *
 * The SDB file names its block in its "meta" database under key "t":
 * u64 block number, u64 id, big-endian, written in the write transaction
 * that hands the block out. A block whose id differs from what the file
 * names (this file was made anew) is not the file's: the file gets a new
 * block at its next open.
 *
 * Not thread-safe: callers hold the SDB stand-in's mutex (sdb_proc.h).
 */
#ifndef PLATFORM_SRC_SDB_SUBS_FILE_H
#define PLATFORM_SRC_SDB_SUBS_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace pf::sdb {

class SubsFile {
public:
    static constexpr size_t kHeader = 4096;
    static constexpr size_t kBlock = 512;
    static constexpr size_t kIdAt = 0, kPendingAt = 8, kActiveAt = 16, kFinishedAt = 24,
                            kTableAt = 32;
    /* The writer lock and commit count (sdb_access.h): the upper half of the table's head (sdb_subs.h). */
    static constexpr size_t kLockAt = kTableAt;
    static constexpr size_t kSlotsUsedAt = 32, kSlotsAt = 64, kSlotBytes = 16;
    static constexpr size_t kProcessSlots = (kHeader - kSlotsAt) / kSlotBytes;
    static constexpr uint32_t kAnyBlock = 0xFFFFFFFFu; /* a reader of a file whose block it does not know */
    static constexpr uint64_t kTagBits = 0xFFFF;       /* the part of a tag the writer lock names */

    /*
     * The file of the platform root `root`, whose "sdb" directory the
     * caller holds open as `sdb_dir`: opened, made when missing, mapped
     * (kept for the process's life). Null with *rc SDB_ERR_STORAGE (not
     * ours, another format, no room on disk) or SDB_ERR_NO_MEMORY.
     */
    static SubsFile *of(const std::string &root, int sdb_dir, uint32_t *rc) noexcept;

    /* Block `index` when it is the one named `id`; null otherwise. */
    uint8_t *block(uint64_t index, uint64_t id) noexcept;
    /* A block not handed out before, zeroed and named *id (new, random):
       0, SDB_ERR_STORAGE (no room on disk, or the file is full) or SDB_ERR_NO_MEMORY. */
    uint32_t assign(uint64_t *index, uint64_t *id, uint8_t **block) noexcept;

    /*
     * This process's slot, claimed on first use (and again in a child
     * after fork, through a description of the file of its own, so that
     * its lock is its own); -1 when every slot is taken by a live process.
     */
    int own_slot() noexcept;
    /* In a child after fork (pthread_atfork): every file's slot is to be claimed anew. */
    static void forked() noexcept;
    uint32_t own_tag() const noexcept { return tag_; }
    /* Slot i's two words. */
    uint64_t *slot(size_t i) noexcept { return reinterpret_cast<uint64_t *>(map_ + kSlotsAt + kSlotBytes * i); }
    size_t slots_used() const noexcept;
    /* Whether the process that claimed slot i (another than this one) still runs. One system call. */
    bool slot_alive(size_t i) noexcept;
    /* The block number of a block this file handed out. */
    uint64_t index_of(const uint8_t *block) const noexcept {
        return static_cast<uint64_t>(block - map_ - kHeader) / kBlock;
    }

    const std::string &path() const noexcept { return path_; }
    /* The byte offset of a block this file handed out. */
    uint64_t offset_of(const uint8_t *block) const noexcept { return static_cast<uint64_t>(block - map_); }

private:
    SubsFile() = default;
    uint64_t word(size_t at) const noexcept;
    uint32_t grow_to(uint64_t blocks) noexcept;
    bool reopen() noexcept;

    int fd_ = -1;
    int slot_ = -1;
    uint32_t tag_ = 0;
    bool forked_ = false;
    uint8_t *map_ = nullptr;
    std::string path_;
};

}  // namespace pf::sdb

#endif
