// SPDX-License-Identifier: Apache-2.0
// How messages reach the debug channel, the debug printer and the event
// history, and the event-history record printer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "support/testkit_helpers.h"

namespace {

// Fails for each record, which makes a walk log one error per record without stopping.
uint32_t fail_walk_cb(qorm_sdb_info_t *, uintptr_t) { return 0x5; }

// A record under a very long URI: its walk error carries the whole URI.
struct LongUriRecord {
    // The record points into this string's buffer and the registry holds the record's address, so
    // a fixture must not be copied or moved.
    std::string uri;
    qorm_sdb_info_t record{};
    explicit LongUriRecord(size_t length) : uri(length, 'u') {
        record.sdb_uri = uri.data();
        EXPECT_EQ(qorm_sdb_sharedb_insert(qorm_sdb_sharedb, record.sdb_uri, &record), 0u);
    }
    // The registry is shared by the whole process and would keep pointing at a dead record without
    // this removal.
    ~LongUriRecord() {
        qorm_sdb_info_t *removed = nullptr;
        qorm_sdb_sharedb_remove(qorm_sdb_sharedb, record.sdb_uri, &removed);
    }
};

// The call serves only to produce one debug line; its answer does not matter. The printer stays
// silent here because just the channel is being captured.
TEST(DebugChannel, RecordCarriesLevelAndTerminatedText) {
    qt::capture_debug();
    qorm_is_shared_intf_vdc(4);
    const auto records = qt::dbg_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].channel, 0x730000u);
    EXPECT_EQ(records[0].level, 101u);
    EXPECT_EQ(records[0].text.rfind("qorm_is_shared_intf_vdc(", 0), 0u);
    EXPECT_NE(records[0].text.find("): srv_type: 2 vdc_id: 4\n"), std::string::npos);
    // The length covers four bytes besides the text and its terminator.
    EXPECT_EQ(records[0].length, 4 + records[0].text.size() + 1);
    EXPECT_TRUE(qt::buginf_texts().empty());
}

// The channel and the printer are switched on separately, so each step enables one and checks that
// the other gains nothing.
TEST(DebugChannel, EachFacilityIsAskedForItsLevel) {
    pf_records_clear();
    qorm_is_shared_intf_vdc(4);  // both facilities off
    EXPECT_EQ(pf_dbg_count(), 0u);
    EXPECT_EQ(pf_buginf_count(), 0u);

    pf_dbg_printer_enable(101, 1);  // printer only
    qorm_is_shared_intf_vdc(4);
    EXPECT_EQ(pf_dbg_count(), 0u);
    ASSERT_EQ(pf_buginf_count(), 1u);
    EXPECT_NE(std::string(pf_buginf_at(0)).find("srv_type: 2 vdc_id: 4\n"), std::string::npos);

    // Debug lines go out at level 101, so enabling level 100 on the channel leaves its count at 0.
    pf_dbg_channel_enable(100, 1);  // the error level does not let debug through
    qorm_is_shared_intf_vdc(4);
    EXPECT_EQ(pf_dbg_count(), 0u);
}

// The first insert logs nothing. The second files the same URI again, is refused, and gives the
// single event checked below.
TEST(EventHistory, ErrorIsRecordedThenEchoedAtErrorLevel) {
    qt::capture_debug();
    qorm_sdb_info_t record{};
    record.sdb_uri = const_cast<char *>("volatile:/dev/shm/x");
    ASSERT_EQ(qorm_sdb_sharedb_insert(qorm_sdb_sharedb, record.sdb_uri, &record), 0u);
    ASSERT_NE(qorm_sdb_sharedb_insert(qorm_sdb_sharedb, record.sdb_uri, &record), 0u);

    const auto events = qt::hist_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 0x1940001u);
    EXPECT_EQ(events[0].uuid, 404u);
    EXPECT_EQ(events[0].inst, 1u);
    EXPECT_EQ(events[0].text.rfind("qorm_sdb_sharedb_insert(", 0), 0u);
    // The result is printed in hexadecimal, so this is 0x11, or 17.
    EXPECT_NE(events[0].text.find("): error[11]["), std::string::npos);
    const auto records = qt::dbg_records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, 100u);
    EXPECT_EQ(records.back().text, events[0].text + "\n");
    // The record lives on this test's stack and must leave the registry before the test ends.
    qorm_sdb_info_t *removed = nullptr;
    qorm_sdb_sharedb_remove(qorm_sdb_sharedb, record.sdb_uri, &removed);
}

