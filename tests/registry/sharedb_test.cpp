// SPDX-License-Identifier: Apache-2.0
// The shared-database registry: filing SDB records by full URI, the two
// walks over them, and the callbacks and printers the table is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/adb.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "support/testkit_helpers.h"

namespace {

// Exercises a table that maps a URI's text to an SDB record, the iterator over it, and two walks
// that call back for each record. The table's key is the record's own sdb_uri pointer, so that
// text must stay in place while the entry is in use; Filed arranges this for the tests that don't
// free records themselves. The walk callbacks are plain functions given a record and one word, so
// they report through the global g_walk, which a test resets before each walk. The table's
// callbacks and printers are then called directly.
constexpr uint32_t kErrorCode = QORM_EVENT_CODE(QORM_ERROR_EVENT);

// Records filed under their own URI; they outlive the table entries.
class Filed {
public:
    // The table is borrowed: Filed inserts into it but neither removes entries nor destroys it.
    explicit Filed(adb_table_t *table) : table_(table) {}
    Filed(const Filed &) = delete;
    Filed &operator=(const Filed &) = delete;

    // Returns a pointer that stays valid as long as this object does, however many records are
    // filed after it.
    qorm_sdb_info_t *file(const std::string &uri) {
        // Each entry gets its own heap block, because the table keeps the addresses of the text
        // and the record. Held by value in the vector, both could move when it grows.
        auto entry = std::make_unique<Entry>();
        entry->uri = uri;
        // Points into the string above, so the string must not be changed from here on.
        entry->record.sdb_uri = entry->uri.data();
        EXPECT_EQ(qorm_sdb_sharedb_insert(table_, entry->record.sdb_uri, &entry->record), 0u) << uri;
        entries_.push_back(std::move(entry));
        // The local pointer was emptied by the move, so the record is reached through the vector.
        return &entries_.back()->record;
    }

