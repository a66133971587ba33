// SPDX-License-Identifier: Apache-2.0
// Associative tables: records filed under a key, kept in (hash, ordering) order.
#include "platform/adb.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <string_view>
#include <vector>

#include "core/bytes_hash.h"
#include "core/callsite.h"

namespace {

// The table's copy of a key value, with its hash beside it so that the
// hash callback runs once per operation, never per comparison. The bytes
// are aligned for any word a key value may hold. bytes_hash is the
// table's own hash of what the key names (below); it fills padding.
struct Key {
    uint32_t hash;
    uint64_t bytes_hash;
    alignas(std::max_align_t) unsigned char bytes[ADB_MAX_KEY_SIZE];
};

// Buckets are hash values; inside one the ordering callback decides. A
// bucket holding every key still costs O(log n) comparisons.
struct KeyLess {
    adb_comp_fn comp;
    bool operator()(const Key &a, const Key &b) const {
        if (a.hash != b.hash) return a.hash < b.hash;
        return comp(a.bytes, b.bytes) < 0;
    }
};

using Map = std::map<Key, void *, KeyLess>;

// Every entry by the hash of its key's bytes (a string key's text): a find
// or remove of a filed key goes straight to it, whatever the bucket holds.
// Only a shortcut: an entry it offers is taken only when the ordering
// callback calls it equal, and a key it does not know is looked up in the
// ordered map as before, so finds answer exactly as the ordering decides.
// Open addressing with linear probing over a power-of-two slot array kept
// at most half full; removal shifts the run back, so no tombstones. A slot
// holds what a find needs (the bucket hash, the record, and a key value of
// up to a word), so a find of a table with many entries reads one slot and
// what the callbacks read, not the map's node.
class Index {
public:
    static constexpr size_t kInlineKey = 8;

    struct Slot {
        uint32_t tag = 0;         // 0: free; a filed tag has its top bit set
        uint32_t bucket = 0;      // the entry's hash callback value
        void *record = nullptr;
        alignas(8) unsigned char key[kInlineKey] = {};  // the key value, when it fits
        Map::iterator it{};
    };

    // The first slot under `hash` that `match` accepts, else null.
    template <class Match>
    const Slot *find(uint64_t hash, Match &&match) const {
        if (slots_.empty()) return nullptr;
        const uint32_t t = tag(hash);
        for (size_t i = home(t);; i = next(i)) {
            const Slot &s = slots_[i];
            if (s.tag == 0) return nullptr;
            if (s.tag == t && match(s)) return &s;
        }
    }

    // Throws bad_alloc (nothing changed).
    void insert(uint64_t hash, Map::iterator it, size_t key_size) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        Slot s;
        s.tag = tag(hash);
        s.bucket = it->first.hash;
        s.record = it->second;
        if (key_size <= kInlineKey) memcpy(s.key, it->first.bytes, key_size);
        s.it = it;
        place(s);
        ++count_;
    }

    void erase(uint64_t hash, Map::iterator it) noexcept {
        if (slots_.empty()) return;
        const uint32_t t = tag(hash);
        size_t i = home(t);
        for (;; i = next(i)) {
            if (slots_[i].tag == 0) return;
            if (slots_[i].tag == t && slots_[i].it == it) break;
        }
        // Move later members of the run back over the hole when their home allows it.
        for (size_t j = next(i);; j = next(j)) {
            const Slot &s = slots_[j];
            if (s.tag == 0) break;
            const size_t k = home(s.tag);
            const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays) continue;
            slots_[i] = s;
            i = j;
        }
        slots_[i] = Slot{};
        --count_;
    }

private:
    static uint32_t tag(uint64_t hash) { return static_cast<uint32_t>(hash) | (uint32_t{1} << 31); }
    size_t home(uint32_t t) const { return static_cast<size_t>(t) & (slots_.size() - 1); }
    size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

    void place(const Slot &s) {
        size_t i = home(s.tag);
        while (slots_[i].tag != 0) i = next(i);
        slots_[i] = s;
    }

    void grow() {
        // Past 2^31 slots the tags no longer spread over the array.
        if (slots_.size() >= (size_t{1} << 31)) throw std::bad_alloc();
        std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
        old.swap(slots_);
        for (const Slot &s : old)
            if (s.tag != 0) place(s);
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
};

