// SPDX-License-Identifier: Apache-2.0
// Debug channel, debug printer and event history: filters and what is kept.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/sdwrap.h"
#include "platform/testkit.h"

namespace {

constexpr uint32_t kChannel = 0x730000;

// A full reset is needed around each test because pf_records_clear drops the records but keeps the
// registrations.
class Sdwrap : public ::testing::Test {
protected:
    void SetUp() override { pf_reset(); }
    void TearDown() override { pf_reset(); }
};

// A buffer of exactly `size` bytes on the heap, so that reading past it
// shows under AddressSanitizer.
std::unique_ptr<char[]> exact(const void *bytes, size_t size) {
    std::unique_ptr<char[]> b(new char[size != 0 ? size : 1]);
    // The source may be longer than size. Only the first size bytes are copied, so the bytes past
    // a record's length do not exist in the buffer.
    memcpy(b.get(), bytes, size);
    return b;
}

TEST_F(Sdwrap, FiltersAreOffUntilALevelIsEnabled) {
    // The two checks answer in opposite senses: the channel check returns 0 when the level is
    // enabled, the printer check returns non-zero.
    EXPECT_NE(sdwrap_hist_event_subtype_check(kChannel, 100), 0u);
    EXPECT_EQ(sdwrap_chk_int(100, 0, 0, 1), 0u);

    // Each filter gets a different level, 101 and 100, so the crossed checks below show that
    // enabling one does not open the other.
    pf_dbg_channel_enable(101, 1);
    pf_dbg_printer_enable(100, 1);
    EXPECT_EQ(sdwrap_hist_event_subtype_check(kChannel, 101), 0u);
    EXPECT_NE(sdwrap_hist_event_subtype_check(kChannel, 100), 0u);
    EXPECT_NE(sdwrap_chk_int(100, 0, 0, 1), 0u);
    EXPECT_EQ(sdwrap_chk_int(101, 0, 0, 1), 0u);

    pf_dbg_channel_enable(101, 0);
    pf_dbg_printer_enable(100, 0);
    EXPECT_NE(sdwrap_hist_event_subtype_check(kChannel, 101), 0u);
    EXPECT_EQ(sdwrap_chk_int(100, 0, 0, 1), 0u);
}

TEST_F(Sdwrap, DebugRecordIsReadWithinItsLength) {
    struct Case {
        const char *what;
        std::string bytes;  // level word included
        uint32_t length;
        uint32_t level;
        const char *text;
    };
    // The level word is a little-endian 32-bit 101 (0x65). The explicit count of 4 is needed
    // because the string would otherwise end at the first zero byte.
    const std::string level101("\x65\0\0\0", 4);
    const Case cases[] = {
        {"terminated text", level101 + std::string("hello\0", 6), 10, 101, "hello"},
        {"no terminator inside length", level101 + "abcdef", 7, 101, "abc"},
        {"early terminator", level101 + std::string("ab\0cd", 5), 9, 101, "ab"},
        {"level only", level101, 4, 101, ""},
        {"shorter than the level", std::string("\x65\0", 2), 2, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pf_records_clear();
        // The buffer is cut to c.length, not to the size of the bytes. With length 7 the level
        // takes 4 and leaves 3, so "abcdef" is kept as "abc". With length 2 there is no whole
        // level word, and the level reads 0.
        auto buf = exact(c.bytes.data(), c.length);
        EXPECT_EQ(sdwrap_hist_event(kChannel, c.length, buf.get()), 0u);
        ASSERT_EQ(pf_dbg_count(), 1u);
        const pf_dbg_record_t *r = pf_dbg_at(0);
        EXPECT_EQ(r->channel, kChannel);
        EXPECT_EQ(r->length, c.length);
        EXPECT_EQ(r->level, c.level);
        EXPECT_STREQ(r->text, c.text);
    }
    pf_records_clear();
    // A null record is still counted, with empty text, even though its length says 12.
    EXPECT_EQ(sdwrap_hist_event(kChannel, 12, nullptr), 0u);
    ASSERT_EQ(pf_dbg_count(), 1u);
    EXPECT_STREQ(pf_dbg_at(0)->text, "");
    EXPECT_EQ(pf_dbg_at(1), nullptr);
}

TEST_F(Sdwrap, BuginfKeepsTheFormattedText) {
    EXPECT_EQ(buginf(1, &sdwrap_dbg_modname, 0, "%s(%d): rc 0x%x\n", "fn", 12, 0x41270001u), 0u);
    // 2000 characters must come back uncut, which a short fixed formatting buffer would not
    // manage.
    const std::string longer(2000, 'z');
    buginf(1, &sdwrap_dbg_modname, 0, "%s", longer.c_str());
    ASSERT_EQ(pf_buginf_count(), 2u);
    EXPECT_STREQ(pf_buginf_at(0), "fn(12): rc 0x41270001\n");
    EXPECT_EQ(pf_buginf_at(1), longer);
    EXPECT_EQ(pf_buginf_at(2), nullptr);
    EXPECT_STREQ(sdwrap_dbg_modname.name, "qorm_platform");
}

TEST_F(Sdwrap, EventCopiesExactlyItsLength) {
    struct Case {
        std::string bytes;
        uint32_t length;
        std::string kept;
    };
    const Case cases[] = {
        {std::string("event\0", 6), 6, std::string("event\0", 6)},
        {"abcdef", 3, "abc"},  // no terminator inside: one is added for reading
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        pf_records_clear();
        auto buf = exact(c.bytes.data(), c.length);
        EXPECT_EQ(sdwrap_his_log_event_for_uuid_inst(404, 0x1940001, 1, 0, c.length, buf.get()), 0u);
        ASSERT_EQ(pf_hist_count(), 1u);
        const pf_hist_event_t *e = pf_hist_at(0);
        EXPECT_EQ(e->uuid, 404u);
        EXPECT_EQ(e->code, 0x1940001u);
        EXPECT_EQ(e->inst, 1u);
        EXPECT_EQ(e->length, c.length);
        // Building the string with an explicit length makes the comparison cover embedded zero
        // bytes, such as the sixth byte of "event".
        EXPECT_EQ(std::string(e->text, c.length), c.kept);
        // One terminator always sits just past the kept bytes: for "abcdef" with length 3 it is at
        // text[3].
        EXPECT_EQ(e->text[c.length], '\0');
    }
}

TEST_F(Sdwrap, RegistrationsAreRecordedAndOutliveRecordClearing) {
    EXPECT_FALSE(pf_hist_registered(404, 0));
    // Both registration calls feed the same lookup by uuid and instance. The trailing 2 here is
    // not an instance, as the check for instance 2 below stays false.
    EXPECT_EQ(sdwrap_hist_init_for_uuid_multiinst(404, 0, 2), 0u);
    EXPECT_EQ(sdwrap_hist_init_for_uuid_inst(404, 1, 0, 51200, 0, 0), 0u);
    EXPECT_TRUE(pf_hist_registered(404, 0));
    EXPECT_TRUE(pf_hist_registered(404, 1));
    EXPECT_FALSE(pf_hist_registered(404, 2));
    EXPECT_FALSE(pf_hist_registered(405, 1));
    pf_records_clear();
    EXPECT_TRUE(pf_hist_registered(404, 1));
}

// Each kind keeps its latest PF_MAX_RECORDS, and what a test holds stays
// valid while newer records arrive.
TEST_F(Sdwrap, OldestRecordsGoFirst) {
    // Puts the three record kinds behind the same add, count and text calls, so one loop can check
    // the same limit on each.
    struct Kind {
        const char *name;
        std::function<void(int)> add;
        std::function<size_t()> count;
        std::function<const char *(size_t)> text;
    };
    const Kind kinds[] = {
        {"debug records",
         [](int i) {
             std::string rec("\x65\0\0\0", 4);
             rec += std::to_string(i);
             // The extra byte sends the string's own terminator along with the digits.
             sdwrap_hist_event(kChannel, static_cast<uint32_t>(rec.size() + 1), rec.c_str());
         },
         pf_dbg_count, [](size_t i) { return pf_dbg_at(i)->text; }},
        {"buginf texts", [](int i) { buginf(1, &sdwrap_dbg_modname, 0, "%d", i); }, pf_buginf_count, pf_buginf_at},
        {"events",
         [](int i) {
             const std::string t = std::to_string(i);
             sdwrap_his_log_event_for_uuid_inst(404, 1, 1, 0, static_cast<uint32_t>(t.size() + 1), t.c_str());
         },
         pf_hist_count, [](size_t i) { return pf_hist_at(i)->text; }},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        pf_records_clear();
        k.add(0);
        // The pointer is kept without copying the text. The 999 records added next would leave it
        // dangling if the storage moved its entries as it grew.
        const char *held = k.text(0);
        for (int i = 1; i < 1000; ++i) k.add(i);
        EXPECT_STREQ(held, "0");
        // The numbers run from 0 to PF_MAX_RECORDS + 2, three more than fit. Records 0, 1 and 2
        // are dropped, so index 0 reads "3" and the last index reads PF_MAX_RECORDS + 2.
        for (int i = 1000; i < static_cast<int>(PF_MAX_RECORDS) + 3; ++i) k.add(i);
        EXPECT_EQ(k.count(), PF_MAX_RECORDS);
        EXPECT_STREQ(k.text(0), "3");
        EXPECT_STREQ(k.text(PF_MAX_RECORDS - 1), std::to_string(PF_MAX_RECORDS + 2).c_str());
    }
}

TEST_F(Sdwrap, EventHeaderGoesToStandardOutput) {
    testing::internal::CaptureStdout();
    sdwrap_hist_print_event_header(7, "QORM-ERROR", 1, 2, 3);
    // A null name must print as "(null)" and not reach printf as a null string.
    sdwrap_hist_print_event_header(0, nullptr, 0, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[7] QORM-ERROR 1 2 3\n[0] (null) 0 0 0\n");
}

}  // namespace