    void file_all(const std::vector<std::string> &uris) {
        for (const std::string &uri : uris) file(uri);
    }

private:
    struct Entry {
        std::string uri;
        qorm_sdb_info_t record{};
    };
    adb_table_t *table_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

// Deliberately not in sorted order: the second URI sorts before the first ('i' before 'r'), and
// the third comes last ('1' before '2'). A walk in filing order would therefore show up in the
// tests that use all three.
const std::vector<std::string> kUris = {
    "volatile:/dev/shm/1/sdb_route_table",
    "volatile:/dev/shm/1/sdb_intf_table",
    "volatile:/dev/shm/2/sdb_route_table",
};

// What a walk callback saw; walk arguments are plain words, so the
// callbacks report here.
struct WalkLog {
    std::vector<std::string> uris;
    std::vector<uint32_t> args;
    // Has two uses: note_cb returns it as its result, while count_cb counts its calls in it.
    uint32_t answer = 0;
    // The table for a callback that has to remove records itself; the other callbacks leave it
    // alone.
    adb_table_t *table = nullptr;
};
WalkLog g_walk;

uint32_t note_cb(qorm_sdb_info_t *record, uintptr_t arg) {
    // The text is copied, since a walk may free the key right after the visit.
    g_walk.uris.emplace_back(record->sdb_uri);
    g_walk.args.push_back(arg);
    return g_walk.answer;
}

using WalkFn = uint32_t (*)(adb_table_t *, qorm_sdb_walk_fn, uintptr_t);
// These two wrappers give both walks one signature, so a test can run the same checks on each.
uint32_t walk_delete(adb_table_t *t, qorm_sdb_walk_fn cb, uintptr_t arg) {
    return qorm_sdb_walk_sharedb_delete(t, cb, arg);
}
uint32_t walk_keep(adb_table_t *t, qorm_sdb_walk_fn cb, uintptr_t arg) {
    // The last argument is the free-key flag. With 0 the keys stay allocated, so the table can be
    // walked again.
    return qorm_sdb_walk_sharedb_free_db_key(t, cb, arg, 0);
}

struct Walk {
    const char *name;
    WalkFn run;
};
// The order matters: the failing-callback test picks these entries by index to pair each walk with
// its own log text.
const Walk kWalks[] = {{"delete", walk_delete}, {"free_db_key", walk_keep}};

// Turns an address into text for matching against the logged allocations and frees.
std::string pointer_text(const void *p) {
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

// ---- find, insert, remove ----

TEST(SharedbRegistry, FindsInsertsAndRemovesByUri) {
    Filed filed(qorm_sdb_sharedb);
    std::vector<qorm_sdb_info_t *> records;
    for (const std::string &uri : kUris) records.push_back(filed.file(uri));

    // Looked up with a copy of the URI: the text decides, not the pointer.
    for (size_t i = 0; i < kUris.size(); ++i) {
        const std::string copy = kUris[i];
        qorm_sdb_info_t *found = nullptr;
        EXPECT_EQ(qorm_sdb_sharedb_find(qorm_sdb_sharedb, copy.c_str(), &found), 0u) << copy;
        EXPECT_EQ(found, records[i]) << copy;
    }

    qorm_sdb_info_t *removed = nullptr;
    // The temporary string lives until the end of the statement, so the removal too is done with a
    // key in other storage.
    EXPECT_EQ(qorm_sdb_sharedb_remove(qorm_sdb_sharedb, std::string(kUris[1]).c_str(), &removed), 0u);
    EXPECT_EQ(removed, records[1]);

    // Preset to a live record, so the null below shows that a miss clears it. Unlike the opcode
    // registry, a miss here also gives a non-zero result.
    qorm_sdb_info_t *found = records[0];
    EXPECT_NE(qorm_sdb_sharedb_find(qorm_sdb_sharedb, kUris[1].c_str(), &found), 0u);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(qorm_sdb_sharedb_find(qorm_sdb_sharedb, kUris[2].c_str(), &found), 0u);
    EXPECT_EQ(found, records[2]);

    // Removing what is not filed still answers 0, with no record.
    removed = records[0];
    EXPECT_EQ(qorm_sdb_sharedb_remove(qorm_sdb_sharedb, kUris[1].c_str(), &removed), 0u);
    EXPECT_EQ(removed, nullptr);
}

TEST(SharedbRegistry, DuplicateUriIsRefusedAndLoggedOnce) {
    Filed filed(qorm_sdb_sharedb);
    qorm_sdb_info_t *first = filed.file(kUris[0]);
    std::string same = kUris[0];  // equal text, other storage
    qorm_sdb_info_t second{};
    second.sdb_uri = same.data();
    // Begins after the first record is filed, so the events read below belong to the refused
    // insert.
    qt::capture_debug();

    EXPECT_NE(qorm_sdb_sharedb_insert(qorm_sdb_sharedb, second.sdb_uri, &second), 0u);

    const auto events = qt::hist_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, kErrorCode);
    EXPECT_EQ(events[0].text.rfind("qorm_sdb_sharedb_insert(", 0), 0u) << events[0].text;
    EXPECT_NE(events[0].text.find("): error[11]["), std::string::npos) << events[0].text;
    // The same text must also appear exactly once in the debug log at error level.
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_ERROR, events[0].text).size(), 1u);

    qorm_sdb_info_t *found = nullptr;
    EXPECT_EQ(qorm_sdb_sharedb_find(qorm_sdb_sharedb, same.c_str(), &found), 0u);
    // The refused insert must not replace the record already filed under that text.
    EXPECT_EQ(found, first);
}

TEST(SharedbRegistry, UriCaseMatters) {
    Filed filed(qorm_sdb_sharedb);
    filed.file("volatile:/dev/shm/1/sdb_route_table");
    // The variants change the scheme, the table name and just the last character, so a comparison
    // that ignored case in any of these places would find the filed record.
    for (const char *other : {"VOLATILE:/dev/shm/1/sdb_route_table", "volatile:/dev/shm/1/SDB_ROUTE_TABLE",
                              "volatile:/dev/shm/1/sdb_route_tablE"}) {
        qorm_sdb_info_t *found = nullptr;
        EXPECT_NE(qorm_sdb_sharedb_find(qorm_sdb_sharedb, other, &found), 0u) << other;
        EXPECT_EQ(found, nullptr) << other;
    }
}