// The entry get_first/get_next returned last. A walk asks for the entry
// after it, which is then one step away, even when that entry has been
// removed meanwhile (succ is kept up to date) or entries were inserted.
struct Cursor {
    bool valid = false;
    const void *ptr = nullptr;  // the key address handed out; matched without reading it
    Key key{};                  // its key value, matched against callers' copies
    bool filed = false;         // still in the table: node is valid
    Map::iterator node;
    Map::iterator succ;         // not filed: the first entry after it
    bool succ_stale = false;    // not filed: an insert may have landed before succ
};

}  // namespace

struct adb_table {
    adb_params_t params;
    Map entries;
    Index index;
    Cursor cursor;

    explicit adb_table(const adb_params_t &p) : params(p), entries(KeyLess{p.comp}) {}

    // 0 when the descriptor names a valid key of this table. Validity comes
    // before hashing: a hash callback may rely on a valid key.
    uint32_t check(const adb_key_desc_t *d) const {
        if (d == nullptr || d->key == nullptr) return ADB_ERR_INVALID;
        if (d->key_type != params.key_type || d->key_size != params.key_size) return ADB_ERR_INVALID;
        if (params.key_is_valid != nullptr && params.key_is_valid(d) == 0) return ADB_ERR_INVALID;
        return 0;
    }

    bool string_words() const {
        return params.key_type == ADB_KEY_TYPE_STRING && params.key_size == sizeof(const char *);
    }

    // The string a string key names (a null word names none), else the key's bytes.
    uint64_t bytes_hash(const unsigned char *bytes) const {
        std::string_view seen(reinterpret_cast<const char *>(bytes), params.key_size);
        if (string_words()) {
            const char *text;
            memcpy(&text, bytes, sizeof text);
            seen = text != nullptr ? std::string_view(text) : std::string_view();
        }
        return pf::bytes_hash(seen);
    }

    // `indexed`: with bytes_hash, for the operations that use the index.
    Key make_key(const void *value, bool indexed = false) const {
        Key k{};
        memcpy(k.bytes, value, params.key_size);
        k.hash = params.hash(k.bytes);
        if (indexed) k.bytes_hash = bytes_hash(k.bytes);
        return k;
    }

    // The key value a slot offers to the callbacks: its own copy when it fits.
    const unsigned char *slot_key(const Index::Slot &s) const {
        return params.key_size <= Index::kInlineKey ? s.key : s.it->first.bytes;
    }

    // The slot of the key (made indexed), under the same bucket and
    // ordered equal; null when the index does not know it.
    const Index::Slot *indexed(const Key &k) const {
        return index.find(k.bytes_hash,
                          [&](const Index::Slot &s) { return s.bucket == k.hash && params.comp(slot_key(s), k.bytes) == 0; });
    }

    // The entry under the key (made indexed), confirmed by the equality callback.
    Map::iterator lookup(const Key &k) {
        const Index::Slot *s = indexed(k);
        Map::iterator it = s != nullptr ? s->it : entries.find(k);
        if (it != entries.end() && params.equal(it->first.bytes, k.bytes) == 0) return entries.end();
        return it;
    }

    // The record under the key (made indexed), confirmed by the equality
    // callback; false when there is none. A key the index knows is
    // answered from its slot.
    bool find_record(const Key &k, void **record) {
        if (const Index::Slot *s = indexed(k)) {
            if (params.equal(slot_key(*s), k.bytes) == 0) return false;
            *record = s->record;
            return true;
        }
        Map::iterator it = entries.find(k);
        if (it == entries.end() || params.equal(it->first.bytes, k.bytes) == 0) return false;
        *record = it->second;
        return true;
    }

    void unindex(Map::iterator it) noexcept { index.erase(it->first.bytes_hash, it); }

