// The subscription table in an SDB file's second meta page (sdb_subs.h).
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

// Whole-word atomic access: another process may read while this one writes.
uint64_t SubsTable::load(size_t at) const noexcept {
    return __atomic_load_n(reinterpret_cast<const uint64_t *>(page_ + at), __ATOMIC_ACQUIRE);
}

void SubsTable::store(size_t at, uint64_t v) noexcept {
    __atomic_store_n(reinterpret_cast<uint64_t *>(page_ + at), v, __ATOMIC_RELEASE);
}

// A mark beyond the slots (a damaged word) covers them all.
size_t SubsTable::used() const noexcept { return std::min<size_t>(load(kHeadAt) & kUsedMask, kSlots); }

void SubsTable::set_used(size_t n) noexcept { store(kHeadAt, (load(kHeadAt) & ~kUsedMask) | n); }

bool SubsTable::spilled() const noexcept { return (load(kHeadAt) & kSpilledBit) != 0; }

void SubsTable::set_spilled() noexcept { store(kHeadAt, load(kHeadAt) | kSpilledBit); }

bool SubsTable::put(uint32_t queue, uint16_t vdc, bool *added) noexcept {
    *added = false;
    const uint64_t want = slot_word(queue, vdc);
    const size_t n = used();
    size_t free_at = kSlots;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t w = load(kSlotsAt + 8 * i);
        if (live(w) && queue_of(w) == queue) {
            if (w != want) store(kSlotsAt + 8 * i, want);
            return true;
        }
        if (!live(w) && free_at == kSlots) free_at = i;
    }
    if (free_at == kSlots) {
        if (n == kSlots) return false;
        free_at = n;
    }
    store(kSlotsAt + 8 * free_at, want);
    if (free_at == n) set_used(n + 1);  // only once the slot it covers is written
    *added = true;
    return true;
}

bool SubsTable::remove(uint32_t queue) noexcept {
    size_t n = used();
    bool found = false;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t w = load(kSlotsAt + 8 * i);
        if (live(w) && queue_of(w) == queue) {
            store(kSlotsAt + 8 * i, 0);
            found = true;
        }
    }
    const size_t before = n;
    while (n > 0 && !live(load(kSlotsAt + 8 * (n - 1)))) --n;
    if (n != before) set_used(n);
    return found;
}

void SubsTable::list(std::vector<uint32_t> *out) const {
    const size_t n = used();
    for (size_t i = 0; i < n; ++i) {
        const uint64_t w = load(kSlotsAt + 8 * i);
        if (live(w) && std::find(out->begin(), out->end(), queue_of(w)) == out->end()) out->push_back(queue_of(w));
    }
}

}  // namespace pf::sdb