TEST(SharedbRegistry, NullUriFailsWithoutTouchingFiledRecords) {
    Filed filed(qorm_sdb_sharedb);
    qorm_sdb_info_t *kept = filed.file(kUris[0]);
    qorm_sdb_info_t stray{};
    // Starts as a non-null pointer, so that the null after each failed call is known to be written
    // by that call.
    qorm_sdb_info_t *out = &stray;

    EXPECT_NE(qorm_sdb_sharedb_find(qorm_sdb_sharedb, nullptr, &out), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(qorm_sdb_sharedb_insert(qorm_sdb_sharedb, nullptr, &stray), QORM_ERR_INVALID_ARG);
    // Set again because the failed find above has cleared it.
    out = &stray;
    EXPECT_EQ(qorm_sdb_sharedb_remove(qorm_sdb_sharedb, nullptr, &out), QORM_ERR_INVALID_ARG);
    EXPECT_EQ(out, nullptr);

    qorm_sdb_info_t *found = nullptr;
    EXPECT_EQ(qorm_sdb_sharedb_find(qorm_sdb_sharedb, kUris[0].c_str(), &found), 0u);
    EXPECT_EQ(found, kept);
    // A count of 1 shows that the stray record was not filed.
    EXPECT_EQ(adb_count(qorm_sdb_sharedb), 1u);
}

// A null record filed would end every walk there: the records after it
// would never be opened or saved. It is refused, and both walks still
// visit every record filed.
TEST(SharedbRegistry, NullRecordIsRefusedAndEveryWalkStillVisitsEachRecord) {
    Filed filed(qorm_sdb_sharedb);
    filed.file(kUris[0]);
    filed.file(kUris[2]);
    // Cleared first, so a non-zero line afterwards can only come from this insert.
    __assert_qorm_line = 0;
    EXPECT_EQ(qorm_sdb_sharedb_insert(qorm_sdb_sharedb, "volatile:/dev/shm/0/null_record", nullptr),
              QORM_ERR_INVALID_ARG);
    EXPECT_NE(__assert_qorm_line, 0u) << "a caller's fault: asserted";
    EXPECT_EQ(adb_count(qorm_sdb_sharedb), 2u);
    for (const Walk &w : kWalks) {
        SCOPED_TRACE(w.name);
        g_walk = WalkLog{};
        EXPECT_EQ(w.run(qorm_sdb_sharedb, note_cb, 0), 0u);
        // Both walks must go on to the second record; an early end would leave one URI in the log.
        EXPECT_EQ(g_walk.uris, (std::vector<std::string>{kUris[0], kUris[2]}));
    }
}

TEST(SharedbRegistry, NullTable) {
    qorm_sdb_info_t record{};
    record.sdb_uri = const_cast<char *>(kUris[0].c_str());
    qorm_sdb_info_t *out = nullptr;
    EXPECT_EQ(qorm_sdb_sharedb_insert(nullptr, record.sdb_uri, &record), QORM_SYSERR_FAILURE);
    // A missing table answers 0 with no record, while a miss in an existing table is non-zero. A
    // caller therefore has to look at the record, not just at the result.
    EXPECT_EQ(qorm_sdb_sharedb_find(nullptr, record.sdb_uri, &out), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(qorm_sdb_sharedb_remove(nullptr, record.sdb_uri, &out), 0u);
    EXPECT_EQ(out, nullptr);
}

// ---- iteration ----

TEST(SharedbIteration, EmptyRegistryAndEnd) {
    // Key and record both start non-null, so the nulls below show that the iterator clears them
    // when the table is empty.
    const char *key = kUris[0].c_str();
    qorm_sdb_info_t dummy{};
    qorm_sdb_info_t *record = &dummy;
    EXPECT_EQ(qorm_sdb_sharedb_fwd_itr_get_first(qorm_sdb_sharedb, &key, &record), 53u);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(record, nullptr);

    Filed filed(qorm_sdb_sharedb);
    qorm_sdb_info_t *only = filed.file(kUris[0]);
    ASSERT_EQ(qorm_sdb_sharedb_fwd_itr_get_first(qorm_sdb_sharedb, &key, &record), 0u);
    EXPECT_EQ(record, only);
    // Compares pointers: the key handed out is the record's own URI text, not a copy.
    EXPECT_EQ(key, only->sdb_uri);
    const char *next_key = nullptr;
    qorm_sdb_info_t *next = &dummy;
    // Stepping past the last entry gives a non-zero result and clears both outputs, just as
    // starting on an empty table does.
    EXPECT_NE(qorm_sdb_sharedb_fwd_itr_get_next(qorm_sdb_sharedb, key, &next_key, &next), 0u);
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(next_key, nullptr);
}

// Every key hashes alike, so the forward order is the URI order alone.
TEST(SharedbIteration, WalkOrderIsUriOrder) {
    // Chosen so that byte order differs from a numeric or caseless one: "Volatile" comes before
    // "persistent" because capitals sort first, shm/10 comes before shm/2, and table_10 falls
    // between table_1 and table_9.
    const std::vector<std::string> uris = {
        "volatile:/dev/shm/3/sdb_route_table_9", "volatile:/dev/shm/3/sdb_route_table_10",
        "Volatile:/dev/shm/1/sdb_a",             "volatile:/dev/shm/3/sdb_route_table_1",
        "volatile:/dev/shm/3/sdb_route_table_",  "persistent:/sdb/z",
        "volatile:/dev/shm/10/sdb_a",            "volatile:/dev/shm/2/sdb_a",
    };
    Filed filed(qorm_sdb_sharedb);
    filed.file_all(uris);
    for (const std::string &uri : uris) EXPECT_EQ(qorm_sdb_sharedb_hash_fn(&uri), 0u) << uri;

    std::vector<std::string> expected = uris;
    // The expected order is strcmp's, computed apart from the table's own comparison.
    std::sort(expected.begin(), expected.end(),
              [](const std::string &a, const std::string &b) { return strcmp(a.c_str(), b.c_str()) < 0; });

    for (const Walk &walk : kWalks) {
        g_walk = {};
        EXPECT_EQ(walk.run(qorm_sdb_sharedb, note_cb, 7), 0u) << walk.name;
        EXPECT_EQ(g_walk.uris, expected) << walk.name;
        // The caller's word must reach the callback unchanged on each visit.
        EXPECT_EQ(g_walk.args, std::vector<uint32_t>(uris.size(), 7u)) << walk.name;
    }

    // The iterator by hand gives the same order, keys being the records' URIs.
    std::vector<std::string> by_hand;
    const char *key = nullptr;
    qorm_sdb_info_t *record = nullptr;
    // The key is passed by value as the starting point and by address as the output, so one
    // variable serves for both. The loop also stops on a null record.
    for (uint32_t rc = qorm_sdb_sharedb_fwd_itr_get_first(qorm_sdb_sharedb, &key, &record); rc == 0 && record;
         rc = qorm_sdb_sharedb_fwd_itr_get_next(qorm_sdb_sharedb, key, &key, &record)) {
        EXPECT_EQ(key, record->sdb_uri);
        by_hand.emplace_back(key);
    }
    EXPECT_EQ(by_hand, expected);
}

// ---- walks ----

TEST(SharedbWalk, EmptyOrMissingRegistryNeverCallsBack) {
    for (const Walk &walk : kWalks) {
        g_walk = {};
        // An empty table is success for a walk: the 53 that the iterator gives for it is not
        // passed on.
        EXPECT_EQ(walk.run(qorm_sdb_sharedb, note_cb, 0), 0u) << walk.name;
        EXPECT_EQ(walk.run(nullptr, note_cb, 0), 0u) << walk.name;
        EXPECT_TRUE(g_walk.uris.empty()) << walk.name;
    }
}

TEST(SharedbWalk, FirstEntryFailureIsTheResult) {
    Filed filed(qorm_sdb_sharedb);
    filed.file_all(kUris);
    for (const Walk &walk : kWalks) {
        g_walk = {};
        // Unlike the 53 for an empty table, another failure on the first entry comes back as the
        // walk's own result. It is scripted anew in each round.
        pf_script("adb_fwd_itr_get_first", 1, 1, 12);
        EXPECT_EQ(walk.run(qorm_sdb_sharedb, note_cb, 0), 12u) << walk.name;
        EXPECT_TRUE(g_walk.uris.empty()) << walk.name;
    }
}

uint32_t count_cb(qorm_sdb_info_t *, uintptr_t) {
    // The field serves as a counter here, so whoever starts this walk sets it to 0 first.
    ++g_walk.answer;
    return 0;
}

// Removes and frees the record, then counts what is left with a walk of
// its own, as a cleanup that reports progress would.
uint32_t remove_and_free_cb(qorm_sdb_info_t *record, uintptr_t total) {
    // The URI is copied before anything is freed, and it is also counted in the sum at the end.
    g_walk.uris.emplace_back(record->sdb_uri);
    qorm_sdb_info_t *removed = nullptr;
    // The removal has to come before the frees, because the table looks the entry up by this very
    // text.
    qorm_sdb_sharedb_remove(g_walk.table, record->sdb_uri, &removed);
    EXPECT_EQ(removed, record);
    // The text comes from strdup and the record from new, so each is released its own way. After
    // this the outer walk may touch neither of them.
    free(record->sdb_uri);
    delete record;
    g_walk.answer = 0;
    EXPECT_EQ(qorm_sdb_walk_sharedb_free_db_key(g_walk.table, count_cb, 0, 0), 0u);
    // With 40 records, the first visit must find 39 left and the last one 0. The inner walk runs
    // while the outer one is still under way, so neither may disturb the other's place.
    EXPECT_EQ(g_walk.answer, total - g_walk.uris.size());
    return 0;
}

TEST(SharedbWalk, DeleteWalkMayRemoveAndFreeEachRecord) {
    std::vector<std::string> uris;
    for (int i = 0; i < 40; ++i) uris.push_back("volatile:/dev/shm/3/sdb_route_table_" + std::to_string(i));
    for (const std::string &uri : uris) {
        // Nothing in the test keeps these records; the callback frees each one during the walk.
        auto *record = new qorm_sdb_info_t{};
        record->sdb_uri = strdup(uri.c_str());
        ASSERT_EQ(qorm_sdb_sharedb_insert(qorm_sdb_sharedb, record->sdb_uri, record), 0u);
    }
    g_walk = {};
    // Set after the reset, which would otherwise clear it to null.
    g_walk.table = qorm_sdb_sharedb;

    const auto total = static_cast<uint32_t>(uris.size());
    EXPECT_EQ(qorm_sdb_walk_sharedb_delete(qorm_sdb_sharedb, remove_and_free_cb, total), 0u);

    EXPECT_EQ(g_walk.uris.size(), uris.size());
    // Together with the size check this shows that each record was visited once: 40 visits and 40
    // distinct URIs.
    EXPECT_EQ(std::set<std::string>(g_walk.uris.begin(), g_walk.uris.end()),
              std::set<std::string>(uris.begin(), uris.end()));
    const char *key = nullptr;
    qorm_sdb_info_t *record = nullptr;
    // 53 is the iterator's answer for an empty table, so the walk left no entry behind.
    EXPECT_EQ(qorm_sdb_sharedb_fwd_itr_get_first(qorm_sdb_sharedb, &key, &record), 53u);
    EXPECT_EQ(adb_count(qorm_sdb_sharedb), 0u);
}

TEST(SharedbWalk, FailingCallbackIsLoggedPerRecordAndNeverReturned) {
    struct Case {
        // Refers to an element of kWalks, which lives for the whole program.
        const Walk &walk;
        const char *prefix;
        // The event text expected for one record, after the "name(line): " prefix.
        std::string (*text)(const std::string &uri);
    };
    const Case cases[] = {
        {kWalks[0], "qorm_sdb_walk_sharedb_delete(",
         [](const std::string &) { return std::string("delete callback error[ 5]"); }},
        {kWalks[1], "qorm_sdb_walk_sharedb_free_db_key(",
         [](const std::string &uri) { return "error[ 5] sharedb[" + uri + "]"; }},
    };
    Filed filed(qorm_sdb_sharedb);
    filed.file_all(kUris);
    // The walks visit in URI order, so the events are expected in this order and not in filing
    // order.
    std::vector<std::string> sorted = kUris;
    std::sort(sorted.begin(), sorted.end());

    for (const Case &c : cases) {
        g_walk = {};
        // note_cb returns this value. It is set after the reset, which puts the answer back to 0.
        g_walk.answer = 5;
        qt::capture_debug();
        // The callback's 5 appears in the log alone; the walk still answers 0 and goes on to the
        // next record.
        EXPECT_EQ(c.walk.run(qorm_sdb_sharedb, note_cb, 0), 0u) << c.walk.name;
        EXPECT_EQ(g_walk.uris, sorted) << c.walk.name;

        const auto events = qt::hist_events();
        ASSERT_EQ(events.size(), kUris.size()) << c.walk.name;
        for (size_t i = 0; i < events.size(); ++i) {
            const std::string &text = events[i].text;
            EXPECT_EQ(events[i].code, kErrorCode);
            // The function name is checked at the start and the message at the end; the number
            // between the parentheses is left open so that it may change.
            EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
            const std::string tail = "): " + c.text(sorted[i]);
            // Guards the substr below, whose start would wrap around if the text were shorter than
            // the tail.
            ASSERT_GE(text.size(), tail.size()) << text;
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
        }
    }
    // The records are all still filed.
    EXPECT_EQ(adb_count(qorm_sdb_sharedb), kUris.size());
}

// A non-zero free-key flag frees each visited key while its entry stays
// filed, so the table is dropped afterwards, never used again.
TEST(SharedbWalk, FreeKeyFlagFreesEachVisitedKey) {
    // Uses a table of its own, because the walk leaves it with keys that point at freed memory.
    adb_table_t *table = qorm_sdb_sharedb_new();
    ASSERT_NE(table, nullptr);
    std::vector<std::unique_ptr<qorm_sdb_info_t>> records;
    std::vector<std::string> addresses;
    for (int i = 0; i < 5; ++i) {
        const std::string uri = "volatile:/dev/shm/3/sdb_route_table_" + std::to_string(i);
        auto record = std::make_unique<qorm_sdb_info_t>();
        // The walk frees the keys through the tracked allocator, so they must be allocated there
        // and not by strdup or a string.
        record->sdb_uri = static_cast<char *>(mtrack_alloc(QORM_HIST_UUID, QORM_SDB_MEM_char_uri_t,
                                                           static_cast<uint32_t>(uri.size() + 1)));
        ASSERT_NE(record->sdb_uri, nullptr);
        memcpy(record->sdb_uri, uri.c_str(), uri.size() + 1);
        ASSERT_EQ(qorm_sdb_sharedb_insert(table, record->sdb_uri, record.get()), 0u);
        // Noted now, because the pointer is no longer valid after the walk.
        addresses.push_back(pointer_text(record->sdb_uri));
        records.push_back(std::move(record));
    }
    g_walk = {};
    qt::capture_debug();

    // The callback reads each key: it is freed only after its visit.
    EXPECT_EQ(qorm_sdb_walk_sharedb_free_db_key(table, note_cb, 0, 1), 0u);
    EXPECT_EQ(g_walk.uris.size(), records.size());

    const auto freed = qt::dbg_matching(
        QORM_DBG_DEBUG, "Free ptr in qorm_sdb_walk_sharedb_free_db_key@utils/fsmutils/qorm_sdb_adb[");
    ASSERT_EQ(freed.size(), records.size());
    // The single digits 0 to 4 make URI order the same as filing order, so the i-th free must be
    // the i-th address.
    for (size_t i = 0; i < freed.size(); ++i)
        EXPECT_NE(freed[i].find("] for addr " + addresses[i] + "\n"), std::string::npos) << freed[i];
    // Destroying the table is the one step left for it; a lookup would compare against freed keys.
    adb_destroy(table);
}

// ---- table callbacks and printers ----

TEST(SharedbCallbacks, EqualityAndOrderingCompareUriTextNullSafely) {
    // Covers null, differing case and one text given twice. The loops run each pair both ways,
    // including each entry against itself.
    const char *uris[] = {nullptr, "a", "b", "volatile:/x", "Volatile:/x", "volatile:/x"};
    const size_t n = sizeof uris / sizeof uris[0];
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            const char *a = uris[i];
            const char *b = uris[j];
            const int comp = qorm_sdb_sharedb_comp_fn(&a, &b);
            const int equal = qorm_sdb_sharedb_equal_fn(&a, &b);
            EXPECT_EQ(equal, comp == 0 ? 1 : 0) << i << "," << j;
            const int back = qorm_sdb_sharedb_comp_fn(&b, &a);
            // Swapping the arguments must swap the sign. For an entry against itself this leaves 0
            // as the one possible result, so two null URIs have to count as equal.
            EXPECT_EQ(comp < 0, back > 0) << i << "," << j;
            if (a != nullptr && b != nullptr) {
                // Only the signs are compared, as strcmp promises no particular size for its
                // result.
                const int want = strcmp(a, b);
                EXPECT_EQ(comp < 0, want < 0) << a << " " << b;
                EXPECT_EQ(comp > 0, want > 0) << a << " " << b;
            } else if ((a == nullptr) != (b == nullptr)) {
                EXPECT_EQ(equal, 0) << i << "," << j;
            }
        }
    }
    // Here the pointer to the key is itself null, one level above the null URIs in the loops.
    const char *x = "x";
    EXPECT_EQ(qorm_sdb_sharedb_equal_fn(nullptr, &x), 0);
    EXPECT_NE(qorm_sdb_sharedb_comp_fn(&x, nullptr), 0);
}