    void visit(Map::iterator it, const void **key_value, void **record) {
        cursor.valid = true;
        cursor.filed = true;
        cursor.node = it;
        cursor.ptr = it->first.bytes;
        cursor.key = it->first;
        *key_value = it->first.bytes;
        *record = it->second;
    }

    void note_insert(Map::iterator it) {
        // Only a new entry right before succ can lie between the removed
        // entry and succ; which side of the removed key it is on is settled
        // by the next get_next, with the key the caller hands in.
        if (cursor.valid && !cursor.filed && !cursor.succ_stale && std::next(it) == cursor.succ)
            cursor.succ_stale = true;
    }

    void note_remove(Map::iterator it) {
        if (!cursor.valid) return;
        if (cursor.filed) {
            if (it == cursor.node) {
                cursor.filed = false;
                cursor.succ = std::next(it);
                cursor.succ_stale = false;
            }
        } else if (!cursor.succ_stale && it == cursor.succ) {
            cursor.succ = std::next(it);
        }
    }

    bool is_cursor(const void *current) const {
        return cursor.valid &&
               (current == cursor.ptr || memcmp(current, cursor.key.bytes, params.key_size) == 0);
    }
};

namespace {

template <class T>
void clear_out(T **out) {
    if (out != nullptr) *out = nullptr;
}

// A failure inside C++ code becomes a result; nothing crosses the C ABI.
template <class F>
uint32_t guarded(F &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return ADB_ERR_NOMEM;
    } catch (...) {
        return ADB_ERR_INVALID;
    }
}

const void *key_part(const adb_table &t, const Key &k) {
    if (t.params.key_type == ADB_KEY_TYPE_STRING && t.params.key_size == sizeof(const char *)) {
        const char *text;
        memcpy(&text, k.bytes, sizeof text);
        return text;
    }
    return k.bytes;
}

using FreeFn = void (*)(void *);

// Key texts come from the process's mtrack_alloc, so they go back through
// its mtrack_free; a process without one allocated them with malloc.
FreeFn text_release() {
    void *sym = dlsym(RTLD_DEFAULT, "mtrack_free");
    return sym != nullptr ? reinterpret_cast<FreeFn>(sym) : free;
}

}  // namespace

