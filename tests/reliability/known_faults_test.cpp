// SPDX-License-Identifier: Apache-2.0
// Faults the sweeps met, each reduced to the smallest case that shows it.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/adb.h"
#include "platform/mts_service.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "support/test_tracker.h"
#include "support/testkit_helpers.h"

namespace {

constexpr uint16_t kVdc = 2;

// A VDC whose first initialisation failed keeps its suffix copy; a per-VDC
// copy of an SDB record of that VDC then initialises it again with that
// very copy as the argument's suffix.
TEST(PlatformFaults, ReinitialisingAVdcWithItsOwnSuffixKeepsTheSuffix) {
    pf_set_srv_type(3);
    pf_set_vdc(kVdc);
    uint32_t q = mts_queue_open(500, 3, 0);
    char suffix[] = "svc";
    qorm_sdb_sbcr_init_arg_t a{};
    a.flags = QORM_SBCR_READ_LATEST;
    a.pss_suffix = suffix;
    a.num_q = 1;
    a.mts_q = &q;
    a.sdbq = q;
    a.vdc_id = 3;
    test_tracker::fail_nth(1, true);  // the queue array
    qt::capture_stdout([&] { EXPECT_EQ(qorm_sdb_subscriber_init(&a), 1u); });
    test_tracker::fail_nth(0, false);
    ASSERT_STREQ(qorm_global_info[3].pss_suffix, "svc");
    ASSERT_EQ(qorm_global_info[3].is_subscriber_init_done + 0u, 0u);

    a.pss_suffix = qorm_global_info[3].pss_suffix;
    qt::capture_stdout([&] { EXPECT_EQ(qorm_sdb_subscriber_init(&a), 0u); });
    EXPECT_STREQ(qorm_global_info[3].pss_suffix, "svc");
    qorm_sdb_global_cleanup(3);
    mts_queue_close(q);
}

// Closing a VDC's records when the registry does not let one go: the
// record it still holds must stay whole.
TEST(PlatformFaults, RecordThatStaysFiledIsNotDestroyed) {
    pf_set_srv_type(3);
    pf_set_vdc(kVdc);
    uint32_t opcode = 5001;
    qorm_sdb_desc_t d{};
    d.uri = const_cast<char *>("alpha");
    d.num_up_opc = 1;
    d.up_opc = &opcode;
    d.vdc_id = 3;
    qorm_sdb_pblr_init_arg_t p{1, 0, 0, 0, &d};
    ASSERT_EQ(qorm_sdb_publisher_lib_init(&p), 0u);
    ASSERT_EQ(adb_count(qorm_sdb_sharedb), 1u);

    pf_script("adb_remove", 1, 1, ADB_ERR_NOT_FOUND);
    qt::capture_stdout([] { EXPECT_EQ(qorm_vdc_sdb_close(3), 0u); });
    pf_script_clear(nullptr);
    // Without dereferencing: every record the registry holds is still a live block.
    EXPECT_EQ(test_tracker::stats().live_by_type[QORM_SDB_MEM_qorm_sdb_info_t], adb_count(qorm_sdb_sharedb));
}

}  // namespace
