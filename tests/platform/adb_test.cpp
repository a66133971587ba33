// SPDX-License-Identifier: Apache-2.0
// Associative tables: order, walks under change, key checks, printing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/adb.h"
#include "platform/testkit.h"

// Key texts that adb_print hands back, as the client library's tracker would see them.
static std::vector<void *> g_released;
// Defines the tracker's free function for this executable. The address is noted before the block
// is freed, so g_released is good for counting but its pointers must not be read. free() matches
// the strdup in the key printers.
extern "C" void mtrack_free(void *block) {
    g_released.push_back(block);
    free(block);
}

namespace {

// Only str_hash and str_comp count their calls. str_equal does not, so a comp count of zero says
// nothing about equality checks.
struct Calls {
    int hash = 0;
    int comp = 0;
};
// Filling a table raises the counts too, so tests set them back to zero right before the operation
// they measure.
Calls g_calls;

// ---- string keys: a word holding the string pointer, every key in bucket 0 ----

const char *str_of(const void *key_value) { return *static_cast<const char *const *>(key_value); }

// With one bucket for all keys, the comparator alone decides the order, and the larger tests can
// pile 1000 entries into a single bucket.
uint32_t str_hash(const void *key_value) {
    ++g_calls.hash;
    // A real hash reads the string: it must never see an invalid key.
    if (str_of(key_value) == nullptr) ADD_FAILURE() << "hash of an invalid key";
    return 0;
}
int str_equal(const void *a, const void *b) { return strcmp(str_of(a), str_of(b)) == 0 ? 1 : 0; }
int str_comp(const void *a, const void *b) {
    ++g_calls.comp;
    return strcmp(str_of(a), str_of(b));
}
// The checks go from the descriptor to its key pointer to the string pointer stored there, and
// each must hold before the next may be read. As the table's validity callback, this keeps a null
// string away from str_hash and str_comp.
int str_valid(const adb_key_desc_t *d) { return d != nullptr && d->key != nullptr && str_of(d->key) != nullptr; }

// Here the part is the string itself, while the hash and comparison callbacks get a pointer to a
// word holding the string pointer. The strdup result passes to adb_print, which releases it
// through mtrack_free.
char *str_print_key(const adb_key_part_t *parts, uint32_t, const char **delim, uint32_t *w1, uint32_t *w2) {
    *delim = "|";
    *w1 = 0;
    *w2 = 1;
    std::string text = "<" + std::string(static_cast<const char *>(parts->part)) + ">";
    return strdup(text.c_str());
}
const char *str_print_data(const void *record, uint32_t *w) {
    *w = 0;
    return static_cast<const char *>(record);
}
const char *str_print_heading(uint32_t, uint32_t, uint32_t *w) {
    *w = 0;
    return "Strings";
}

// Returns a fresh set on each call, so AdbNew and AdbOrdering can change single fields without
// affecting other tests.
adb_params_t string_params() {
    return adb_params_t{ADB_KEY_TYPE_STRING, sizeof(const char *), str_hash, str_equal, str_comp, 0, 2,
                        str_print_key, str_print_data, str_print_heading, str_valid};
}

// Gives each test its own table. An entry's key and its record are the same string pointer, so
// tests can tell by address which of two equal texts was filed.
class StringTable : public ::testing::Test {
protected:
    void SetUp() override {
        pf_reset();
        g_calls = {};
        const adb_params_t p = string_params();
        table = adb_new(1, &p);
        ASSERT_NE(table, nullptr);
    }
    // GoogleTest runs this even after a fatal failure in SetUp, when table is still null.
    // adb_destroy accepts null, as NullArgumentsAreInvalid checks.
    void TearDown() override { adb_destroy(table); }

    // Strings live here as long as the table: entries point at them.
    const char *keep(const std::string &s) { return store.emplace_back(s).c_str(); }

    // The descriptor only points at the caller's word, so that word must live as long as the
    // descriptor is used. That is why tests name a variable first instead of passing a literal.
    static adb_key_desc_t key(const char *const *word) { return {ADB_KEY_TYPE_STRING, sizeof(const char *), word}; }

    // The descriptor points at the parameter s, which is gone after the return. This works because
    // the table copies the key bytes, here the string pointer. The text is not copied, so s must
    // outlive its entry: pass a literal or a string from keep().
    uint32_t insert(const char *s) {
        const adb_key_desc_t k = key(&s);
        return adb_insert(table, &k, const_cast<char *>(s));
    }
    // Files a kept copy, so temporaries such as "k" + std::to_string(i) may be passed.
    uint32_t insert(const std::string &s) { return insert(keep(s)); }

