// SPDX-License-Identifier: Apache-2.0
// Queues: opening, addresses, per-VDC lookup, options, closing.
#include <cerrno>
#include <cstdint>

#include "mts_fixture.h"

namespace {

using mt::Transport;

// The client library's decoding of a node address into a VDC id.
uint16_t vdc_of_node(uint32_t node) {
    // A node with a nonzero top byte carries the VDC in bits 16 to 23, a shorter one in bits 2 to
    // 7, both counted from 0. 0x0B020042 gives 0x02 and so VDC 3; 0x08 gives 8 >> 2 = 2, also VDC
    // 3. The result needs 16 bits because 255 + 1 is 256.
    const uint32_t number = (node & 0xFF000000u) != 0 ? (node & 0xFF0000u) >> 16 : (node & 0xFCu) >> 2;
    return static_cast<uint16_t>((number & 0xFFu) + 1);
}

using Queues = Transport;

TEST_F(Queues, NodeAddressesDecodeToTheirVdc) {
    for (const uint16_t vdc : {1, 2, 7, 255, 256}) {
        for (const uint8_t index : {0, 1, 255}) {
            const uint32_t node = mts_node_for_vdc(vdc, index);
            // The top byte has to be nonzero, or the decoder would take the short form and read
            // the index bits as the VDC.
            EXPECT_NE(node & 0xFF000000u, 0u) << vdc;
            EXPECT_EQ(vdc_of_node(node), vdc) << "index " << int(index);
        }
        EXPECT_NE(mts_node_for_vdc(vdc, 0), mts_node_for_vdc(vdc, 1));
    }
    // VDCs outside 1 to 256 have no address, and 0 says so.
    EXPECT_EQ(mts_node_for_vdc(0, 0), 0u);
    EXPECT_EQ(mts_node_for_vdc(257, 0), 0u);
}

TEST_F(Queues, OpenRefusesVdcsAMessageCannotCarry) {
    for (const uint16_t vdc : {0, 257, 0xFFFF}) {
        errno = 0;
        EXPECT_EQ(mts_queue_open(5, vdc, 0), 0u) << vdc;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_NE(mts_queue_open(5, 256, 0), 0u);
}

TEST_F(Queues, HandlesAreNeverZeroNorReused) {
    const uint32_t a = open(1);
    mts_queue_close(a);
    const uint32_t b = open(1);
    // The reset closes b but does not restart the numbering, so a handle kept from before it
    // cannot name a queue opened later.
    pf_reset();
    const uint32_t c = open(1);
    for (const uint32_t q : {a, b, c}) {
        EXPECT_NE(q, 0u);
        // 0xFFFFFFFF is what mts_get_vdc_q answers when it finds no queue, and 0 is a failed open,
        // so neither may be a real handle.
        EXPECT_NE(q, 0xFFFFFFFFu);
    }
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    EXPECT_EQ(mts_errno_get(a), EBADF);  // stays closed
    EXPECT_EQ(mts_errno_get(b), EBADF);  // closed by the reset
    EXPECT_EQ(mts_errno_get(c), 0);
}

TEST_F(Queues, QueueVdcIsTheServedOneUnlessATestSetIt) {
    const uint32_t q = open(1, 4);
    EXPECT_EQ(mts_get_q_vdc(q), 4);
    pf_set_q_vdc(q, 9);
    EXPECT_EQ(mts_get_q_vdc(q), 9);
    mts_queue_close(q);
    EXPECT_EQ(mts_get_q_vdc(q), 9);  // the test's value is for the number
    pf_reset();
    // The reset removes both the queue and the value set for its number. 0 cannot be mistaken for
    // a served VDC, as open accepts 1 to 256 only.
    EXPECT_EQ(mts_get_q_vdc(q), 0);
}

TEST_F(Queues, PerVdcQueueLookupStaysInsideTheService) {
    const uint32_t svc_v1 = open(10, 1);
    const uint32_t svc_v3 = open(10, 3);
    const uint32_t svc_v3_second = open(10, 3);
    const uint32_t other_v2 = open(11, 2);
    struct Case {
        uint32_t from;
        uint8_t vdc_minus_1;
        uint32_t expected;
    };
    // The SAP of the first queue names the service, and the answer is the first opened queue with
    // that SAP in VDC vdc_minus_1 + 1. From svc_v1 with 2 this looks for SAP 10 in VDC 3 and finds
    // svc_v3, not svc_v3_second.
    const Case cases[] = {
        {svc_v1, 0, svc_v1},
        {svc_v1, 2, svc_v3},  // the one opened first
        {svc_v3, 0, svc_v1},
        {svc_v1, 1, 0xFFFFFFFFu},  // VDC 2 is served by another SAP only
        {other_v2, 0, 0xFFFFFFFFu},
        {other_v2, 1, other_v2},
        {svc_v1, 255, 0xFFFFFFFFu},
        {0, 0, 0xFFFFFFFFu},
        {0xFFFFFFFFu, 0, 0xFFFFFFFFu},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mts_get_vdc_q(c.from, c.vdc_minus_1), c.expected) << c.from << " vdc-1 " << int(c.vdc_minus_1);

    mts_queue_close(svc_v3);
    EXPECT_EQ(mts_get_vdc_q(svc_v1, 2), svc_v3_second);
    mts_queue_close(svc_v1);
    EXPECT_EQ(mts_get_vdc_q(svc_v1, 2), 0xFFFFFFFFu);  // a closed queue names no service
}

TEST_F(Queues, OptionsArePerQueueAndOpcodeAndMinusOneWhenNeverSet) {
    const uint32_t a = open(1);
    const uint32_t b = open(2);
    EXPECT_EQ(mts_options_get(a, mt::kOpc), -1);
    struct Case {
        int16_t set, read;
    };
    // A stored 0 reads back as 0 and so differs from never set, while a stored -1 does not. 0xFFF0
    // comes back sign-extended as -16.
    for (const Case c : {Case{17, 17}, Case{0x10, 0x10}, Case{0, 0}, Case{static_cast<int16_t>(0xFFF0), -16},
                         Case{-1, -1}}) {
        EXPECT_EQ(mts_options_set(a, mt::kOpc, c.set), 0);
        EXPECT_EQ(mts_options_get(a, mt::kOpc), c.read);
    }
    EXPECT_EQ(mts_options_set(a, mt::kOpc, 17), 0);
    EXPECT_EQ(mts_options_get(a, mt::kOpc + 1), -1);
    EXPECT_EQ(mts_options_get(b, mt::kOpc), -1);
}

TEST_F(Queues, OptionsOfAQueueThatIsNotOpenFail) {
    const uint32_t q = open(1);
    ASSERT_EQ(mts_options_set(q, mt::kOpc, 17), 0);
    mts_queue_close(q);
    errno = 0;
    EXPECT_EQ(mts_options_set(q, mt::kOpc, 17), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(mts_options_get(q, mt::kOpc), -1);
    EXPECT_EQ(mts_options_set(12345, 1, 17), -1);
}

TEST_F(Queues, OptionsForEveryOpcodeOfAQueueAreBounded) {
    const uint32_t q = open(1);
    uint32_t opcode = 0;
    while (opcode < 70000 && mts_options_set(q, opcode, 17) == 0) ++opcode;
    // Opcodes 0 to 65535 were accepted and the next was refused. The limit of 70000 in the loop
    // only ends it should the table have no bound.
    EXPECT_EQ(opcode, 65536u);
    EXPECT_EQ(mts_errno_get(q), ENOSPC);
    EXPECT_EQ(mts_options_set(q, 5, 1), 0);  // changing one already there still works
    // Clearing really removes the entry: without the free place, the new opcode 70001 would meet
    // the same ENOSPC.
    EXPECT_EQ(mts_options_set(q, 5, -1), 0);
    EXPECT_EQ(mts_options_set(q, 70001, 17), 0);  // and a cleared one makes room
}

TEST_F(Queues, ErrnoIsPerQueueAndSticks) {
    const uint32_t a = open(1);
    const uint32_t b = open(2);
    EXPECT_EQ(mts_errno_get(a), 0);
    // A handle without the magic is a quick way to cause an error, as the receive refuses it at
    // once instead of waiting for a message.
    mts_msg_t unprepared{};
    EXPECT_EQ(fu_mts_recv(a, &unprepared, nullptr), static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(mts_errno_get(a), EINVAL);
    EXPECT_EQ(mts_errno_get(b), 0);
    EXPECT_EQ(mts_options_set(a, 1, 17), 0);
    EXPECT_EQ(mts_errno_get(a), EINVAL);  // a success does not clear it
}

}  // namespace
