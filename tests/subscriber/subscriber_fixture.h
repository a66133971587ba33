/* SPDX-License-Identifier: Apache-2.0 */
// A subscribing service on the stand-in: its queues, the SDB records it
// reads (filed through publisher initialisation, as a service does), the
// SDBs live in the stand-in, and a scripted publisher answering queries.
#ifndef QORM_TESTS_SUBSCRIBER_FIXTURE_H
#define QORM_TESTS_SUBSCRIBER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sdb_peers.h"
#include "qorm/qorm.h"
#include "qorm/qorm_subscriber.h"
#include "support/testkit_helpers.h"

namespace sub {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kVdc = 2;
constexpr uint32_t kSap = 500;      // the subscribing service
constexpr uint32_t kPeerSap = 600;  // the publisher that answers token queries
constexpr uint32_t kQueryOpc = 3000;
constexpr uint32_t kCrDelOpc = 2000;
constexpr uint32_t kUuid = 77;

struct SdbEntry {
    std::string uri;      // partial URI
    uint32_t up_opc;      // its one update opcode (ignored for a global SDB)
    uint32_t flags = 0;   // QORM_SDB_FLAG_GSDB / GGSDB
    uint32_t query_opc = kQueryOpc;
    uint16_t vdc = kVdc;
};

class SubscriberTest : public testing::Test {
  protected:
    // Names depend on the service type and VDC: set before any fixture member is built.
    SubscriberTest();
    void SetUp() override;
    void TearDown() override;

    // File the records with publisher initialisation (no opcodes registered, nothing opened).
    void file(const std::vector<SdbEntry> &sdbs);
    // Make the SDB live, one change past its start.
    static void make_live(const std::string &full_uri);

    static std::string full(const std::string &uri, uint16_t vdc = kVdc);
    static qorm_sdb_info_t *record(const std::string &full_uri);
    static Bytes current_context(const std::string &full_uri);
    static Bytes record_context(const qorm_sdb_info_t *r);
    // The token stored for the record in its VDC's open tokens store; empty when none.
    static Bytes stored_token(const qorm_sdb_info_t *r);

    // A started fake publisher in kVdc answering kQueryOpc with `mode` by default.
    sdb_fake_pub_t *start_publisher(uint32_t mode = SDB_FAKE_ANSWER);
    std::vector<std::string> queried_uris() const;

    // TOKEN-mode argument for kVdc: one extra queue in the array, no options given.
    qorm_sdb_sbcr_init_arg_t arg(uint32_t flags = QORM_SBCR_READ_TOKENS);

    // Values set with mts_options_set(queue, opcode, ...) while calls were recorded.
    static std::vector<int> options_set(uint32_t queue, uint32_t opcode);

    qt::TempRoot root_;
    uint32_t array_top_ = 0;  // highest VDC id of the per-VDC array, as sized at load
    uint32_t sdbq_ = 0;
    uint32_t other_q_ = 0;
    uint32_t mts_q_[1] = {0};
    char suffix_[8] = "svc";
    sdb_fake_pub_t *pub_ = nullptr;
};

}  // namespace sub

#endif