// A URI of 2000 characters is longer than both the history text and the debug echo, so one failing
// walk shows both cuts.
TEST(EventHistory, LongTextsAreCutToTheirBuffers) {
    LongUriRecord fixture(2000);
    qt::capture_debug();
    // The last argument is 0 because the key belongs to the fixture's string and the walk must not
    // free it.
    qorm_sdb_walk_sharedb_free_db_key(qorm_sdb_sharedb, fail_walk_cb, 0, 0);

    const auto events = qt::hist_events();
    ASSERT_EQ(events.size(), 1u);
    // The platform gets 1023 characters and the terminator ...
    EXPECT_EQ(events[0].length, 1024u);
    EXPECT_EQ(strlen(qorm_err_buf), 1023u);
    // ... while the printed size stays what the full text measured.
    const std::string head = std::string(qorm_err_buf).substr(0, std::string(qorm_err_buf).find("sharedb[") + 8);
    // The head ends with the 8 characters of "sharedb["; the 2000 of the URI and the closing
    // bracket complete the uncut length.
    EXPECT_EQ(qorm_err_buf_prtsz, head.size() + 2000 + 1);

    // The debug echo keeps 511 characters.
    const auto records = qt::dbg_records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, 100u);
    EXPECT_EQ(records.back().text.size(), 511u);
    EXPECT_EQ(records.back().length, 4u + 511u + 1u);
}

// Numbers above 2 share one name, up to the largest 32-bit value, so an unknown number still gets
// a printable text.
TEST(EventPrinter, EventNames) {
    struct Case {
        uint32_t id;
        const char *name;
    };
    const Case cases[] = {{0, "QORM-UNKNOWN"}, {1, "QORM-ERROR"}, {2, "QORM-INFO"}, {3, "QORM-INVALID"},
                          {7, "QORM-INVALID"}, {0xFFFFFFFFu, "QORM-INVALID"}};
    for (const Case &c : cases) EXPECT_STREQ(qorm_event2str(c.id), c.name) << c.id;
}

// A null buffer is reported before any header is printed. Unknown kinds still get their header but
// not their text, which is why the two known and two unknown ids add up to four header calls.
TEST(EventPrinter, PrintsHeaderAndTextOnlyForKnownKinds) {
    EXPECT_EQ(qt::capture_stdout([] { qorm_hist_print_event(nullptr, 1, 1, 2, 3, 4); }), "NULL buffer pointer\n");
    EXPECT_EQ(pf_calls("sdwrap_hist_print_event_header"), 0u);

    for (uint16_t id : {1, 2}) {
        const std::string out = qt::capture_stdout([id] { qorm_hist_print_event("hello", 1, id, 2, 3, 4); });
        EXPECT_NE(out.find(qorm_event2str(id)), std::string::npos);
        // Ten characters are the four spaces of indent, "hello" and the newline.
        EXPECT_EQ(out.substr(out.size() - 10), "    hello\n") << id;
    }
    for (uint16_t id : {0, 3}) {
        const std::string out = qt::capture_stdout([id] { qorm_hist_print_event("hello", 1, id, 2, 3, 4); });
        EXPECT_EQ(out.find("hello"), std::string::npos) << id;
    }
    EXPECT_EQ(pf_calls("sdwrap_hist_print_event_header"), 4u);
}

}  // namespace