    // The record starts as address 1, which is neither null nor a filed string. If a miss left the
    // output unwritten, record would be non-null beside ADB_ERR_NOT_FOUND and the check would
    // fail.
    void *find(const char *s) {
        const adb_key_desc_t k = key(&s);
        void *record = reinterpret_cast<void *>(1);
        const uint32_t rc = adb_find(table, &k, &record);
        EXPECT_EQ(rc, record != nullptr ? 0u : ADB_ERR_NOT_FOUND);
        return record;
    }

    // The return code is dropped because the record tells the outcome: null for a miss, the filed
    // string for a hit. The final 1 asks the table to hand the record back.
    void *remove(const char *s) {
        const adb_key_desc_t k = key(&s);
        void *record = reinterpret_cast<void *>(1);
        adb_remove(table, &k, &record, 1);
        return record;
    }

    // Walk the way the client does: it keeps the key value (the string
    // pointer) in its own word and hands in a pointer to that word.
    // `visit` may change the table.
    std::vector<std::string> walk(const std::function<void(const char *)> &visit = nullptr) {
        std::vector<std::string> seen;
        const void *kv = nullptr;
        void *record = nullptr;
        uint32_t rc = adb_fwd_itr_get_first(table, ADB_KEY_TYPE_STRING, &kv, &record);
        while (rc == 0) {
            // The string pointer is copied out before visit runs, since visit may remove the very
            // entry whose key kv points to.
            const char *current = str_of(kv);
            seen.emplace_back(current);
            if (visit) visit(current);
            rc = adb_fwd_itr_get_next(table, ADB_KEY_TYPE_STRING, &current, &kv, &record);
            if (seen.size() > 10000) break;  // a walk that never ends
        }
        // A finished walk ends with ADB_ERR_NO_ENTRY. When the 10000 limit stops a walk that still
        // finds entries, rc is 0, so an endless walk fails here instead of hanging the test.
        EXPECT_EQ(rc, ADB_ERR_NO_ENTRY);
        return seen;
    }

    adb_table_t *table = nullptr;
    // A deque does not move its elements when it grows at the end. In a vector, growth would move
    // short strings along with their characters, and the pointers handed out by keep() would
    // dangle.
    std::deque<std::string> store;
};

using Names = std::vector<std::string>;

TEST_F(StringTable, EmptyTableAnswersNoEntryAndNullOutputs) {
    // Both outputs start as their own address, a value that is not null, so finding null
    // afterwards proves that the call wrote them.
    const void *kv = &kv;
    void *record = &record;
    EXPECT_EQ(adb_fwd_itr_get_first(table, ADB_KEY_TYPE_STRING, &kv, &record), ADB_ERR_NO_ENTRY);
    EXPECT_EQ(kv, nullptr);
    EXPECT_EQ(record, nullptr);

    const char *absent = "x";
    record = &record;
    EXPECT_EQ(adb_fwd_itr_get_next(table, ADB_KEY_TYPE_STRING, &absent, &kv, &record), ADB_ERR_NO_ENTRY);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(adb_count(table), 0u);
}

TEST_F(StringTable, OneBucketIsOrderedByTheComparator) {
    for (const char *s : {"delta", "alpha", "echo", "charlie", "bravo"}) ASSERT_EQ(insert(s), 0u);
    EXPECT_EQ(walk(), (Names{"alpha", "bravo", "charlie", "delta", "echo"}));
}

TEST_F(StringTable, DuplicateIsRefusedAndFirstRecordStays) {
    const char *first = keep("same");
    const char *second = keep("same");  // equal text, other address
    ASSERT_EQ(insert(first), 0u);
    EXPECT_EQ(insert(second), ADB_ERR_DUPLICATE);
    // The address decides: getting first back shows that the refused insert did not replace the
    // record with the equal text at second.
    EXPECT_EQ(find("same"), first);
    EXPECT_EQ(adb_count(table), 1u);
}

TEST_F(StringTable, MissLeavesRecordNull) {
    ASSERT_EQ(insert("present"), 0u);
    EXPECT_EQ(find("absent"), nullptr);
    EXPECT_EQ(remove("absent"), nullptr);
    EXPECT_EQ(adb_count(table), 1u);
}

TEST_F(StringTable, RemoveHandsBackTheRecordOnlyWhenAsked) {
    const char *a = keep("a");
    const char *b = keep("b");
    ASSERT_EQ(insert(a), 0u);
    ASSERT_EQ(insert(b), 0u);

    EXPECT_EQ(remove("a"), a);
    EXPECT_EQ(find("a"), nullptr);

    const char *word = "b";
    const adb_key_desc_t k = key(&word);
    // With a last argument of 0 the entry goes but the output must not be written, so its own
    // address has to survive the call.
    void *untouched = &untouched;
    EXPECT_EQ(adb_remove(table, &k, &untouched, 0), 0u);
    EXPECT_EQ(untouched, &untouched);
    EXPECT_EQ(adb_count(table), 0u);
}

TEST_F(StringTable, GetNextFromAnUnfiledKeyGivesTheNextEntry) {
    for (const char *s : {"b", "d", "f"}) ASSERT_EQ(insert(s), 0u);
    struct Case {
        const char *from;
        const char *next;  // null: none
    };
    // With b, d and f filed, the cases start before all keys, in both gaps, on a filed key and
    // past the end. The answer is the first key strictly greater than the given one, so "c" gives
    // d and "d" gives f.
    for (const Case c : {Case{"a", "b"}, Case{"c", "d"}, Case{"d", "f"}, Case{"e", "f"}, Case{"g", nullptr}}) {
        const void *kv = nullptr;
        void *record = nullptr;
        const uint32_t rc = adb_fwd_itr_get_next(table, ADB_KEY_TYPE_STRING, &c.from, &kv, &record);
        if (c.next == nullptr) {
            EXPECT_EQ(rc, ADB_ERR_NO_ENTRY) << c.from;
        } else {
            ASSERT_EQ(rc, 0u) << c.from;
            EXPECT_STREQ(str_of(kv), c.next) << c.from;
            EXPECT_STREQ(static_cast<const char *>(record), c.next);
        }
    }
}

// The visited entry is removed, then its key asked for the next entry:
// by the client's own copy of the key value, and by the table's pointer
// (stale by then; it must not be read).
TEST_F(StringTable, WalkSurvivesRemovalOfTheVisitedEntry) {
    for (bool by_table_pointer : {false, true}) {
        SCOPED_TRACE(by_table_pointer ? "table's key pointer" : "caller's key copy");
        // Adding 100 keeps every number at three digits, so text order equals number order from
        // k100 to k149. The walk empties the table, which lets the second round file the same
        // names again.
        for (int i = 0; i < 50; ++i) ASSERT_EQ(insert("k" + std::to_string(100 + i)), 0u);
        Names seen;
        const void *kv = nullptr;
        void *record = nullptr;
        uint32_t rc = adb_fwd_itr_get_first(table, ADB_KEY_TYPE_STRING, &kv, &record);
        while (rc == 0) {
            // The text lies in store, not in the entry, so current stays readable after the entry
            // is removed.
            const char *current = str_of(kv);
            seen.emplace_back(current);
            ASSERT_EQ(remove(current), record);
            const void *from = by_table_pointer ? kv : static_cast<const void *>(&current);
            rc = adb_fwd_itr_get_next(table, ADB_KEY_TYPE_STRING, from, &kv, &record);
        }
        EXPECT_EQ(rc, ADB_ERR_NO_ENTRY);
        // Must be fatal: the loop below indexes seen up to 49 and would read past the end of a
        // shorter walk.
        ASSERT_EQ(seen.size(), 50u);
        for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], "k" + std::to_string(100 + i));
        EXPECT_EQ(adb_count(table), 0u);
    }
}

