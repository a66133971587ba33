// SPDX-License-Identifier: Apache-2.0
// Which VDCs a queue serves: its own, every VDC for a global service's
// queue, and those the VDC manager shares with its VDC; and a send made
// for one of the VDCs a queue serves.
#include <string>
#include <vector>

#include "mts_fixture.h"

namespace {

using mt::prepared;

class VdcRouting : public mt::Transport {
protected:
    // As the device's configuration has it (the cross-process transport
    // asks): the VDC manager's SAP, held by a queue of ours, and the global
    // service's SAP these cases use.
    void SetUp() override {
        mt::Transport::SetUp();
        ASSERT_EQ(pf_device_config("vdc-manager 99\nglobal 10\n"), 0);
        open(99, 1);
    }
    // What reached `q`: "<payload>@<VDC>" of each message, or "-" when nothing came.
    static std::string got(uint32_t q) {
        fu_mts_recv_sel_t any{};
        std::string out;
        while (mts_queue_pending(q) != 0) {
            mts_msg_t m = prepared();
            if (fu_mts_recv(q, &m, &any) != 0) break;
            out += (out.empty() ? "" : " ") + mt::payload_of(m) + "@" + std::to_string(m.vdc + 1);
            fu_mts_drop(q, &m);
        }
        return out.empty() ? "-" : out;
    }
    // A notification sent for `vdc` (0: the handle left as prepared).
    static int32_t send_for(uint32_t from, const std::string &text, uint16_t vdc) {
        mts_msg_t h = prepared();
        if (vdc != 0) h.vdc = static_cast<uint8_t>(vdc - 1);
        return send(from, text, mt::kOpc, &h);
    }
};

TEST_F(VdcRouting, SharedVdcReachesTheOwnersQueuesUntilUnshared) {
    const uint32_t service = open_registered(10, 1);  // a service of VDC 1
    const uint32_t other = open_registered(11, 3);    // of a VDC nothing is shared with
    const uint32_t pub2 = open(20, 2);                // a publisher of VDC 2
    EXPECT_EQ(send(pub2, "before"), 0) << "VDC 2 stays inside VDC 2";
    ASSERT_EQ(mts_vdc_share(1, 2, 1), 0u);
    EXPECT_EQ(send(pub2, "shared"), 1);
    EXPECT_EQ(got(service), "shared@2") << "the sender's VDC in the handle";
    ASSERT_EQ(mts_vdc_share(1, 2, 0), 0u);
    EXPECT_EQ(send(pub2, "after"), 0);
    EXPECT_EQ(got(service), "-");
    EXPECT_EQ(got(other), "-");
    EXPECT_EQ(mts_vdc_share(0, 2, 1), static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(mts_vdc_share(1, 257, 1), static_cast<uint32_t>(EINVAL));
}

TEST_F(VdcRouting, SendForASharedVdcGoesToThatVdcsServicesOnly) {
    ASSERT_EQ(mts_vdc_share(1, 2, 1), 0u);
    const uint32_t service = open(10, 1);
    const uint32_t pub1 = open_registered(20, 1);  // VDC 1's publisher
    const uint32_t pub2 = open_registered(20, 2);  // VDC 2's publisher
    const uint32_t peer1 = open_registered(30, 1); // another VDC 1 service, also served VDC 2
    struct Case {
        const char *what;
        uint16_t vdc;
        const char *pub1, *pub2, *peer1;
    };
    const Case cases[] = {
        {"own VDC", 0, "q@1", "-", "q@1"},
        {"shared VDC", 2, "-", "q@2", "-"},
        {"a VDC it does not serve: its own", 4, "q@1", "-", "q@1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mts_msg_t h = prepared();
        if (c.vdc != 0) h.vdc = static_cast<uint8_t>(c.vdc - 1);
        send(service, "q", mt::kOpc, &h);
        EXPECT_EQ(h.vdc + 1, c.vdc == 2 ? 2 : 1) << "the sent handle says which VDC it went for";
        EXPECT_EQ(got(pub1), c.pub1);
        EXPECT_EQ(got(pub2), c.pub2);
        EXPECT_EQ(got(peer1), c.peer1);
    }
}

TEST_F(VdcRouting, GlobalServicesQueueServesEveryVdc) {
    pf_set_srv_type(1);
    const uint32_t global = open_registered(10, 1);
    pf_set_srv_type(2);
    const uint32_t local = open_registered(11, 1);
    const uint32_t pub3 = open_registered(20, 3);
    EXPECT_EQ(send(pub3, "u3"), 1);
    EXPECT_EQ(got(global), "u3@3");
    EXPECT_EQ(got(local), "-");
    // Its query for VDC 3 goes to VDC 3's services, not to its own VDC's.
    EXPECT_EQ(send_for(global, "q3", 3), 1);
    EXPECT_EQ(got(pub3), "q3@3");
    EXPECT_EQ(got(local), "-");
    // A local service cannot send for a VDC it does not serve.
    EXPECT_EQ(send_for(local, "q3", 3), 1);
    EXPECT_EQ(got(global), "q3@1");
    EXPECT_EQ(got(pub3), "-");
}

}  // namespace
