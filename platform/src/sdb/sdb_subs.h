/* SPDX-License-Identifier: Apache-2.0 */
/*
 * sdb_subs.h - the queues subscribed to one SDB, kept in the SDB's block
 * of the stand-in's own file (sdb_subs_file.h).
 *
 * The block is mapped shared by every process that opens the SDB, so the
 * table needs no transaction of its own: an open, a close or a publish
 * already holds the SDB's write lock, which orders every change to the
 * table against every read of it made under that lock. Keeping
 * subscriptions here rather than in an LMDB tree means an open or a close
 * changes one word instead of copying pages, which is what made opening
 * many SDBs slow.
 *
 * Layout from the table's first byte (byte 32 of the block), all words
 * native u64 stored whole (so a writer killed at any moment leaves each
 * word old or new):
 *   0    head: bits 0-15 the slots in use (a high-water mark), bit 16 set
 *        once a subscription went to the store's "subs" tree instead
 *        (the table was full, or the file predates the table); bits 32-63
 *        the file's writer lock and commit count (sdb_access.h), changed
 *        only by compare-and-swap too, as every change of the head is
 *   8    59 slots: queue << 32 | VDC << 16 | kSlotTag; 0 = free
 *
 * Writers may run at once in several processes (an open may add its queue
 * without the write lock, Store::open): a slot is taken with a
 * compare-and-swap, a new slot is reserved by raising the high-water mark
 * (never lowered) before it is written, and the head changes only by
 * compare-and-swap. Each queue is written by its own process only, and
 * removed by it or by a holder of the write lock.
 */
#ifndef PLATFORM_SRC_SDB_SUBS_H
#define PLATFORM_SRC_SDB_SUBS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pf::sdb {

class SubsTable {
public:
    static constexpr size_t kHeadAt = 0;
    static constexpr size_t kSlotsAt = 8;
    static constexpr size_t kBytes = 480; /* what the block leaves it */
    static constexpr size_t kSlots = (kBytes - kSlotsAt) / 8;

    SubsTable() = default;
    /* `table`: the mapped table, kBytes bytes. */
    explicit SubsTable(uint8_t *table) noexcept : page_(table) {}

    explicit operator bool() const noexcept { return page_ != nullptr; }

    /* Records `queue` for `vdc` (updating its VDC when it is there already).
       False when every slot is taken; *added says whether it was new. */
    bool put(uint32_t queue, uint16_t vdc, bool *added) noexcept;
    /* Forgets `queue`; whether it was there. */
    bool remove(uint32_t queue) noexcept;
    /* The VDC `queue` is recorded for; false when it is not there. */
    bool vdc_of(uint32_t queue, uint16_t *vdc) const noexcept;
    /* Appends each queue not in *out yet. Throws bad_alloc. */
    void list(std::vector<uint32_t> *out) const;

    /* Whether the store's "subs" tree may hold subscriptions too. */
    bool spilled() const noexcept;
    void set_spilled() noexcept;

private:
    uint64_t load(size_t at) const noexcept;
    bool swap(size_t at, uint64_t from, uint64_t to) noexcept;
    size_t used() const noexcept;

    uint8_t *page_ = nullptr;
};

}  // namespace pf::sdb

#endif