extern "C" {

adb_table_t *adb_new(uint32_t num_keys, const adb_params_t *params) {
    PF_CALL_SITE site("adb_new");
    if (auto a = site.enter()) return reinterpret_cast<adb_table_t *>(static_cast<uintptr_t>(*a));
    if (num_keys != 1 || params == nullptr || params->hash == nullptr || params->equal == nullptr ||
        params->comp == nullptr || params->key_size == 0 || params->key_size > ADB_MAX_KEY_SIZE)
        return nullptr;
    try {
        return new adb_table(*params);
    } catch (...) {
        return nullptr;
    }
}

uint32_t adb_insert(adb_table_t *table, const adb_key_desc_t *key, void *record) {
    PF_CALL_SITE site("adb_insert");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (table == nullptr) return ADB_ERR_INVALID;
    if (uint32_t rc = table->check(key)) return rc;
    return guarded([&]() -> uint32_t {
        auto [it, fresh] = table->entries.try_emplace(table->make_key(key->key, true), record);
        if (!fresh) return ADB_ERR_DUPLICATE;
        try {
            table->index.insert(it->first.bytes_hash, it, table->params.key_size);
        } catch (...) {
            table->entries.erase(it);  // filed in both or in neither
            throw;
        }
        table->note_insert(it);
        return 0;
    });
}

uint32_t adb_find(adb_table_t *table, const adb_key_desc_t *key, void **record) {
    clear_out(record);
    PF_CALL_SITE site("adb_find");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (table == nullptr || record == nullptr) return ADB_ERR_INVALID;
    if (uint32_t rc = table->check(key)) return rc;
    return guarded([&]() -> uint32_t {
        if (!table->find_record(table->make_key(key->key, true), record)) return ADB_ERR_NOT_FOUND;
        return 0;
    });
}

uint32_t adb_remove(adb_table_t *table, const adb_key_desc_t *key, void **record, uint32_t return_record) {
    void **out = return_record != 0 ? record : nullptr;
    clear_out(out);
    PF_CALL_SITE site("adb_remove");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (table == nullptr) return ADB_ERR_INVALID;
    if (uint32_t rc = table->check(key)) return rc;
    return guarded([&]() -> uint32_t {
        auto it = table->lookup(table->make_key(key->key, true));
        if (it == table->entries.end()) return ADB_ERR_NOT_FOUND;
        void *removed = it->second;
        table->unindex(it);
        table->note_remove(it);
        table->entries.erase(it);
        if (out != nullptr) *out = removed;
        return 0;
    });
}

uint32_t adb_fwd_itr_get_first(adb_table_t *table, uint32_t key_type, const void **key_value, void **record) {
    clear_out(key_value);
    clear_out(record);
    PF_CALL_SITE site("adb_fwd_itr_get_first");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (table == nullptr || key_value == nullptr || record == nullptr || key_type != table->params.key_type)
        return ADB_ERR_INVALID;
    if (table->entries.empty()) {
        table->cursor.valid = false;
        return ADB_ERR_NO_ENTRY;
    }
    table->visit(table->entries.begin(), key_value, record);
    return 0;
}

uint32_t adb_fwd_itr_get_next(adb_table_t *table, uint32_t key_type, const void *current, const void **key_value,
                              void **record) {
    clear_out(key_value);
    clear_out(record);
    PF_CALL_SITE site("adb_fwd_itr_get_next");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (table == nullptr || current == nullptr || key_value == nullptr || record == nullptr ||
        key_type != table->params.key_type)
        return ADB_ERR_INVALID;
    return guarded([&]() -> uint32_t {
        Cursor &c = table->cursor;
        Map::iterator next;
        if (table->is_cursor(current)) {
            if (c.filed)
                next = std::next(c.node);
            else if (!c.succ_stale)
                next = c.succ;
            else
                next = table->entries.upper_bound(c.key);  // the same key value, in the table's copy
        } else {
            // Another walk, or a key that was never returned: O(log n).
            next = table->entries.upper_bound(table->make_key(current));
        }
        if (next == table->entries.end()) {
            c.valid = false;
            return ADB_ERR_NO_ENTRY;
        }
        table->visit(next, key_value, record);
        return 0;
    });
}

uint32_t adb_count(const adb_table_t *table) {
    PF_CALL_SITE site("adb_count");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    return table != nullptr ? static_cast<uint32_t>(table->entries.size()) : 0;
}

uint32_t adb_print(adb_table_t *table, FILE *out) {
    PF_CALL_SITE site("adb_print");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (table == nullptr || out == nullptr) return ADB_ERR_INVALID;
    const adb_params_t &p = table->params;
    const FreeFn release = text_release();
    uint32_t word = 0;
    const char *heading = p.print_heading != nullptr ? p.print_heading(p.options, p.print_parts, &word) : nullptr;
    fprintf(out, "%s: %zu entries\n", heading != nullptr ? heading : "table", table->entries.size());
    for (const auto &[key, record] : table->entries) {
        const adb_key_part_t part{nullptr, key_part(*table, key)};
        const char *delim = nullptr;
        uint32_t w1 = 0, w2 = 0;
        char *key_text = p.print_key != nullptr ? p.print_key(&part, p.print_parts, &delim, &w1, &w2) : nullptr;
        const char *data = p.print_data != nullptr ? p.print_data(record, &word) : nullptr;
        if (key_text != nullptr) {
            fprintf(out, "  %s %s %s\n", key_text, delim != nullptr ? delim : "|", data != nullptr ? data : "");
            release(key_text);
        } else {
            // No key printer: the key's bytes in hexadecimal.
            fputs("  ", out);
            for (uint32_t i = 0; i < p.key_size; ++i) fprintf(out, "%02x", key.bytes[i]);
            fprintf(out, " | %s\n", data != nullptr ? data : "");
        }
    }
    return 0;
}

void adb_destroy(adb_table_t *table) {
    PF_CALL_SITE site("adb_destroy");
    if (site.enter()) return;
    delete table;
}

}  // extern "C"
