// SPDX-License-Identifier: Apache-2.0
// Library initialisation, process-wide state, the assertion record, the
// publisher flag and the bounded formatters.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "support/testkit_helpers.h"

namespace {

TEST(LibInit, LoadingInitialisesEverything) {
    EXPECT_EQ(qorm_sdb_lib_init_done, 1u);
    EXPECT_NE(qorm_sdb_sharedb, nullptr);
    EXPECT_NE(qorm_msg_info_db, nullptr);
    ASSERT_NE(qorm_global_info, nullptr);
    // Default platform maximum is 8: ids 0..8 exist and start all zero.
    const qorm_vdc_info_t zero{};
    for (int vdc = 0; vdc <= 8; ++vdc)
        EXPECT_EQ(memcmp(&qorm_global_info[vdc], &zero, sizeof(zero)), 0) << "vdc " << vdc;
    EXPECT_NE(qorm_proc_name[0], '\0');
}

TEST(LibInit, RepeatedInitKeepsArrayAndRegistries) {
    qorm_vdc_info_t *array = qorm_global_info;
    adb_table_t *sharedb = qorm_sdb_sharedb;
    adb_table_t *msg_db = qorm_msg_info_db;
    array[3].sdbq = 77;
    // What was filed before is still found after: nothing is dropped.
    qorm_sdb_info_t record{};
    char uri[] = "volatile:/dev/shm/1/kept_across_init";
    record.sdb_uri = uri;
    ASSERT_EQ(qorm_sdb_sharedb_insert(qorm_sdb_sharedb, uri, &record), 0u);
    qorm_sdb_mts_msg_info_t *handler = qorm_sdb_mts_msg_info_new();
    ASSERT_NE(handler, nullptr);
    handler->mts_opc = 4242;
    ASSERT_EQ(qorm_sdb_mts_msg_db_insert(qorm_msg_info_db, 4242, handler), 0u);
    EXPECT_EQ(qorm_sdb_lib_init(), 0u);
    EXPECT_EQ(qorm_global_info, array);
    EXPECT_EQ(qorm_global_info[3].sdbq, 77u);
    EXPECT_EQ(qorm_sdb_sharedb, sharedb);
    EXPECT_EQ(qorm_msg_info_db, msg_db);
    qorm_sdb_info_t *found = nullptr;
    EXPECT_EQ(qorm_sdb_sharedb_find(qorm_sdb_sharedb, uri, &found), 0u);
    EXPECT_EQ(found, &record);
    qorm_sdb_mts_msg_info_t *found_handler = nullptr;
    qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, 4242, &found_handler);
    EXPECT_EQ(found_handler, handler);
    qorm_sdb_sharedb_remove(qorm_sdb_sharedb, uri, &found);
}

