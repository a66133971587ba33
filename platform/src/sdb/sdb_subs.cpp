// SPDX-License-Identifier: Apache-2.0
// The subscription table in an SDB's block of the stand-in's file (sdb_subs.h).
#include "sdb/sdb_subs.h"

#include <algorithm>

namespace pf::sdb {

namespace {

constexpr uint64_t kSlotTag = 0x5B51;
constexpr uint64_t kUsedMask = 0xFFFF;
constexpr uint64_t kSpilledBit = uint64_t{1} << 16;

constexpr uint64_t slot_word(uint32_t queue, uint16_t vdc) {
    return uint64_t{queue} << 32 | uint64_t{vdc} << 16 | kSlotTag;
}
// A word that holds a subscription: anything else counts as free.
constexpr bool live(uint64_t w) { return (w & 0xFFFF) == kSlotTag && (w >> 32) != 0; }
constexpr uint32_t queue_of(uint64_t w) { return static_cast<uint32_t>(w >> 32); }

}  // namespace

// Whole-word atomic access: other processes read and write the table at once.
uint64_t SubsTable::load(size_t at) const noexcept {
    return __atomic_load_n(reinterpret_cast<const uint64_t *>(page_ + at), __ATOMIC_SEQ_CST);
}

bool SubsTable::swap(size_t at, uint64_t from, uint64_t to) noexcept {
    return __atomic_compare_exchange_n(reinterpret_cast<uint64_t *>(page_ + at), &from, to, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

// A mark beyond the slots (a damaged word) covers them all.
size_t SubsTable::used() const noexcept { return std::min<size_t>(load(kHeadAt) & kUsedMask, kSlots); }

bool SubsTable::spilled() const noexcept { return (load(kHeadAt) & kSpilledBit) != 0; }

void SubsTable::set_spilled() noexcept {
    for (uint64_t h = load(kHeadAt); (h & kSpilledBit) == 0 && !swap(kHeadAt, h, h | kSpilledBit);) h = load(kHeadAt);
}

bool SubsTable::put(uint32_t queue, uint16_t vdc, bool *added) noexcept {
    *added = false;
    const uint64_t want = slot_word(queue, vdc);
    for (;;) {
        const size_t n = used();
        size_t free_at = kSlots;
        uint64_t free_word = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t w = load(kSlotsAt + 8 * i);
            if (live(w) && queue_of(w) == queue) {
                // Only this queue's process writes it: a failed swap is a damaged word.
                if (w != want) swap(kSlotsAt + 8 * i, w, want);
                return true;
            }
            if (!live(w) && free_at == kSlots) {
                free_at = i;
                free_word = w;
            }
        }
        if (free_at != kSlots) {
            if (!swap(kSlotsAt + 8 * free_at, free_word, want)) continue;  // another writer took it
            *added = true;
            return true;
        }
        // A new slot: reserved by raising the mark, then written.
        const uint64_t h = load(kHeadAt);
        const size_t mark = std::min<size_t>(h & kUsedMask, kSlots);
        if (mark == kSlots) return false;
        if (!swap(kHeadAt, h, (h & ~kUsedMask) | (mark + 1))) continue;
        const uint64_t w = load(kSlotsAt + 8 * mark);
        // Taken meanwhile (or a damaged page): the scan above finds it next time.
        if (live(w) || !swap(kSlotsAt + 8 * mark, w, want)) continue;
        *added = true;
        return true;
    }
}

bool SubsTable::remove(uint32_t queue) noexcept {
    const size_t n = used();
    bool found = false;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t w = load(kSlotsAt + 8 * i);
        if (live(w) && queue_of(w) == queue && swap(kSlotsAt + 8 * i, w, 0)) found = true;
    }
    return found;
}

bool SubsTable::vdc_of(uint32_t queue, uint16_t *vdc) const noexcept {
    const size_t n = used();
    for (size_t i = 0; i < n; ++i) {
        const uint64_t w = load(kSlotsAt + 8 * i);
        if (live(w) && queue_of(w) == queue) {
            *vdc = static_cast<uint16_t>(w >> 16);
            return true;
        }
    }
    return false;
}

void SubsTable::list(std::vector<uint32_t> *out) const {
    const size_t n = used();
    for (size_t i = 0; i < n; ++i) {
        const uint64_t w = load(kSlotsAt + 8 * i);
        if (live(w) && std::find(out->begin(), out->end(), queue_of(w)) == out->end()) out->push_back(queue_of(w));
    }
}

}  // namespace pf::sdb