// The walk has just been handed "b"; then entries around it go, the
// handed-out one among them, before it asks for the entry after "b".
TEST_F(StringTable, WalkGoesOnAfterRemovalsAroundIt) {
    struct Case {
        std::vector<const char *> removed;
        const char *next;  // null: none
    };
    const Case cases[] = {
        {{"a"}, "c"},
        {{"c"}, "d"},                     // its successor
        {{"b"}, "c"},                     // itself
        {{"b", "c"}, "d"},                // itself, then the entry it would have gone on to
        {{"c", "b", "d"}, "e"},
        {{"b", "c", "d", "e", "f"}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "first removed: " << c.removed[0] << ", removed: " << c.removed.size());
        for (const char *s : {"a", "b", "c", "d", "e", "f"}) ASSERT_EQ(insert(s), 0u);
        const void *kv = nullptr;
        void *record = nullptr;
        const char *from = "a";
        // Asking for the entry after "a" makes "b" the one just handed out, without a walk from
        // the start.
        ASSERT_EQ(adb_fwd_itr_get_next(table, ADB_KEY_TYPE_STRING, &from, &kv, &record), 0u);
        const char *current = str_of(kv);
        // The order within a case matters. For {"c", "b", "d"} the successor of "b" goes first,
        // then "b" itself, then the entry that had become next, and the walk still has to arrive
        // at "e".
        for (const char *r : c.removed) ASSERT_NE(remove(r), nullptr);
        const uint32_t rc = adb_fwd_itr_get_next(table, ADB_KEY_TYPE_STRING, &current, &kv, &record);
        if (c.next == nullptr) {
            EXPECT_EQ(rc, ADB_ERR_NO_ENTRY);
        } else {
            ASSERT_EQ(rc, 0u);
            EXPECT_STREQ(str_of(kv), c.next);
        }
        // Names already removed simply miss here. Emptying the table keeps the inserts of the next
        // case from being refused as duplicates.
        for (const char *s : {"a", "b", "c", "d", "e", "f"}) remove(s);
    }
}

