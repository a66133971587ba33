// SPDX-License-Identifier: Apache-2.0
// The message-handler registry: records filed by MTS opcode, and the
// callbacks and printers its table is given.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/adb.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "support/testkit_helpers.h"

namespace {

// Exercises a table that maps 32-bit opcodes to handler records, both through the shared
// qorm_msg_info_db and through tables made for one test. The tables hand back the same record
// pointers they were given, and the records belong to Registration objects on the test's stack. A
// test that files in the shared table therefore takes its entries out before it ends, so that no
// entry outlives its record. The later tests call the table's hash, compare, validity and print
// callbacks directly, then check that the table really uses them for its order and its display.
constexpr uint32_t kErrorCode = QORM_EVENT_CODE(QORM_ERROR_EVENT);

// The two handlers return different values, so calling a found handler shows which one was filed.
uint32_t update_handler(uint32_t, mts_msg_t *) { return 1; }
uint32_t share_handler(uint32_t, mts_msg_t *) { return 4; }

// A record as the registering code fills it, released at the end.
struct Registration {
    // Allocated by the library, so it has to go back through qorm_sdb_mts_msg_info_destroy and not
    // through delete.
    qorm_sdb_mts_msg_info_t *record = qorm_sdb_mts_msg_info_new();
    Registration(uint32_t type, uint32_t opcode, qorm_msg_handler_fn handler) {
        EXPECT_NE(record, nullptr);
        // A constructor cannot use a fatal assertion, so a failed allocation is recorded above and
        // the fields are left alone.
        if (record == nullptr) return;
        record->msg_type = type;
        record->mts_opc = opcode;
        record->handler = handler;
    }
    // A copy would hold the same pointer, and the record would be destroyed twice.
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;
    // This does not remove the record from any table; the test has to do that first. A null record
    // is accepted.
    ~Registration() { qorm_sdb_mts_msg_info_destroy(record); }
};

TEST(MsgRegistry, FindsFiledOpcodesAndRemoves) {
    Registration update(QORM_MSG_TYPE_UPDATE, 0x1234, update_handler);
    Registration share(QORM_MSG_TYPE_SHARE_UNSHARE, MTS_OPC_VDC_SHARE_UNSHARE, share_handler);
    // The top bit is set, so as a signed number this opcode is negative. It must still be filed
    // and found like the others.
    Registration high(QORM_MSG_TYPE_UPDATE, 0x80000001u, update_handler);
    const Registration *all[] = {&update, &share, &high};
    for (const Registration *r : all)
        ASSERT_EQ(qorm_sdb_mts_msg_db_insert(qorm_msg_info_db, r->record->mts_opc, r->record), 0u);

    for (const Registration *r : all) {
        qorm_sdb_mts_msg_info_t *found = nullptr;
        EXPECT_EQ(qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, r->record->mts_opc, &found), 0u);
        // Pointer equality: the table gives back the caller's record, not a copy of it.
        ASSERT_EQ(found, r->record);
    }
    qorm_sdb_mts_msg_info_t *found = nullptr;
    qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, MTS_OPC_VDC_SHARE_UNSHARE, &found);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->msg_type, QORM_MSG_TYPE_SHARE_UNSHARE);
    // Calling the handler and getting 4 shows that the function pointer belongs to the share
    // record.
    EXPECT_EQ(found->handler(0, nullptr), 4u);

    qorm_sdb_mts_msg_info_t *removed = nullptr;
    EXPECT_EQ(qorm_sdb_mts_msg_db_remove(qorm_msg_info_db, 0x1234, &removed), 0u);
    EXPECT_EQ(removed, update.record);
    // Set to a live record first, so that the null below proves the lookup cleared it. Its result
    // is 0 whether or not the opcode is filed.
    found = share.record;
    EXPECT_EQ(qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, 0x1234, &found), 0u);
    EXPECT_EQ(found, nullptr);

    // Removing again finds nothing to give back.
    removed = share.record;
    EXPECT_EQ(qorm_sdb_mts_msg_db_remove(qorm_msg_info_db, 0x1234, &removed), 0u);
    EXPECT_EQ(removed, nullptr);
    // Empties the shared table of the remaining two before their Registrations are destroyed.
    for (const Registration *r : {&share, &high}) {
        qorm_sdb_mts_msg_db_remove(qorm_msg_info_db, r->record->mts_opc, &removed);
        EXPECT_EQ(removed, r->record);
    }
}