TEST(SharedbCallbacks, KeyValidityAndHash) {
    const char *uri = kUris[0].c_str();
    // The key's value is the address of a char pointer, so its size is that of a pointer and not
    // of the text.
    const adb_key_desc_t good{QORM_SHAREDB_KEY_TYPE, sizeof(const char *), &uri};
    const adb_key_desc_t no_value{QORM_SHAREDB_KEY_TYPE, sizeof(const char *), nullptr};
    EXPECT_EQ(qorm_sdb_sharedb_key_is_valid_fn(&good), 1);
    EXPECT_EQ(qorm_sdb_sharedb_key_is_valid_fn(&no_value), 0);
    EXPECT_EQ(qorm_sdb_sharedb_key_is_valid_fn(nullptr), 0);
    // The hash is 0 for each of these, so the records share one bucket and the compare callback
    // alone decides their order.
    for (const char *key : {"", "a", "volatile:/dev/shm/3/sdb_route_table_17"})
        EXPECT_EQ(qorm_sdb_sharedb_hash_fn(&key), 0u) << key;
}

// A key chain of the given parts; nodes live as long as the chain.
struct Chain {
    std::vector<adb_key_part_t> nodes;
    // The nodes get their full size before they are linked, because each link points into this
    // vector. A copied Chain would still link to the original's nodes.
    explicit Chain(const std::vector<const void *> &parts) : nodes(parts.size()) {
        for (size_t i = 0; i < parts.size(); ++i)
            nodes[i] = {i + 1 < parts.size() ? &nodes[i + 1] : nullptr, parts[i]};
    }
    // A chain without parts is a null head, which the printer has to accept.
    const adb_key_part_t *head() const { return nodes.empty() ? nullptr : &nodes[0]; }
};

