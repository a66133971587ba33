/* SPDX-License-Identifier: Apache-2.0 */
/*
 * sdb_held.h - what the SDB stand-in holds of each SDB this process knows
 * (sdb_proc.h), and the table of them by URI. Under the stand-in's mutex.
 */
#ifndef PLATFORM_SRC_SDB_HELD_H
#define PLATFORM_SRC_SDB_HELD_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sdb/sdb_area.h"
#include "sdb/sdb_store.h"

namespace pf::sdb {

/* An SDB as this process knows it. */
struct Held {
    bool has_applied = false;
    Token applied;            /* the context this process has reached */
    bool open = false;
    uint32_t uuid = 0;        /* given to sdb_open */
    bool token_mode = false;
    bool resynced = false;    /* the open started over from the current content */
    uint32_t redelivered = 0; /* notifications sent again by the open */
    uint32_t markers = 0;     /* resync markers dispatched since the open */
    uint32_t queue = 0;       /* the opener's queue, subscribed to the SDB's updates */
    StoreMemo store;          /* its file, as found last; kept when it is closed */
};

/*
 * The SDBs this process knows, by URI. Every notification asks for one,
 * and with many SDBs held each is cold: a find reads one slot of an
 * open-addressed index (at most half full, linear probing) and the
 * entry, whose URI lies right after its Held. Entries are never removed
 * one by one, only all at once; a Held stays where it is until then.
 */
class HeldTable {
public:
    HeldTable() = default;
    ~HeldTable() { clear(); }
    HeldTable(const HeldTable &) = delete;
    HeldTable &operator=(const HeldTable &) = delete;

    /* Null when the URI is not known. */
    Held *find(std::string_view uri) const noexcept;
    /* The Held of `uri`, a copy of `h` when it was not known (a known one
       is left as it is). Throws bad_alloc (nothing changed). */
    Held &emplace(std::string_view uri, const Held &h);
    void clear() noexcept;
    size_t size() const noexcept { return count_; }

private:
    struct Entry;
    struct Slot {
        uint64_t tag = 0; /* 0: free; a filed tag has its top bit set */
        Entry *entry = nullptr;
    };
    static uint64_t tag_of(std::string_view uri) noexcept;
    void place(const Slot &s) noexcept;

    std::vector<Slot> slots_;
    size_t count_ = 0;
};

}  // namespace pf::sdb

#endif