TEST(MsgRegistry, UnfiledOpcodeGivesZeroAndNoRecord) {
    Registration update(QORM_MSG_TYPE_UPDATE, 100, update_handler);
    ASSERT_EQ(qorm_sdb_mts_msg_db_insert(qorm_msg_info_db, 100, update.record), 0u);
    // 100 + 0x10000 has the same low 16 bits as 100, so both hash to 52604 (100 * 40503 = 4050300,
    // less 61 * 65536). Only the comparison of the full opcode keeps them apart. Opcode 0 cannot
    // be filed, yet looking it up is no error.
    for (uint32_t opcode : {99u, 101u, 0u, 0xFFFFFFFFu, 100u + 0x10000u}) {
        qorm_sdb_mts_msg_info_t *found = update.record;
        EXPECT_EQ(qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, opcode, &found), 0u) << opcode;
        EXPECT_EQ(found, nullptr) << opcode;
    }
    qorm_sdb_mts_msg_info_t *removed = nullptr;
    qorm_sdb_mts_msg_db_remove(qorm_msg_info_db, 100, &removed);
}

TEST(MsgRegistry, RefusedInsertsAreLogged) {
    struct Case {
        const char *name;
        uint32_t opcode;
        const char *error;
    };
    const Case cases[] = {
        {"opcode 0 is no key", 0u, "): error[16]["},
        {"duplicate opcode", 42u, "): error[11]["},
    };
    // Files opcode 42 so that the second case collides with it; the first case fails on its key
    // alone.
    Registration first(QORM_MSG_TYPE_UPDATE, 42, update_handler);
    ASSERT_EQ(qorm_sdb_mts_msg_db_insert(qorm_msg_info_db, 42, first.record), 0u);

    for (const Case &c : cases) {
        Registration other(QORM_MSG_TYPE_CREATE_DEL, c.opcode, update_handler);
        // Started after the record is made, so that the single event expected below is the
        // insert's.
        qt::capture_debug();
        EXPECT_NE(qorm_sdb_mts_msg_db_insert(qorm_msg_info_db, c.opcode, other.record), 0u) << c.name;
        const auto events = qt::hist_events();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].code, kErrorCode) << c.name;
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(events[0].text.rfind("qorm_sdb_mts_msg_db_insert(", 0), 0u) << events[0].text;
        EXPECT_NE(events[0].text.find(c.error), std::string::npos) << events[0].text;
    }
    // The first registration still answers for its opcode.
    qorm_sdb_mts_msg_info_t *found = nullptr;
    qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, 42, &found);
    EXPECT_EQ(found, first.record);
    // Takes 42 out of the shared table while its record is still alive.
    qorm_sdb_mts_msg_db_remove(qorm_msg_info_db, 42, &found);
}

