// SPDX-License-Identifier: Apache-2.0
// The SDBs this process knows, by URI (sdb_held.h).
#include "sdb/sdb_held.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/bytes_hash.h"

namespace pf::sdb {

// One allocation: the Held, then the URI's bytes and a NUL.
struct HeldTable::Entry {
    Held held;
    size_t len;
    // Start of the text only; emplace allocates the room for the rest behind it.
    char uri[1];
};

// The forced top bit keeps a tag from being 0, which marks a free slot.
uint64_t HeldTable::tag_of(std::string_view uri) noexcept { return pf::bytes_hash(uri) | (uint64_t{1} << 63); }

Held *HeldTable::find(std::string_view uri) const noexcept {
    if (slots_.empty()) return nullptr;
    const uint64_t t = tag_of(uri);
    const size_t mask = slots_.size() - 1;
    // Ends because at least half the slots are free.
    for (size_t i = static_cast<size_t>(t) & mask;; i = (i + 1) & mask) {
        const Slot &s = slots_[i];
        if (s.tag == 0) return nullptr;
        // The tag is compared first, so other entries are rarely touched; length and bytes settle
        // equal hashes.
        if (s.tag == t && s.entry->len == uri.size() && memcmp(s.entry->uri, uri.data(), uri.size()) == 0)
            return &s.entry->held;
    }
}

// Needs a free slot and a URI not yet filed: it does not look for duplicates.
void HeldTable::place(const Slot &s) noexcept {
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(s.tag) & mask;
    while (slots_[i].tag != 0) i = (i + 1) & mask;
    slots_[i] = s;
}

Held &HeldTable::emplace(std::string_view uri, const Held &h) {
    if (Held *known = find(uri)) return *known;
    // With 16 slots the eighth entry still fits (16 > 16 is false); the ninth doubles them to 32.
    if ((count_ + 1) * 2 > slots_.size()) {
        std::vector<Slot> grown(slots_.empty() ? 16 : slots_.size() * 2);
        grown.swap(slots_);
        // Only the slots are filed anew; the entries stay put, so references to a Held remain
        // good.
        for (const Slot &s : grown)
            if (s.tag != 0) place(s);
    }
    void *mem = malloc(offsetof(Entry, uri) + uri.size() + 1);
    if (mem == nullptr) throw std::bad_alloc();
    auto *e = static_cast<Entry *>(mem);
    new (&e->held) Held(h);
    e->len = uri.size();
    memcpy(e->uri, uri.data(), uri.size());
    e->uri[uri.size()] = '\0';
    place(Slot{tag_of(uri), e});
    ++count_;
    return e->held;
}

void HeldTable::clear() noexcept {
    for (const Slot &s : slots_) {
        if (s.tag == 0) continue;
        // Built by placement new in malloc memory, so destroyed by hand before free.
        s.entry->held.~Held();
        free(s.entry);
    }
    slots_.clear();
    count_ = 0;
}

}  // namespace pf::sdb
