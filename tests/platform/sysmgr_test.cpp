// SPDX-License-Identifier: Apache-2.0
// System manager and VDC manager answers: URIs, contexts, test-set values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/sysmgr.h"
#include "platform/testkit.h"
#include "platform/vdcmgr.h"

namespace {

// Sets values through the test kit and checks that the system manager and VDC manager calls answer
// them. The set values are shared by the process, so the fixture resets them before and after a
// case and the cases can run in any order. The URI cases go further: the running configuration's
// text follows a VDC context held per thread, and joined URIs are cut to a fixed length.
class Sysmgr : public ::testing::Test {
protected:
    void SetUp() override { pf_reset(); }
    void TearDown() override { pf_reset(); }
};

TEST_F(Sysmgr, TestSetValuesAreAnswered) {
    pf_set_vdc(4);
    pf_set_srv_type(SYSMGR_VDC_SRV_TYPE_POLICY_AWARE_GLOBAL);
    pf_set_supstate(SYSMGR_SUPSTATE_STANDBY);
    pf_set_stateless_restart(1);
    pf_set_heartbeat_disabled(1);
    pf_set_file_prefix("volatile:/tmp/x");
    EXPECT_EQ(sysmgr_vdc_get(), 4);
    EXPECT_EQ(sysmgr_vdc_srv_type_get(), SYSMGR_VDC_SRV_TYPE_POLICY_AWARE_GLOBAL);
    EXPECT_EQ(sysmgr_supstate_get(), SYSMGR_SUPSTATE_STANDBY);
    EXPECT_EQ(sysmgr_is_stateless_restart(), 1u);
    EXPECT_EQ(sysmgr_is_heartbeat_disabled(), 1u);
    EXPECT_STREQ(sysmgr_file_prefix_get(), "volatile:/tmp/x");
}

TEST_F(Sysmgr, FilePrefixIsCutAndNullRestoresTheFirstValue) {
    const std::string first = sysmgr_file_prefix_get();
    pf_set_file_prefix(std::string(5000, 'p').c_str());
    // 1023 characters and the terminator fill 1024 bytes; the rest of the 5000 is dropped without
    // an error.
    EXPECT_EQ(strlen(sysmgr_file_prefix_get()), 1023u);
    pf_set_file_prefix(nullptr);
    EXPECT_EQ(sysmgr_file_prefix_get(), first);
}

TEST_F(Sysmgr, MaxVdcStaysInSixteenBits) {
    struct Case {
        uint32_t set, expected;
    };
    // 0x10000 is the first value past sixteen bits: it has to stop at 0xFFFF, where plain
    // truncation would give 0.
    for (const Case c : {Case{0, 0}, Case{8, 8}, Case{0xFFFF, 0xFFFF}, Case{0x10000, 0xFFFF}}) {
        pf_set_max_vdc(c.set);
        EXPECT_EQ(get_max_allowed_vdc(), c.expected) << c.set;
        EXPECT_EQ(get_max_allowed_vdc(), c.expected) << "stable";
    }
}

TEST_F(Sysmgr, RunningConfigFollowsTheThreadsVdcContext) {
    pf_set_vdc(3);
    EXPECT_STREQ(sysmgr_running_cfg_uri_get(), "volatile:/dev/shm/3/");
    EXPECT_EQ(sysmgr_set_vdc_ctxt(5), 0u);
    EXPECT_STREQ(sysmgr_running_cfg_uri_get(), "volatile:/dev/shm/5/");

    std::string other_thread;
    std::thread([&] { other_thread = sysmgr_running_cfg_uri_get(); }).join();
    EXPECT_EQ(other_thread, "volatile:/dev/shm/3/");  // the context is the calling thread's

    EXPECT_EQ(sysmgr_reset_vdc_ctxt(5), 0u);
    EXPECT_STREQ(sysmgr_running_cfg_uri_get(), "volatile:/dev/shm/3/");
}

TEST_F(Sysmgr, UriCompleteJoinsTheParts) {
    struct Case {
        const char *base, *middle, *uri, *expected;
    };
    const Case cases[] = {
        {"pss:/running/vdc1/", "", "qorm/db", "pss:/running/vdc1/qorm/db"},
        {"a", "b", "c", "abc"},
        {nullptr, "b", nullptr, "b"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const Case &c : cases) EXPECT_STREQ(sysmgr_uri_complete(c.base, c.middle, c.uri), c.expected);
}

TEST_F(Sysmgr, UriCompleteCutsLongPartsAndMayReuseItsOwnAnswer) {
    const std::string longer(3000, 'u');
    const char *joined = sysmgr_uri_complete("base/", longer.c_str(), longer.c_str());
    // The parts add up to 5 + 3000 + 3000 = 6005 characters, so the cut falls inside the middle
    // part.
    EXPECT_EQ(strlen(joined), 1023u);
    EXPECT_EQ(strncmp(joined, "base/uuu", 8), 0);

    const char *once = sysmgr_uri_complete("x", "", "y");
    // Here the base and the last part both point at the earlier answer "xy", so the join must not
    // overwrite its inputs before it has read them.
    EXPECT_STREQ(sysmgr_uri_complete(once, "-", once), "xy-xy");
}

}  // namespace