// Without a table, only the insert reports failure. Find and remove answer 0 with no record, just
// as they do for an unfiled opcode, and none of the three logs an event.
TEST(MsgRegistry, NullTable) {
    Registration r(QORM_MSG_TYPE_UPDATE, 7, update_handler);
    // Cleared after the record is made, so the zero count at the end covers just the three calls.
    pf_records_clear();
    EXPECT_EQ(qorm_sdb_mts_msg_db_insert(nullptr, 7, r.record), QORM_SYSERR_FAILURE);
    qorm_sdb_mts_msg_info_t *out = nullptr;
    EXPECT_EQ(qorm_sdb_mts_msg_adb_find(nullptr, 7, &out), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(qorm_sdb_mts_msg_db_remove(nullptr, 7, &out), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pf_hist_count(), 0u);
}

// Tables made apart from the library's keep their own entries.
TEST(MsgRegistry, FreshTableIsIndependent) {
    adb_table_t *table = qorm_sdb_mts_msg_db_info_new();
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table, qorm_msg_info_db);
    Registration r(QORM_MSG_TYPE_TOKEN_QUERY, 555, update_handler);
    ASSERT_EQ(qorm_sdb_mts_msg_db_insert(table, 555, r.record), 0u);
    qorm_sdb_mts_msg_info_t *found = nullptr;
    qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, 555, &found);
    EXPECT_EQ(found, nullptr);
    qorm_sdb_mts_msg_adb_find(table, 555, &found);
    EXPECT_EQ(found, r.record);
    // The table goes first, while the record it refers to still exists; r then releases the
    // record.
    adb_destroy(table);
}

// Gives an address in the form the allocation log uses, so that log lines can be matched to one
// block.
std::string pointer_text(const void *p) {
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

// Records are logged typed blocks of the core module, zeroed.
TEST(MsgRecord, NewIsZeroedAndDestroyAcceptsNull) {
    // Has to come before the allocation, whose log line is checked below.
    qt::capture_debug();
    qorm_sdb_mts_msg_info_t *record = qorm_sdb_mts_msg_info_new();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->msg_type, 0u);
    EXPECT_EQ(record->mts_opc, 0u);
    EXPECT_EQ(record->handler, nullptr);
    // Kept as text because the record is gone by the time the free line is compared.
    const std::string address = pointer_text(record);
    const auto allocs =
        qt::dbg_matching(QORM_DBG_DEBUG, "Malloc in qorm_sdb_mts_msg_info_new@utils/fsmutils/qorm_sdb[");
    ASSERT_EQ(allocs.size(), 1u);
    // The line must carry memory type 9 and this record's address.
    EXPECT_NE(allocs[0].find("]-ty[9]" + address + "["), std::string::npos) << allocs[0];

    EXPECT_EQ(qorm_sdb_mts_msg_info_destroy(record), 0u);
    EXPECT_EQ(qorm_sdb_mts_msg_info_destroy(nullptr), 0u);
    const auto frees =
        qt::dbg_matching(QORM_DBG_DEBUG, "Free ptr in qorm_sdb_mts_msg_info_destroy@utils/fsmutils/qorm_sdb[");
    ASSERT_EQ(frees.size(), 1u);  // the null record frees nothing
    EXPECT_NE(frees[0].find("] for addr " + address + "\n"), std::string::npos) << frees[0];
}

// ---- table callbacks and printers ----

TEST(MsgCallbacks, HashSpreadsOpcodesOver16Bits) {
    struct Case {
        uint32_t opcode;
        uint32_t hash;
    };
    // The hash is the low 16 bits of opcode * 40503. For 2 the product is 81006, and 81006 - 65536
    // = 15470. For 0x10001 the extra 0x10000 * 40503 adds nothing to the low 16 bits, which leaves
    // the hash of 1.
    const Case cases[] = {
        {0, 0},
        {1, 40503},
        {2, 15470},
        {MTS_OPC_VDC_SHARE_UNSHARE, (20511u * 40503u) & 0xFFFFu},
        {0x10001u, 40503},           // only the low 16 bits of the opcode count
        {0xFFFFFFFFu, 65536 - 40503},  // the product wraps in 32 bits
    };
    for (const Case &c : cases) EXPECT_EQ(qorm_sdb_mts_msg_db_hash_fn(&c.opcode), c.hash) << c.opcode;
}