// Print a chain and give the text back, checking the outputs on the way:
// the text is a logged 513-byte block of the key-text memory type.
std::string print_key(const adb_key_part_t *chain) {
    const char *delim_out = nullptr;
    uint32_t w1 = 7, w2 = 7;
    // Starts before the call so that the printer's own allocation is in the log.
    qt::capture_debug();
    char *text = qorm_sdb_sharedb_print_key_fn(chain, 0, &delim_out, &w1, &w2);
    EXPECT_EQ(delim_out, sharedb_delim);
    EXPECT_EQ(w1, 0u);
    EXPECT_EQ(w2, 1u);
    // Avoids building a string from a null pointer; the recorded failure already marks the test as
    // failed.
    if (text == nullptr) {
        ADD_FAILURE() << "no key text";
        return {};
    }
    const auto allocs =
        qt::dbg_matching(QORM_DBG_DEBUG, "Malloc in qorm_sdb_sharedb_print_key_fn@utils/fsmutils/qorm_sdb_adb[");
    EXPECT_EQ(allocs.size(), 1u);
    for (const std::string &line : allocs)
        EXPECT_NE(line.find("]-ty[8]" + pointer_text(text) + "[513]\n"), std::string::npos) << line;
    std::string out(text);
    // The text belongs to the caller, who copies it and gives it back to the tracked allocator.
    mtrack_free(text);
    return out;
}