// The name (which keys the service's settings and its trace file) is the
// last component of the first 62 characters of argv[0], cut to 30: a
// deep path cuts the component itself.
TEST(LibInit, ProcessNameKeepsThirtyCharactersOfTheLastComponent) {
    const std::string component = "abcdefghijklmnopqrstuvwxyz0123456789";  // 36 characters
    const std::string deep_dir = "/" + std::string(56, 'd') + "/";          // 58 characters
    struct Case {
        std::string argv0;
        std::string name;
    } cases[] = {
        {"lib_frame_tests", "lib_frame_tests"},
        {"/some/dir/lib_frame_tests", "lib_frame_tests"},
        {"/some/dir/" + component, component.substr(0, 30)},
        {deep_dir + "service_name", "serv"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qt::run_self({"QT_EXPECT_PROC_NAME=" + c.name}, "LibInit.ChildReportsProcessName", c.argv0), 0)
            << c.argv0;
}

// Only means something in the child, where the parent has set QT_EXPECT_PROC_NAME; an ordinary run
// skips it.
TEST(LibInit, ChildReportsProcessName) {
    if (!qt::in_child()) GTEST_SKIP() << "runs in the child of ProcessNameKeepsThirtyCharactersOfTheLastComponent";
    EXPECT_STREQ(qorm_proc_name, getenv("QT_EXPECT_PROC_NAME"));
}

// The line is set to 0 first so that a passing check can be seen to leave it alone. A failing
// check returns to its caller, which lets the test go on to read the recorded line.
TEST(Assert, FailedCheckKeepsLineAndPrintsOneLine) {
    __assert_qorm_line = 0;
    const std::string out = qt::capture_stdout([] { qorm_sdb_assert(1, "nobody", 10); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(__assert_qorm_line, 0u);

    const std::string failed = qt::capture_stdout([] { qorm_sdb_assert(0, "my_func", 1234); });
    EXPECT_EQ(failed, "Func name: my_func Assert line: 1234 \n");
    EXPECT_EQ(__assert_qorm_line, 1234u);

    // A null name never reaches "%s".
    EXPECT_EQ(qt::capture_stdout([] { qorm_sdb_assert(0, nullptr, 7); }), "Func name:  Assert line: 7 \n");
}

// The flag keeps the number given, 7, instead of turning it into 1.
TEST(PublisherFlag, StoresAnyValueRegistersHistoryAndLogsIt) {
    EXPECT_EQ(fu_sdb_is_publisher(), 0u);
    qt::capture_debug();
    fu_sdb_set_publisher(7);
    EXPECT_EQ(fu_sdb_is_publisher(), 7u);
    EXPECT_TRUE(pf_hist_registered(404, 0));
    EXPECT_TRUE(pf_hist_registered(404, 1));

    const auto events = qt::hist_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].uuid, 404u);
    // 404 is 0x194, so the code holds the uuid above its low 16 bits and the info event's number,
    // 2, in them.
    EXPECT_EQ(events[0].code, 0x1940002u);
    EXPECT_EQ(events[0].inst, 1u);
    // Only the start and the last seven characters are compared; what stands between the
    // parentheses is left open.
    EXPECT_EQ(events[0].text.rfind("fu_sdb_set_publisher(", 0), 0u);
    EXPECT_EQ(events[0].text.substr(events[0].text.size() - 7), "): as 7");
    // The length given to the platform counts the terminator, while qorm_err_buf_prtsz below does
    // not.
    EXPECT_EQ(events[0].length, events[0].text.size() + 1);
    EXPECT_EQ(std::string(qorm_err_buf), events[0].text);
    EXPECT_EQ(qorm_err_buf_prtsz, events[0].text.size());

    // The info event is echoed on the debug channel at level 101.
    EXPECT_EQ(qt::dbg_matching(101, events[0].text + "\n").size(), 1u);

    // Registered once only.
    fu_sdb_set_publisher(0);
    EXPECT_EQ(fu_sdb_is_publisher(), 0u);
    EXPECT_EQ(pf_calls("sdwrap_hist_init_for_uuid_multiinst"), 1u);
}

// A failed registration does not keep the flag from being stored. The second call goes through
// both registration functions again, so each count reaches 2 with the failed attempt included, and
// the third call adds nothing because the second succeeded.
TEST(PublisherFlag, FailedHistoryRegistrationIsRetriedLater) {
    pf_script("sdwrap_hist_init_for_uuid_inst", 1, 1, 0x99);
    const std::string out = qt::capture_stdout([] { fu_sdb_set_publisher(1); });
    EXPECT_NE(out.find("Func name: qorm_debug_init Assert line: "), std::string::npos);
    EXPECT_EQ(fu_sdb_is_publisher(), 1u);

    fu_sdb_set_publisher(1);
    EXPECT_EQ(pf_calls("sdwrap_hist_init_for_uuid_multiinst"), 2u);
    EXPECT_EQ(pf_calls("sdwrap_hist_init_for_uuid_inst"), 2u);
    fu_sdb_set_publisher(1);
    EXPECT_EQ(pf_calls("sdwrap_hist_init_for_uuid_multiinst"), 2u);
}

int32_t format_invalid_wide(char *buf, int32_t size) {
    // A lone surrogate cannot be converted in the C locale: vsnprintf fails.
    static const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
    return fu_scnprintf(buf, size, "%ls", bad);
}

// The sizes sit around the edge: 15 characters fit whole in 16 bytes, lose one in 15, and a size
// of 1 leaves room for the terminator alone.
TEST(Formatters, StoreAtMostSizeMinusOneAndReportWhatLanded) {
    struct Case {
        int32_t size;
        const char *text;
        int32_t expected;
        const char *stored;
    };
    const Case cases[] = {
        {10, "fifteen chars!!", 9, "fifteen c"},
        {16, "fifteen chars!!", 15, "fifteen chars!!"},
        {15, "fifteen chars!!", 14, "fifteen chars!"},
        {1, "abc", 0, ""},
        {10, "", 0, ""},
    };
    for (const Case &c : cases) {
        char buf[32];
        // The filler makes the string comparison prove that the formatter wrote a terminator
        // itself.
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(fu_scnprintf(buf, c.size, "%s", c.text), c.expected) << c.size << " " << c.text;
        EXPECT_STREQ(buf, c.stored);
    }
    // A null buffer, a size of zero or less and a null format each give 0, and the untouched
    // "keep" shows that nothing was written.
    char buf[8] = "keep";
    EXPECT_EQ(fu_scnprintf(nullptr, 8, "%s", "abc"), 0);
    EXPECT_EQ(fu_scnprintf(buf, 0, "%s", "abc"), 0);
    EXPECT_EQ(fu_scnprintf(buf, -3, "%s", "abc"), 0);
    EXPECT_EQ(fu_scnprintf(buf, 8, nullptr), 0);
    EXPECT_STREQ(buf, "keep");
}

// The result must be 0 and not vsnprintf's negative value: callers such as build_key_text add it
// to their position, which would otherwise move backwards.
TEST(Formatters, FormattingErrorStoresNothingCounted) {
    setlocale(LC_ALL, "C");
    char buf[16];
    EXPECT_EQ(format_invalid_wide(buf, sizeof(buf)), 0);
}

}  // namespace

namespace {

// The array is kept once it exists, so each maximum needs a fresh process. A maximum of 0 still
// means one record, and 65535 means 65536 records, a count that no longer fits in 16 bits.
TEST(LibInit, ArraySpansEveryVdcUpToTheMaximum) {
    for (const char *max : {"0", "1", "65535"})
        EXPECT_EQ(qt::run_self({std::string("PLATFORM_MAX_VDC=") + max, std::string("QT_MAX=") + max},
                               "LibInit.ChildTouchesLastRecord"),
                  0)
            << max;
}

// QT_MAX repeats the maximum given to the platform, so this index is the last valid one. It is
// both read and written.
TEST(LibInit, ChildTouchesLastRecord) {
    if (!qt::in_child()) GTEST_SKIP() << "runs in the child of ArraySpansEveryVdcUpToTheMaximum";
    ASSERT_NE(qorm_global_info, nullptr);
    const int max = atoi(getenv("QT_MAX"));
    // Out of bounds here would be caught by the sanitizer run.
    EXPECT_EQ(qorm_global_info[max].sdbq, 0u);
    qorm_global_info[max].sdbq = 1;
}

}  // namespace