TEST(MsgCallbacks, OrderingIsSignedAndEqualityExact) {
    struct Case {
        uint32_t a;
        uint32_t b;
        int comp;
    };
    // Opcodes compare as signed 32-bit numbers, so 0x80000000 is -2147483648 and sorts below 1.
    // The pair 0x7FFFFFFF and 0x80000000 would catch a comparison done by subtraction: the
    // difference wraps to -1, while the right answer is 1.
    const Case cases[] = {
        {1, 1, 0},
        {1, 2, -1},
        {2, 1, 1},
        {0x80000000u, 1, -1},
        {1, 0x80000000u, 1},
        {0xFFFFFFFFu, 0, -1},
        {0x7FFFFFFFu, 0x80000000u, 1},
        {0x80000000u, 0x80000000u, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qorm_sdb_mts_msg_db_comp_fn(&c.a, &c.b), c.comp) << c.a << " " << c.b;
        // Equality has to agree with a comparison result of 0, or a key could sort into place and
        // still not be found.
        EXPECT_EQ(qorm_sdb_mts_msg_db_equal_fn(&c.a, &c.b), c.comp == 0 ? 1 : 0) << c.a << " " << c.b;
    }
}

// Signed ordering shows in the table's forward order too.
TEST(MsgCallbacks, ForwardOrderWithinABucketIsSigned) {
    adb_table_t *table = qorm_sdb_mts_msg_db_info_new();
    ASSERT_NE(table, nullptr);
    // 0x80000000 and 0x00010000 both hash to 0.
    const uint32_t opcodes[] = {0x00010000u, 0x80000000u};
    Registration a(QORM_MSG_TYPE_UPDATE, opcodes[0], update_handler);
    Registration b(QORM_MSG_TYPE_UPDATE, opcodes[1], update_handler);
    // The positive opcode is filed first, so neither filing order nor unsigned order can explain
    // the negative one coming out first.
    ASSERT_EQ(qorm_sdb_mts_msg_db_insert(table, opcodes[0], a.record), 0u);
    ASSERT_EQ(qorm_sdb_mts_msg_db_insert(table, opcodes[1], b.record), 0u);
    const void *key = nullptr;
    void *record = nullptr;
    ASSERT_EQ(adb_fwd_itr_get_first(table, QORM_MSG_DB_KEY_TYPE, &key, &record), 0u);
    EXPECT_EQ(record, b.record);
    adb_destroy(table);
}

TEST(MsgCallbacks, KeyWithOpcodeZeroIsInvalid) {
    // A key descriptor carries the address of the opcode. Zero is the one opcode value refused
    // here; a negative one passes. A null value or a null descriptor is answered with 0 and not
    // read.
    const uint32_t zero = 0, one = 1, high = 0x80000000u;
    const adb_key_desc_t zero_key{QORM_MSG_DB_KEY_TYPE, sizeof(uint32_t), &zero};
    const adb_key_desc_t one_key{QORM_MSG_DB_KEY_TYPE, sizeof(uint32_t), &one};
    const adb_key_desc_t high_key{QORM_MSG_DB_KEY_TYPE, sizeof(uint32_t), &high};
    const adb_key_desc_t no_value{QORM_MSG_DB_KEY_TYPE, sizeof(uint32_t), nullptr};
    EXPECT_EQ(qorm_sdb_mts_msg_db_key_is_valid_fn(&zero_key), 0);
    EXPECT_EQ(qorm_sdb_mts_msg_db_key_is_valid_fn(&one_key), 1);
    EXPECT_EQ(qorm_sdb_mts_msg_db_key_is_valid_fn(&high_key), 1);
    EXPECT_EQ(qorm_sdb_mts_msg_db_key_is_valid_fn(&no_value), 0);
    EXPECT_EQ(qorm_sdb_mts_msg_db_key_is_valid_fn(nullptr), 0);
}

