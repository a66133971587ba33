/* SPDX-License-Identifier: Apache-2.0 */
// A fresh transport per case, and the few steps every case repeats.
#ifndef QORM_TESTS_PLATFORM_MTS_FIXTURE_H
#define QORM_TESTS_PLATFORM_MTS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/fu.h"
#include "platform/mts.h"
#include "platform/mts_service.h"
#include "platform/testkit.h"

namespace mt {

constexpr uint32_t kOpc = 4100;
constexpr int16_t kRegistered = 0x11;  // what the library sets: registered and persistent

inline mts_msg_t prepared() {
    mts_msg_t m;
    memset(&m, 0, sizeof m);
    m.magic = MTS_MSG_MAGIC;
    return m;
}

inline fu_mts_recv_sel_t response_to(uint32_t token) {
    fu_mts_recv_sel_t sel{};
    sel.w[0] = FU_MTS_SEL_SELECTIVE;
    sel.w[2] = FU_MTS_SEL_RESPONSE;
    sel.w[3] = token;
    return sel;
}

inline std::string payload_of(const mts_msg_t &m) {
    const void *p = mts_payload_get(&m);
    return p != nullptr ? std::string(static_cast<const char *>(p), mts_payload_size(&m)) : std::string();
}

class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        pf_reset();
        // No case should ever sit out a full slice; those that wait set their own.
        pf_set_setting(nullptr, "mts_recv_timeout_ms", 5000);
    }
    void TearDown() override { pf_reset(); }

    static uint32_t open(uint32_t sap, uint16_t vdc = 1) {
        const uint32_t q = mts_queue_open(sap, vdc, 0);
        EXPECT_NE(q, 0u);
        return q;
    }
    static uint32_t open_registered(uint32_t sap, uint16_t vdc = 1, uint32_t opcode = kOpc) {
        const uint32_t q = open(sap, vdc);
        EXPECT_EQ(mts_options_set(q, opcode, kRegistered), 0);
        return q;
    }
    static int32_t send(uint32_t from, const std::string &text, uint32_t opcode = kOpc, mts_msg_t *sent = nullptr) {
        mts_msg_t local = prepared();
        return fu_mts_send_notify(from, opcode, text.data(), static_cast<uint32_t>(text.size()),
                                  sent != nullptr ? sent : &local);
    }
    // Receive any message; its payload text, or "<errno N>".
    static std::string take(uint32_t q, const fu_mts_recv_sel_t *sel = nullptr) {
        mts_msg_t m = prepared();
        const uint32_t rc = fu_mts_recv(q, &m, sel);
        if (rc != 0) return "<errno " + std::to_string(rc) + ">";
        std::string text = payload_of(m);
        EXPECT_EQ(fu_mts_drop(q, &m), 0u);
        return text;
    }
};

}  // namespace mt

#endif