TEST_F(StringTable, WalkSeesEntriesInsertedAheadOfItOnly) {
    for (const char *s : {"b", "d", "f"}) ASSERT_EQ(insert(s), 0u);
    // The inserts happen while the walk stands on an entry: "c" and "a" during "b", "e" during
    // "d". The walk sees five names, and only the count of 6 shows that "a" was filed too.
    const Names seen = walk([&](const char *current) {
        if (strcmp(current, "b") == 0) {
            insert("c");  // ahead: visited
            insert("a");  // behind: not visited
        }
        if (strcmp(current, "d") == 0) insert("e");
    });
    EXPECT_EQ(seen, (Names{"b", "c", "d", "e", "f"}));
    EXPECT_EQ(adb_count(table), 6u);
}

// The visited entry is removed and new entries land around its old place
// before the walk goes on from its key.
TEST_F(StringTable, WalkGoesOnFromARemovedKeyAfterInserts) {
    struct Case {
        const char *inserted;
        const char *next;
    };
    const Case cases[] = {
        {"cc", "cc"},   // right after the removed key, before its old successor
        {"bb", "e"},    // right before the removed key, also next to the old successor
        {"a0", "e"},    // far behind
        {"zz", "e"},    // far ahead
        {"c", "e"},     // the removed key itself, filed again: not after itself
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.inserted);
        for (const char *s : {"b", "c", "e"}) ASSERT_EQ(insert(s), 0u);
        const void *kv = nullptr;
        void *record = nullptr;
        const char *from = "b";
        // The entry after "b" is "c", so the walk stands on "c" when that key is removed.
        ASSERT_EQ(adb_fwd_itr_get_next(table, ADB_KEY_TYPE_STRING, &from, &kv, &record), 0u);
        const char *current = str_of(kv);
        ASSERT_STREQ(current, "c");
        remove("c");
        ASSERT_EQ(insert(c.inserted), 0u);
        // The walk goes on from the old key's place in the ordering. With "bb" filed the table
        // holds b, bb, e, and the first key after "c" is e. With "c" filed again, the new entry
        // equals the old key and is passed over.
        ASSERT_EQ(adb_fwd_itr_get_next(table, ADB_KEY_TYPE_STRING, &current, &kv, &record), 0u);
        EXPECT_STREQ(str_of(kv), c.next);
        for (const char *s : {"b", "e", c.inserted}) remove(s);
        // Each case must leave the table empty, or its leftovers would change the neighbours in
        // the next one.
        ASSERT_EQ(adb_count(table), 0u);
    }
}

TEST_F(StringTable, NestedWalksEachSeeEveryEntry) {
    for (const char *s : {"a", "b", "c", "d"}) ASSERT_EQ(insert(s), 0u);
    std::vector<Names> inner;
    // Each inner walk runs to its end between two steps of the outer one. A position kept only in
    // the table would be moved to the end by the inner walk, and the outer one would stop after
    // "a".
    const Names outer = walk([&](const char *) { inner.push_back(walk()); });
    EXPECT_EQ(outer, (Names{"a", "b", "c", "d"}));
    ASSERT_EQ(inner.size(), 4u);
    for (const Names &w : inner) EXPECT_EQ(w, outer);
}

// A walk with the key just returned needs no comparison and no hash per
// step, whatever the bucket holds; that is what keeps a walk O(n).
TEST_F(StringTable, WalkStepsNeedNoComparisons) {
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(insert("key" + std::to_string(i)), 0u);

    g_calls = {};
    EXPECT_EQ(walk().size(), 1000u);
    EXPECT_EQ(g_calls.comp, 0);
    EXPECT_EQ(g_calls.hash, 0);

    // Removing each visited entry: the removals compare, the steps do not.
    int step_comparisons = 0;
    const void *kv = nullptr;
    void *record = nullptr;
    uint32_t rc = adb_fwd_itr_get_first(table, ADB_KEY_TYPE_STRING, &kv, &record);
    size_t visited = 0;
    while (rc == 0) {
        const char *current = str_of(kv);
        ++visited;
        remove(current);
        // Read after the removal, so only the comparisons made by the step itself are added up.
        const int before = g_calls.comp;
        rc = adb_fwd_itr_get_next(table, ADB_KEY_TYPE_STRING, &current, &kv, &record);
        step_comparisons += g_calls.comp - before;
    }
    EXPECT_EQ(visited, 1000u);
    EXPECT_EQ(step_comparisons, 0);
}