std::string print_opcodes(const std::vector<uint32_t> &opcodes) {
    // Sized up front, because each node holds a pointer to the next one and a growing vector would
    // move them. An empty list is passed as a null chain.
    std::vector<adb_key_part_t> nodes(opcodes.size());
    for (size_t i = 0; i < opcodes.size(); ++i)
        nodes[i] = {i + 1 < opcodes.size() ? &nodes[i + 1] : nullptr, &opcodes[i]};
    const char *delim = nullptr;
    // Preset to 7 so that the 0 and 1 expected below show that the printer wrote them.
    uint32_t w1 = 7, w2 = 7;
    char *text = qorm_sdb_mts_msg_db_print_key_fn(nodes.empty() ? nullptr : &nodes[0], 0, &delim, &w1, &w2);
    // This compares pointers, not text: the printer must hand out the library's own delimiter
    // string.
    EXPECT_EQ(delim, resrc_delim);
    EXPECT_EQ(w1, 0u);
    EXPECT_EQ(w2, 1u);
    // A std::string cannot be built from a null pointer, so the failure is recorded and the
    // function leaves.
    if (text == nullptr) {
        ADD_FAILURE() << "no key text";
        return {};
    }
    std::string out(text);
    // The caller owns the key text and returns it to the tracked allocator once it is copied.
    mtrack_free(text);
    return out;
}

TEST(MsgPrinters, KeyTextListsOpcodesInDecimal) {
    std::vector<uint32_t> many(200, 0x80000000u);  // 11 characters each
    std::string joined;
    // 200 numbers of 11 characters and 199 delimiters make 2399 characters, far past the limit of
    // 512. The cut falls inside a number: 42 numbers with their delimiters take 504 characters,
    // and the last 8 are "-2147483".
    for (size_t i = 0; i < many.size(); ++i) joined += (i ? "|" : "") + std::string("-2147483648");
    struct Case {
        const char *name;
        std::vector<uint32_t> opcodes;
        std::string expected;
    };
    const Case cases[] = {
        {"none", {}, ""},
        {"one", {20511}, "20511"},
        {"several", {1, 10263, 0x80000000u}, "1|10263|-2147483648"},
        {"long", many, joined.substr(0, 512)},
    };
    for (const Case &c : cases) EXPECT_EQ(print_opcodes(c.opcodes), c.expected) << c.name;
}

TEST(MsgPrinters, HeadingAndStrings) {
    uint32_t word = 7;
    EXPECT_STREQ(qorm_sdb_mts_msg_db_print_type_heading_fn(1, 2, &word), "MTS MSG");
    EXPECT_EQ(word, 0u);
    EXPECT_STREQ(mts_msg_info_heading, "MTS MSG");
    EXPECT_STREQ(resrc_delim, "|");
}

// The table shows each opcode with its transport name.
TEST(MsgPrinters, TableDisplayUsesThePrinters) {
    Registration share(QORM_MSG_TYPE_SHARE_UNSHARE, MTS_OPC_VDC_SHARE_UNSHARE, share_handler);
    ASSERT_EQ(qorm_sdb_mts_msg_db_insert(qorm_msg_info_db, MTS_OPC_VDC_SHARE_UNSHARE, share.record), 0u);
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(adb_print(qorm_msg_info_db, out), 0u);
    // open_memstream sets buffer and size reliably only after a flush or close, so the stream is
    // closed before they are read.
    fclose(out);
    const std::string text(buffer, size);
    // The stream's buffer comes from malloc and is the caller's to free.
    free(buffer);
    EXPECT_NE(text.find("MTS MSG"), std::string::npos) << text;
    const std::string line = std::string("20511 | ") + mts_opc_name_get(MTS_OPC_VDC_SHARE_UNSHARE);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    qorm_sdb_mts_msg_info_t *removed = nullptr;
    // The shared table must let go of the record before share is destroyed.
    qorm_sdb_mts_msg_db_remove(qorm_msg_info_db, MTS_OPC_VDC_SHARE_UNSHARE, &removed);
}

}  // namespace
