// SPDX-License-Identifier: Apache-2.0
// The VDC operations: choosing the VDC, the VDC of a sender, of a queue,
// and whether a VDC is a shared-interface VDC.
#include <gtest/gtest.h>

#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "support/testkit_helpers.h"

namespace {

TEST(VdcOps, InitVdcIdAsksThePlatformOnlyForZero) {
    pf_set_vdc(5);
    const uint32_t before = pf_calls("sysmgr_vdc_get");
    EXPECT_EQ(qorm_init_vdc_id(3), 3);
    EXPECT_EQ(pf_calls("sysmgr_vdc_get"), before);
    EXPECT_EQ(qorm_init_vdc_id(0), 5);
    EXPECT_EQ(pf_calls("sysmgr_vdc_get"), before + 1);
}

TEST(VdcOps, SenderVdcComesFromTheNodeAddress) {
    struct Case {
        uint32_t node;
        uint16_t vdc;
    };
    const Case cases[] = {
        {0x00000000u, 1},    // node 0: default VDC
        {0x01020304u, 3},    // top byte set: third byte + 1
        {0xFF7F0000u, 128},  //
        {0x80FF0000u, 256},  // third byte 255 + 1 needs 16 bits
        {0x0000000Cu, 4},    // top byte clear: ((low >> 2) & 0x3F) + 1
        {0x000000FFu, 64},   //
        {0x00FF0003u, 1},    // bits 16..23 ignored without the top byte
    };
    for (const Case &c : cases) {
        mts_msg_t msg{};
        ASSERT_EQ(pf_msg_make(&msg, 100, nullptr, 0, c.node, 7, 0), 0u);
        EXPECT_EQ(qorm_vdc_id_get(&msg), c.vdc) << std::hex << c.node;
        pf_msg_free(&msg);
    }
}

TEST(VdcOps, NullMessageHasNoVdc) {
    const std::string out = qt::capture_stdout([] { EXPECT_EQ(qorm_vdc_id_get(nullptr), 0); });
    EXPECT_NE(out.find("Func name: qorm_vdc_id_get"), std::string::npos);
}

TEST(VdcOps, QueueVdcIsPassedOnUnchanged) {
    pf_set_q_vdc(0x1234, 6);
    EXPECT_EQ(qorm_get_vdc_id_from_mts_q(0x1234), 6);
    EXPECT_EQ(qorm_get_vdc_id_from_mts_q(0x9999), 0);
}

TEST(VdcOps, SharedInterfaceVdcDependsOnServiceTypeAndVdc) {
    struct Case {
        uint32_t srv_type;
        uint16_t vdc;
        uint32_t expected;
    };
    // Current VDC is 2. The service type is cached once non-zero, so each
    // type runs in a fresh process.
    const Case cases[] = {{1, 2, 0}, {1, 3, 0}, {2, 2, 0}, {2, 3, 1}, {3, 2, 0}, {3, 1, 1}};
    for (const Case &c : cases) {
        EXPECT_EQ(qt::run_self({"PLATFORM_VDC=2", "PLATFORM_SRV_TYPE=" + std::to_string(c.srv_type),
                                "QT_VDC=" + std::to_string(c.vdc), "QT_EXPECTED=" + std::to_string(c.expected)},
                               "VdcOps.ChildSharedInterface"),
                  0)
            << "srv_type " << c.srv_type << " vdc " << c.vdc;
    }
}

TEST(VdcOps, ChildSharedInterface) {
    if (!qt::in_child()) GTEST_SKIP() << "runs in the child of SharedInterfaceVdcDependsOnServiceTypeAndVdc";
    qt::capture_debug();
    const auto vdc = static_cast<uint16_t>(atoi(getenv("QT_VDC")));
    EXPECT_EQ(qorm_is_shared_intf_vdc(vdc), static_cast<uint32_t>(atoi(getenv("QT_EXPECTED"))));
    const std::string logged =
        "srv_type: " + std::string(getenv("PLATFORM_SRV_TYPE")) + " vdc_id: " + getenv("QT_VDC") + "\n";
    EXPECT_EQ(qt::dbg_matching(101, logged).size(), 1u);
}

TEST(VdcOps, ServiceTypeZeroIsAskedAgainEveryCall) {
    pf_set_srv_type(0);
    qorm_is_shared_intf_vdc(1);
    qorm_is_shared_intf_vdc(1);
    EXPECT_EQ(pf_calls("sysmgr_vdc_srv_type_get"), 2u);
    pf_set_srv_type(3);
    qorm_is_shared_intf_vdc(1);
    qorm_is_shared_intf_vdc(1);
    EXPECT_EQ(pf_calls("sysmgr_vdc_srv_type_get"), 3u);
}

}  // namespace
