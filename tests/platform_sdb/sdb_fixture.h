/* SPDX-License-Identifier: Apache-2.0 */
// A fresh platform root, transport and SDB stand-in per test, and the
// small helpers the SDB tests share.
#ifndef TESTS_PLATFORM_SDB_FIXTURE_H
#define TESTS_PLATFORM_SDB_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/sdb.h"
#include "platform/sdb_publisher.h"

using Bytes = std::vector<uint8_t>;

class SdbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Root below a private directory, so that anything escaping it shows in base_.
    std::string base_;
    std::string root_;
};

// An area of (uri, token) pairs, exactly as sdb_area_build writes it.
Bytes area(const std::vector<std::pair<std::string, Bytes>> &entries);

// The SDB's current context.
Bytes context_of(const std::string &uri);

// A queue of service `sap` in VDC 1 with `opcodes` registered (0x11).
uint32_t open_queue(uint32_t sap, const std::vector<uint32_t> &opcodes);

// One received message; its payload copied. Empty opcode 0 when none came.
struct Received {
    uint32_t opcode = 0;
    uint32_t token = 0;
    Bytes payload;
};
Received receive(uint32_t queue, const fu_mts_recv_sel_t *sel = nullptr);

// Everything waiting on the queue, in order.
std::vector<Received> drain(uint32_t queue);

// The first entry's token of an area.
Bytes first_token(const Bytes &area_bytes);

// The stand-in's token, built (instance, sequence).
Bytes token(uint64_t instance, uint64_t seq);

// Open with a token.
uint32_t open_with(const std::string &uri, const Bytes &tok);

#endif
