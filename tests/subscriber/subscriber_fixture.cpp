// SPDX-License-Identifier: Apache-2.0
#include "subscriber/subscriber_fixture.h"

#include <cstring>

#include "platform/mts_service.h"
#include "platform/pss.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "platform/vdcmgr.h"
#include "qorm/qorm_publisher.h"
#include "qorm/qorm_vdc.h"
#include "support/test_world.h"

namespace sub {

// Gives the subscriber tests their queues, filed records, live SDBs and fake publisher, and reads
// back tokens and logged calls for them to compare. The constructor notes the highest VDC before a
// test can change it, and TearDown cleans up every VDC up to that number. A test files its records
// first, makes SDBs live if they should open, and then initialises with arg(), which passes on the
// queues opened in SetUp.
SubscriberTest::SubscriberTest() {
    array_top_ = get_max_allowed_vdc();  // no test has changed it yet
    pf_set_srv_type(3);
    pf_set_vdc(kVdc);
}

void SubscriberTest::SetUp() {
    sdbq_ = mts_queue_open(kSap, kVdc, 0);
    other_q_ = mts_queue_open(kSap, kVdc, 0);
    mts_q_[0] = other_q_;
}

void SubscriberTest::TearDown() {
    sdb_fake_pub_free(pub_);
    // What a service does when its VDCs go: unloading frees only the array itself.
    for (uint32_t vdc = 0; vdc <= array_top_; ++vdc) qorm_sdb_global_cleanup(static_cast<uint16_t>(vdc));
}

void SubscriberTest::file(const std::vector<SdbEntry> &sdbs) {
    std::vector<qt::SdbEntry> entries;
    for (const SdbEntry &s : sdbs) entries.push_back({s.uri, s.up_opc, s.flags, s.query_opc, s.vdc});
    // Every SDB filed here gets the same create/delete opcode; the update and query opcodes can
    // differ per entry.
    qt::SdbTable table(std::move(entries), kCrDelOpc);
    ASSERT_EQ(table.file(), 0u);
}

// A failed ASSERT returns from this helper only, so the calling test carries on after it.
void SubscriberTest::make_live(const std::string &full_uri) {
    ASSERT_EQ(sdb_pub_create(full_uri.c_str()), 0u);
    ASSERT_EQ(sdb_pub_write(full_uri.c_str(), "k", 1, "v", 1), 0u);
}

std::string SubscriberTest::full(const std::string &uri, uint16_t vdc) { return qorm_sdb_get_name(vdc, uri.c_str()); }

qorm_sdb_info_t *SubscriberTest::record(const std::string &full_uri) {
    // Starts as null so that a name that is not filed gives null, which callers use to check for
    // absence.
    qorm_sdb_info_t *r = nullptr;
    qorm_sdb_sharedb_find(qorm_sdb_sharedb, full_uri.c_str(), &r);
    return r;
}

Bytes SubscriberTest::current_context(const std::string &full_uri) {
    Bytes token(SDB_TOKEN_LEN);
    uint32_t len = 0;
    EXPECT_EQ(sdb_pub_context(full_uri.c_str(), token.data(), SDB_TOKEN_LEN, &len), 0u);
    // Cut from the full buffer to the reported length, so that it can be compared directly with a
    // stored token.
    token.resize(len);
    return token;
}

Bytes SubscriberTest::record_context(const qorm_sdb_info_t *r) {
    if (r == nullptr || r->context == nullptr) return {};
    return Bytes(r->context, r->context + r->context_len);
}

Bytes SubscriberTest::stored_token(const qorm_sdb_info_t *r) {
    // The key is taken by its size and not as a C string, so zero bytes inside it count. Unlike
    // record_context, this needs a non-null record.
    return qt::stored_token(qorm_global_info[r->vdc_id].tokens_pss, std::string(r->pss_key, r->pss_key_size));
}

sdb_fake_pub_t *SubscriberTest::start_publisher(uint32_t mode) {
    pub_ = sdb_fake_pub_new(kPeerSap, kVdc, kQueryOpc);
    EXPECT_NE(pub_, nullptr);
    sdb_fake_step_t step{};
    step.mode = mode;
    // Set before the start, so that the first query already meets the chosen mode.
    EXPECT_EQ(sdb_fake_pub_set_default(pub_, &step), 0u);
    EXPECT_EQ(sdb_fake_pub_start(pub_), 0u);
    return pub_;
}

std::vector<std::string> SubscriberTest::queried_uris() const {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < sdb_fake_pub_query_count(pub_); ++i) {
        sdb_fake_query_t q;
        sdb_fake_pub_query_at(pub_, i, &q);
        out.emplace_back(q.uri);
    }
    return out;
}

qorm_sdb_sbcr_init_arg_t SubscriberTest::arg(uint32_t flags) {
    return qt::subscriber_arg(flags, suffix_, kUuid, mts_q_, 1, sdbq_);
}

// Returns the options in call order, from logged calls only. A call logged with opt=17 gives 17,
// which equals 0x11; stoi stops at the first character after the number.
std::vector<int> SubscriberTest::options_set(uint32_t queue, uint32_t opcode) {
    const std::string prefix =
        "mts_options_set(q=" + std::to_string(queue) + ", opc=" + std::to_string(opcode) + ", opt=";
    std::vector<int> out;
    for (size_t i = 0; i < pf_call_log_count(); ++i) {
        const std::string text = pf_call_log_at(i);
        if (text.rfind(prefix, 0) == 0) out.push_back(std::stoi(text.substr(prefix.size())));
    }
    return out;
}

}  // namespace sub