TEST_F(StringTable, HashRunsOncePerOperation) {
    for (int i = 0; i < 100; ++i) ASSERT_EQ(insert("key" + std::to_string(i)), 0u);
    const char *filed = "key50";
    const char *unfiled = "nokey";
    // The operations share one table and run in this order. "key50" has to stay filed for the
    // duplicate insert and the find, so its removal comes last.
    const std::function<void()> ops[] = {
        [&] { insert("key_new"); },
        [&] { insert(filed); },  // duplicate
        [&] { find(filed); },
        [&] { find(unfiled); },
        [&] { remove(unfiled); },
        [&] { remove(filed); },
    };
    for (size_t i = 0; i < std::size(ops); ++i) {
        // Reset for each operation, so a second hash in one cannot be hidden by a missing hash in
        // another.
        g_calls = {};
        ops[i]();
        EXPECT_EQ(g_calls.hash, 1) << "operation " << i;
    }
}

TEST_F(StringTable, InvalidKeyIsRefusedBeforeHashing) {
    const char *null_text = nullptr;  // str_hash would crash on it
    // The descriptor and its key pointer are both valid, and only the word behind them holds null.
    // Type, size and pointer checks all pass, so the refusal has to come from str_valid.
    const adb_key_desc_t k = key(&null_text);
    void *record = &record;
    EXPECT_EQ(adb_insert(table, &k, nullptr), ADB_ERR_INVALID);
    EXPECT_EQ(adb_find(table, &k, &record), ADB_ERR_INVALID);
    EXPECT_EQ(record, nullptr);
    record = &record;
    EXPECT_EQ(adb_remove(table, &k, &record, 1), ADB_ERR_INVALID);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(g_calls.hash, 0);
}

TEST_F(StringTable, WrongKeyTypeOrSizeIsInvalid) {
    ASSERT_EQ(insert("a"), 0u);
    g_calls = {};
    const char *word = "a";
    struct Case {
        uint32_t type, size;
    };
    // The cases are the wrong type with the right size, then the right type with sizes that are
    // too small, zero and the largest allowed. Size 4 counts as wrong only where pointers are not
    // four bytes wide.
    for (const Case c : {Case{ADB_KEY_TYPE_VALUE, sizeof(const char *)}, Case{ADB_KEY_TYPE_STRING, 4},
                         Case{ADB_KEY_TYPE_STRING, 0}, Case{ADB_KEY_TYPE_STRING, ADB_MAX_KEY_SIZE}}) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " size " << c.size);
        const adb_key_desc_t k{c.type, c.size, &word};
        void *record = &record;
        EXPECT_EQ(adb_insert(table, &k, nullptr), ADB_ERR_INVALID);
        EXPECT_EQ(adb_find(table, &k, &record), ADB_ERR_INVALID);
        EXPECT_EQ(record, nullptr);
        EXPECT_EQ(adb_remove(table, &k, &record, 1), ADB_ERR_INVALID);
    }
    const void *kv = nullptr;
    void *record = nullptr;
    // The iterator calls take a key type but no size, so the type is all that can mismatch here.
    EXPECT_EQ(adb_fwd_itr_get_first(table, ADB_KEY_TYPE_VALUE, &kv, &record), ADB_ERR_INVALID);
    EXPECT_EQ(adb_fwd_itr_get_next(table, ADB_KEY_TYPE_VALUE, &word, &kv, &record), ADB_ERR_INVALID);
    EXPECT_EQ(g_calls.hash, 0);
    EXPECT_EQ(adb_count(table), 1u);
}