TEST(SharedbPrinters, KeyTextJoinsPartsAndStopsAt512) {
    const std::string part = "volatile:/dev/shm/3/sdb_route_table";
    // 511 characters and one delimiter reach the limit of 512 exactly, so the "b" after them is
    // dropped while the delimiter stays.
    const std::string fill(511, 'a');
    std::vector<const void *> many;
    std::string joined;
    for (int i = 0; i < 40; ++i) {
        many.push_back(part.c_str());
        // 40 parts of 35 characters with 39 delimiters make 1439 characters. The cut at 512 falls
        // after 14 parts with their delimiters (504) and the next 8 characters, "volatile".
        joined += (i ? "|" : "") + part;
    }
    struct Case {
        const char *name;
        std::vector<const void *> parts;
        std::string expected;
    };
    // Empty parts still get their delimiters: "", "x", "" prints as "|x|", so the number of parts
    // can be read from the text.
    const Case cases[] = {
        {"none", {}, ""},
        {"one", {part.c_str()}, part},
        {"three", {"a", "bc", "d"}, "a|bc|d"},
        {"empty parts", {"", "x", ""}, "|x|"},
        {"long", many, joined.substr(0, 512)},
        {"last character is a delimiter", {fill.c_str(), "b"}, fill + "|"},
    };
    for (const Case &c : cases) {
        // A named object, so the nodes stay alive while the printer follows the links.
        Chain chain(c.parts);
        EXPECT_EQ(print_key(chain.head()), c.expected) << c.name;
    }
}

TEST(SharedbPrinters, HeadingAndStrings) {
    // Preset so that the 0 below is known to be written by the heading function.
    uint32_t word = 7;
    EXPECT_STREQ(qorm_sdb_sharedb_print_type_heading_fn(1, 2, &word), "Shared Database");
    EXPECT_EQ(word, 0u);
    EXPECT_STREQ(sharedb_heading, "Shared Database");
    EXPECT_STREQ(sharedb_delim, "|");
}

// The table shows each record under its URI through the printers.
TEST(SharedbPrinters, TableDisplayUsesThePrinters) {
    Filed filed(qorm_sdb_sharedb);
    filed.file_all(kUris);
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(adb_print(qorm_sdb_sharedb, out), 0u);
    // The buffer and its size are final only after the close, and the buffer remains the caller's
    // to free.
    fclose(out);
    const std::string text(buffer, size);
    free(buffer);
    EXPECT_NE(text.find("Shared Database"), std::string::npos) << text;
    // The URI is expected twice, once as the printed key and once from the record, which shows
    // that both printers ran.
    for (const std::string &uri : kUris) EXPECT_NE(text.find(uri + " | " + uri), std::string::npos) << text;
}

}  // namespace
