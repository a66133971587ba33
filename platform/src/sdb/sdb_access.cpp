// SPDX-License-Identifier: Apache-2.0
// The writer lock and the readers' snapshots of SDB files (sdb_access.h).
#include "sdb/sdb_access.h"

#include <sched.h>
#include <time.h>

#include "platform/sdb.h"

namespace pf::sdb {

namespace {

// The lock is the upper half of a word whose lower half is another's (the
// subscription table's head): every change is a compare-and-swap of the
// whole word that keeps the lower half as it finds it. In the upper half:
// the holder's slot + 1 (bits 56-63), the low 16 bits of its tag (40-55),
// and the commits begun (32-39; a reader's snapshot sees at most a few go
// by, as writers wait for it, so 8 bits tell them apart).
constexpr uint64_t kOwnerBits = 0xFFFFFF0000000000ull;
constexpr uint64_t kCountBits = 0x000000FF00000000ull;
constexpr uint64_t kCountOne = uint64_t{1} << 32;

// A reader holding an old snapshot this long is stopped, not slow.
constexpr uint64_t kReaderWaitUs = 5'000'000;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

uint64_t owner_bits(int slot, uint32_t tag) {
    return uint64_t(static_cast<uint32_t>(slot) + 1) << 56 | uint64_t{tag & SubsFile::kTagBits} << 40;
}

// The word with its upper half changed by `change`, the lower half kept.
template <class Change>
uint64_t update(uint64_t *lock, Change &&change) {
    uint64_t w = __atomic_load_n(lock, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(lock, &w, change(w), false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
    return change(w);
}

void bump(uint64_t *lock) {
    update(lock, [](uint64_t w) { return (w & ~kCountBits) | ((w + kCountOne) & kCountBits); });
}

}  // namespace

void Backoff::pause() noexcept {
    if (rounds_ < kSpins) {
        cpu_relax();
    } else if (rounds_ < kSpins + kYields) {
        sched_yield();
    } else {
        const struct timespec ts{0, static_cast<long>(sleep_us_ * 1000)};
        nanosleep(&ts, nullptr);
        slept_us_ += sleep_us_;
        if (sleep_us_ < 1000) sleep_us_ *= 2;
    }
    if (rounds_ < kSpins + kYields) ++rounds_;
}

uint32_t commits(const uint64_t *lock) noexcept {
    return static_cast<uint32_t>((__atomic_load_n(lock, __ATOMIC_ACQUIRE) & kCountBits) >> 32);
}

bool writer_alive(SubsFile *f, uint64_t word) noexcept {
    if ((word & kOwnerBits) == 0) return false;
    const uint64_t slot = (word >> 56) - 1;
    if (slot >= SubsFile::kProcessSlots || static_cast<int>(slot) == f->own_slot()) return false;
    // The slot claimed anew since: its holder then is gone.
    const uint64_t now = __atomic_load_n(f->slot(slot), __ATOMIC_ACQUIRE) >> 32;
    if ((now & SubsFile::kTagBits) != ((word >> 40) & SubsFile::kTagBits)) return false;
    return f->slot_alive(slot);
}

uint32_t writer_lock(SubsFile *f, uint64_t *lock, bool *stopped) noexcept {
    *stopped = false;
    const int me = f->own_slot();
    if (me < 0) return SDB_ERR_STORAGE;
    const uint64_t mine = owner_bits(me, f->own_tag());
    Backoff b;
    for (;;) {
        uint64_t w = __atomic_load_n(lock, __ATOMIC_ACQUIRE);
        if ((w & kOwnerBits) == 0 || (b.sleeping() && !writer_alive(f, w))) {
            if (__atomic_compare_exchange_n(lock, &w, (w & ~kOwnerBits) | mine, false, __ATOMIC_SEQ_CST,
                                            __ATOMIC_ACQUIRE)) {
                *stopped = (w & kCountOne) != 0;
                return 0;
            }
            continue;
        }
        b.pause();
    }
}

void writer_unlock(uint64_t *lock) noexcept {
    update(lock, [](uint64_t w) { return w & ~kOwnerBits; });
}

// Odd before LMDB writes anything of the commit, even once it is whole
// (each a full barrier: a compare-and-swap in sequential order).
void commit_begins(uint64_t *lock) noexcept { bump(lock); }

void commit_ends(uint64_t *lock) noexcept { bump(lock); }

uint32_t wait_for_readers(SubsFile *f, uint32_t block, uint64_t committed) noexcept {
    // Pairs with the reader's fence between its slot and its look at the last commit.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    const int me = f->own_slot();
    Backoff b;
    for (;;) {
        bool waiting = false;
        const size_t used = f->slots_used();
        for (size_t i = 0; i < used; ++i) {
            if (static_cast<int>(i) == me) continue;
            uint64_t *s = f->slot(i);
            // A snapshot at or above the last commit but one is safe: LMDB
            // reuses only pages freed before the commit it starts from.
            uint64_t snap = __atomic_load_n(s + 1, __ATOMIC_ACQUIRE);
            if (snap == 0 || snap >= committed) continue;
            const auto reads = static_cast<uint32_t>(__atomic_load_n(s, __ATOMIC_ACQUIRE));
            if (reads != block && reads != SubsFile::kAnyBlock) continue;
            if (b.sleeping() && !f->slot_alive(i)) {
                // Gone inside a read: its slot holds nothing any more.
                __atomic_compare_exchange_n(s + 1, &snap, uint64_t{0}, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
                continue;
            }
            waiting = true;
        }
        if (!waiting) return 0;
        if (b.slept_us() > kReaderWaitUs) return SDB_ERR_STORAGE;
        b.pause();
    }
}

}  // namespace pf::sdb