TEST_F(StringTable, NullArgumentsAreInvalid) {
    const char *word = "a";
    const adb_key_desc_t k = key(&word);
    // Type and size are right and only the value pointer is missing, which is a different case
    // from a null descriptor.
    const adb_key_desc_t no_value{ADB_KEY_TYPE_STRING, sizeof(const char *), nullptr};
    const void *kv = nullptr;
    void *record = nullptr;
    // A failure is reported by its position in this list, counted from 0.
    const std::function<uint32_t()> calls[] = {
        [&] { return adb_insert(nullptr, &k, nullptr); },
        [&] { return adb_insert(table, nullptr, nullptr); },
        [&] { return adb_insert(table, &no_value, nullptr); },
        [&] { return adb_find(nullptr, &k, &record); },
        [&] { return adb_find(table, nullptr, &record); },
        [&] { return adb_find(table, &k, nullptr); },
        [&] { return adb_find(table, &no_value, &record); },
        [&] { return adb_remove(nullptr, &k, &record, 1); },
        [&] { return adb_remove(table, nullptr, &record, 1); },
        [&] { return adb_fwd_itr_get_first(nullptr, ADB_KEY_TYPE_STRING, &kv, &record); },
        [&] { return adb_fwd_itr_get_first(table, ADB_KEY_TYPE_STRING, nullptr, &record); },
        [&] { return adb_fwd_itr_get_first(table, ADB_KEY_TYPE_STRING, &kv, nullptr); },
        [&] { return adb_fwd_itr_get_next(nullptr, ADB_KEY_TYPE_STRING, &word, &kv, &record); },
        [&] { return adb_fwd_itr_get_next(table, ADB_KEY_TYPE_STRING, nullptr, &kv, &record); },
        [&] { return adb_fwd_itr_get_next(table, ADB_KEY_TYPE_STRING, &word, nullptr, &record); },
        [&] { return adb_fwd_itr_get_next(table, ADB_KEY_TYPE_STRING, &word, &kv, nullptr); },
        [&] { return adb_print(nullptr, stdout); },
        [&] { return adb_print(table, nullptr); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(calls[i](), ADB_ERR_INVALID) << "call " << i;
    // These two have no error code to give: the count of no table is 0, and destroying null must
    // simply return.
    EXPECT_EQ(adb_count(nullptr), 0u);
    adb_destroy(nullptr);
}

TEST_F(StringTable, PrintShowsEveryEntryAndReleasesKeyTexts) {
    for (const char *s : {"beta", "alpha"}) ASSERT_EQ(insert(s), 0u);
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    // The list is shared by the whole executable and SetUp does not clear it, so texts released by
    // an earlier print would be counted too.
    g_released.clear();
    EXPECT_EQ(adb_print(table, out), 0u);
    // The buffer and size of open_memstream are only settled after a flush or close, so the stream
    // is closed before text is read. The buffer then belongs to the caller, who frees it.
    fclose(out);
    // "beta" was filed first but prints second, because printing follows the forward order. The
    // angle brackets come from str_print_key and "Strings" from the heading printer.
    EXPECT_STREQ(text, "Strings: 2 entries\n  <alpha> | alpha\n  <beta> | beta\n");
    free(text);
    EXPECT_EQ(g_released.size(), 2u);  // every key text, through mtrack_free
}

TEST(AdbNew, RefusesIncompleteParameters) {
    // Each breaker spoils one field of an otherwise complete set, so a null table can only be due
    // to that field. ADB_MAX_KEY_SIZE itself is allowed, as AdbWideKeys shows, and one more is
    // not.
    const std::function<void(adb_params_t &)> breakers[] = {
        [](adb_params_t &p) { p.hash = nullptr; },
        [](adb_params_t &p) { p.equal = nullptr; },
        [](adb_params_t &p) { p.comp = nullptr; },
        [](adb_params_t &p) { p.key_size = 0; },
        [](adb_params_t &p) { p.key_size = ADB_MAX_KEY_SIZE + 1; },
    };
    for (size_t i = 0; i < std::size(breakers); ++i) {
        adb_params_t p = string_params();
        breakers[i](p);
        EXPECT_EQ(adb_new(1, &p), nullptr) << "case " << i;
    }
    const adb_params_t p = string_params();
    // The parameters are complete here, so the refusal is due to the first argument, which is 1 in
    // the calls that succeed.
    EXPECT_EQ(adb_new(2, &p), nullptr);
    EXPECT_EQ(adb_new(1, nullptr), nullptr);
}

// ---- u32 keys spread over buckets: forward order is (bucket, ordering) ----

uint32_t u32_of(const void *key_value) {
    uint32_t v;
    // Copying the bytes works at any address, while reading through a cast pointer would need
    // proper alignment.
    memcpy(&v, key_value, sizeof v);
    return v;
}
// The bucket is the remainder by 4, so colliding keys are easy to pick by hand: 3, 7 and 11 share
// bucket 3.
uint32_t u32_hash(const void *k) { return u32_of(k) % 4; }
int u32_equal(const void *a, const void *b) { return u32_of(a) == u32_of(b) ? 1 : 0; }
// As a signed number 0x80000001 is -2147483647 and sorts before 1, although the hash treats it as
// a large unsigned value. Comparing instead of subtracting avoids overflow between values so far
// apart.
int u32_signed_comp(const void *a, const void *b) {
    const auto x = static_cast<int32_t>(u32_of(a)), y = static_cast<int32_t>(u32_of(b));
    return x > y ? 1 : x < y ? -1 : 0;
}
char *u32_print_key(const adb_key_part_t *parts, uint32_t, const char **delim, uint32_t *, uint32_t *) {
    *delim = "|";
    return strdup(std::to_string(u32_of(parts->part)).c_str());
}

// Leaves out the data printer, the heading printer and the validity check, so these tests also
// show that a table works without them.
class U32Table : public ::testing::Test {
protected:
    void SetUp() override {
        pf_reset();
        const adb_params_t p{ADB_KEY_TYPE_VALUE, 4, u32_hash, u32_equal, u32_signed_comp, 0, 2,
                             u32_print_key, nullptr, nullptr, nullptr};
        table = adb_new(1, &p);
        ASSERT_NE(table, nullptr);
    }
    void TearDown() override { adb_destroy(table); }

    uint32_t insert(uint32_t v) {
        const adb_key_desc_t k{ADB_KEY_TYPE_VALUE, 4, &v};
        // The value itself is cast to a pointer and serves as the record. It points at nothing and
        // must not be followed.
        return adb_insert(table, &k, reinterpret_cast<void *>(static_cast<uintptr_t>(v)));
    }

    std::vector<uint32_t> walk() {
        std::vector<uint32_t> seen;
        const void *kv = nullptr;
        void *record = nullptr;
        uint32_t rc = adb_fwd_itr_get_first(table, ADB_KEY_TYPE_VALUE, &kv, &record);
        while (rc == 0) {
            // A copy of the key value, whose address is then given to the next step, just as
            // StringTable does with its string pointers.
            uint32_t current = u32_of(kv);
            seen.push_back(current);
            rc = adb_fwd_itr_get_next(table, ADB_KEY_TYPE_VALUE, &current, &kv, &record);
        }
        return seen;
    }

    adb_table_t *table = nullptr;
};

TEST_F(U32Table, ForwardOrderIsBucketThenSignedComparator) {
    // Buckets (value % 4): 0x80000001 and 1, 5 in bucket 1; 2, 6 in bucket 2.
    for (uint32_t v : {6u, 5u, 2u, 1u, 0x80000001u}) ASSERT_EQ(insert(v), 0u);
    // Bucket 1 comes first with -2147483647, 1 and 5, then bucket 2 with 2 and 6. That 5 precedes
    // 2 shows that the comparator orders keys only within a bucket.
    EXPECT_EQ(walk(), (std::vector<uint32_t>{0x80000001u, 1, 5, 2, 6}));
}

TEST_F(U32Table, PrintGivesTheKeyPrinterAPointerToTheValue) {
    for (uint32_t v : {7u, 40503u}) ASSERT_EQ(insert(v), 0u);
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    g_released.clear();
    EXPECT_EQ(adb_print(table, out), 0u);
    fclose(out);
    // 40503 % 4 == 3, 7 % 4 == 3: one bucket, by value. No data printer: empty data.
    EXPECT_STREQ(text, "table: 2 entries\n  7 | \n  40503 | \n");
    free(text);
    // One text for each of the two entries, released through mtrack_free although this table has
    // no data or heading printer.
    EXPECT_EQ(g_released.size(), 2u);
}

// ---- the widest keys are copied byte for byte ----

uint32_t wide_hash(const void *k) { return static_cast<const unsigned char *>(k)[15]; }
int wide_equal(const void *a, const void *b) { return memcmp(a, b, ADB_MAX_KEY_SIZE) == 0 ? 1 : 0; }
int wide_comp(const void *a, const void *b) { return memcmp(a, b, ADB_MAX_KEY_SIZE); }

// The key type 7 is used as a plain number. It only has to be the same in the parameters, the
// descriptors and the call that starts the walk.
TEST(AdbWideKeys, KeyBytesAreTheTablesOwnCopy) {
    const adb_params_t p{7, ADB_MAX_KEY_SIZE, wide_hash, wide_equal, wide_comp, 0, 0, nullptr, nullptr, nullptr,
                         nullptr};
    adb_table_t *table = adb_new(1, &p);
    ASSERT_NE(table, nullptr);
    unsigned char bytes[ADB_MAX_KEY_SIZE];
    for (unsigned i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
    // Holds the same bytes as the loop above produces, 0xA0 up to 0xAF, but in an array of its own
    // that stays intact when bytes is zeroed.
    const unsigned char original[ADB_MAX_KEY_SIZE] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                                      0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    int record = 0;
    const adb_key_desc_t k{7, ADB_MAX_KEY_SIZE, bytes};
    ASSERT_EQ(adb_insert(table, &k, &record), 0u);
    memset(bytes, 0, sizeof bytes);  // the caller's buffer changes; the entry must not

    const adb_key_desc_t probe{7, ADB_MAX_KEY_SIZE, original};
    void *found = nullptr;
    // Had the table kept a pointer to bytes, the entry's key would now be all zeros and this find
    // would miss.
    EXPECT_EQ(adb_find(table, &probe, &found), 0u);
    EXPECT_EQ(found, &record);
    const void *kv = nullptr;
    ASSERT_EQ(adb_fwd_itr_get_first(table, 7, &kv, &found), 0u);
    EXPECT_EQ(memcmp(kv, original, sizeof original), 0);
    adb_destroy(table);
}

// ---- finds go by the ordering, whatever the key bytes ----

// Filed keys come and go in a mixed order; every find and every walk
// answers as an ordered set of the same keys would, and a key found
// through another copy of its text is the filed one.
TEST_F(StringTable, FindsAndWalksFollowTheFiledKeysUnderChurn) {
    // The model gets the same inserts and removals as the table. std::set orders strings by their
    // bytes, as strcmp does for these names, so its order is also the expected walk order.
    std::set<std::string> model;
    // A fixed seed gives the same sequence in every run, so a failing step can be reproduced. The
    // multiplication wraps around, which is well defined for unsigned numbers.
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int step = 0; step < 6000; ++step) {
        const std::string name = "volatile:/dev/shm/2/routes_" + std::to_string(next() % 700);
        // About two steps in three insert and the rest remove. With only 700 names for 6000 steps,
        // fresh inserts, duplicates, hits and misses all come up often.
        if (next() % 3 != 0) {
            const bool fresh = model.insert(name).second;
            EXPECT_EQ(insert(name), fresh ? 0u : ADB_ERR_DUPLICATE) << name;
        } else {
            const std::string copy = name;  // not the filed text: another pointer to the same bytes
            void *removed = remove(copy.c_str());
            // erase does real work inside the check: it has to run on hits and misses alike, or
            // the model would drift away from the table.
            EXPECT_EQ(removed != nullptr, model.erase(name) == 1) << name;
            if (removed != nullptr) {
                // Reading the removed record is fine because its text stays in store until the
                // test ends.
                EXPECT_EQ(std::string(static_cast<const char *>(removed)), name);
            }
        }
        // The full comparison runs at steps 0, 500 and so on up to 5500. It probes all 700 names,
        // so names that must be absent are checked as well.
        if (step % 500 == 0) {
            for (int probe = 0; probe < 700; ++probe) {
                const std::string copy = "volatile:/dev/shm/2/routes_" + std::to_string(probe);
                void *record = find(copy.c_str());
                EXPECT_EQ(record != nullptr, model.count(copy) == 1) << copy;
                if (record != nullptr) {
                    EXPECT_EQ(std::string(static_cast<const char *>(record)), copy);
                }
            }
            EXPECT_EQ(walk(), Names(model.begin(), model.end()));
        }
    }
    EXPECT_EQ(adb_count(table), model.size());
}

// Ignores case, so "ALPHA" and "Alpha" are the same key even though their bytes differ.
int fold_comp(const void *a, const void *b) { return strcasecmp(str_of(a), str_of(b)); }
int fold_equal(const void *a, const void *b) { return fold_comp(a, b) == 0 ? 1 : 0; }

// A comparator may call keys of other bytes equal: such a key finds and
// removes the entry just as the ordering says, and is a duplicate of it.
TEST(AdbOrdering, KeysTheComparatorCallsEqualFindTheSameEntry) {
    adb_params_t p = string_params();
    // The comparator and the equality check are changed together, because they must agree on which
    // keys are equal. str_hash can stay since it puts every key in bucket 0; a hash of the exact
    // bytes could send "ALPHA" to another bucket than "Alpha".
    p.comp = fold_comp;
    p.equal = fold_equal;
    adb_table_t *table = adb_new(1, &p);
    ASSERT_NE(table, nullptr);
    auto key = [](const char *const *word) { return adb_key_desc_t{ADB_KEY_TYPE_STRING, sizeof(const char *), word}; };
    // The array is static and each entry's record is the pointer stored in it, so the checks below
    // can name the expected record as filed[0] or filed[2].
    static const char *const filed[] = {"Alpha", "beta", "Gamma"};
    for (const char *const &s : filed) {
        const adb_key_desc_t k = key(&s);
        ASSERT_EQ(adb_insert(table, &k, const_cast<char *>(s)), 0u);
    }
    const char *upper = "ALPHA";
    const adb_key_desc_t k_upper = key(&upper);
    void *record = nullptr;
    EXPECT_EQ(adb_find(table, &k_upper, &record), 0u);
    // The record is the pointer filed under "Alpha", not the "ALPHA" used for the lookup.
    EXPECT_EQ(record, filed[0]);
    EXPECT_EQ(adb_insert(table, &k_upper, nullptr), ADB_ERR_DUPLICATE);

    const char *mixed = "gAmMa";
    const adb_key_desc_t k_mixed = key(&mixed);
    EXPECT_EQ(adb_remove(table, &k_mixed, &record, 1), 0u);
    EXPECT_EQ(record, filed[2]);
    const adb_key_desc_t k_gamma = key(&filed[2]);
    // The removal went by "gAmMa", yet the entry is gone under the spelling it was filed with too.
    EXPECT_EQ(adb_find(table, &k_gamma, &record), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(adb_count(table), 2u);
    // Filed again under its own text after the removal by another one.
    EXPECT_EQ(adb_insert(table, &k_gamma, const_cast<char *>(filed[2])), 0u);
    // The other spelling finds the new entry as well, so the earlier removal left nothing behind
    // that blocks the key.
    EXPECT_EQ(adb_find(table, &k_mixed, &record), 0u);
    EXPECT_EQ(record, filed[2]);
    adb_destroy(table);
}

}  // namespace
