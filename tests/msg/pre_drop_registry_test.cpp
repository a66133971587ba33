// SPDX-License-Identifier: Apache-2.0
// Save before drop while the registry changes under it: which record
// carries each opcode is remembered between messages, so every insert and
// remove in between must show in what the next message stores. Each row
// runs with debug output off (the direct path to the carrier) and on (the
// full registry walk); both must store the same.
#include <gtest/gtest.h>

#include <functional>
#include <vector>
#include <string>

#include "msg/msg_fixture.h"
#include "platform/adb.h"
#include "platform/fu.h"
#include "platform/pss.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "support/testkit_helpers.h"

namespace {

constexpr uint32_t kOpc = 601;
constexpr uint32_t kOtherOpc = 602;
// Lands where kOpc does in a small direct-mapped table of opcodes (the
// remembered carriers were once kept so).
constexpr uint32_t kSlotMateOpc = 857;

class PreDropRegistry : public MsgTest {
  public:
    // A filed record carrying `opc` whose SDB the publisher has created
    // (`create` false: created for an earlier record of the name).
    qorm_sdb_info_t *carrier(const std::string &name, uint32_t opc, bool create = true) {
        qorm_sdb_info_t *record = file_record(prefix_ + name, {opc});
        EXPECT_NE(record, nullptr);
        if (record != nullptr && create) {
            EXPECT_EQ(sdb_pub_create(record->sdb_uri), 0u);
        }
        return record;
    }

    static void unfile(qorm_sdb_info_t *record) {
        qorm_sdb_info_t *removed = nullptr;
        EXPECT_EQ(qorm_sdb_sharedb_remove(qorm_sdb_sharedb, record->sdb_uri, &removed), 0u);
        EXPECT_EQ(removed, record);
        EXPECT_EQ(qorm_sdb_info_destroy(record), 0u);
    }

    // An update of `uri` as the service handles it: the publisher's
    // notification received and handled, then the save before drop.
    void update_and_drop(uint32_t opc, const std::string &uri) {
        mts_msg_t msg = publish_and_receive(opc, uri);
        EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &msg), 0u);
        EXPECT_EQ(qorm_pre_mts_drop(sub_q_, &msg), 0u);
        fu_mts_drop(sub_q_, &msg);
    }

  protected:
    void SetUp() override {
        MsgTest::SetUp();
        make_subscriber(kVdc, QORM_SBCR_READ_TOKENS);
        for (uint32_t opc : {kOpc, kOtherOpc, kSlotMateOpc}) file_update_handler(opc);
        open_queues({kOpc, kOtherOpc, kSlotMateOpc});
    }

    // Empties the registry; later records are named apart from earlier ones
    // (SDBs the publisher created and tokens stored stay behind).
    void next_row(const std::string &prefix) {
        qorm_sdb_info_t *left = nullptr;
        while (qorm_sdb_sharedb_fwd_itr_get_first(qorm_sdb_sharedb, nullptr, &left) == 0 && left != nullptr)
            unfile(left);
        prefix_ = prefix;
    }

    std::string prefix_;
};

struct RegistryChangeCase {
    const char *name;
    // Files records and handles messages until the registry is in the
    // row's state; returns the record the final update names.
    std::function<qorm_sdb_info_t *(PreDropRegistry &)> arrange;
    uint32_t opc;  // opcode of the final update
    bool stores;   // whether it stores the publisher's token
};

TEST_F(PreDropRegistry, StoresFollowInsertsAndRemovesBetweenMessages) {
    const RegistryChangeCase cases[] = {
        {"record filed after a message nobody carried",
         [](PreDropRegistry &t) {
             t.update_and_drop(kOpc, t.carrier("other", kOtherOpc)->sdb_uri);
             return t.carrier("routes", kOpc);
         },
         kOpc, true},
        {"only carrier removed",
         [](PreDropRegistry &t) {
             qorm_sdb_info_t *gone = t.carrier("a-routes", kOpc);
             qorm_sdb_info_t *other = t.carrier("b-other", kOtherOpc);
             t.update_and_drop(kOpc, gone->sdb_uri);
             t.unfile(gone);
             return other;
         },
         kOpc, false},
        {"first carrier removed, the next one takes over",
         [](PreDropRegistry &t) {
             qorm_sdb_info_t *gone = t.carrier("a-routes", kOpc);
             qorm_sdb_info_t *next = t.carrier("b-routes", kOpc);
             t.update_and_drop(kOpc, gone->sdb_uri);
             t.unfile(gone);
             return next;
         },
         kOpc, true},
        {"carrier removed and filed again",
         [](PreDropRegistry &t) {
             qorm_sdb_info_t *first = t.carrier("routes", kOpc);
             t.update_and_drop(kOpc, first->sdb_uri);
             t.unfile(first);
             return t.carrier("routes", kOpc, false);
         },
         kOpc, true},
        {"registry fetch failing during an earlier search",
         [](PreDropRegistry &t) {
             t.carrier("a-other", kOtherOpc);
             qorm_sdb_info_t *routes = t.carrier("b-routes", kOpc);
             // The step from the first record to the carrier fails once.
             const uint32_t fired = pf_faults_fired("adb_fwd_itr_get_next");
             EXPECT_EQ(pf_script("adb_fwd_itr_get_next", 1, 1, ADB_ERR_NOMEM), 0u);
             t.update_and_drop(kOpc, routes->sdb_uri);
             EXPECT_EQ(pf_faults_fired("adb_fwd_itr_get_next"), fired + 1);
             EXPECT_FALSE(has_stored_token(routes));  // that message never met its carrier
             return routes;
         },
         kOpc, true},
        {"two opcodes sharing a remembered slot",
         [](PreDropRegistry &t) {
             qorm_sdb_info_t *routes = t.carrier("routes", kOpc);
             qorm_sdb_info_t *mate = t.carrier("mate", kSlotMateOpc);
             t.update_and_drop(kOpc, routes->sdb_uri);
             t.update_and_drop(kSlotMateOpc, mate->sdb_uri);
             return routes;
         },
         kOpc, true},
    };
    int row = 0;
    for (const bool debug : {false, true}) {
        for (const RegistryChangeCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (debug ? ", debug on" : ", debug off"));
            next_row("r" + std::to_string(row++) + "-");
            if (debug) qt::capture_debug();
            qorm_sdb_info_t *named = c.arrange(*this);
            ASSERT_NE(named, nullptr);
            update_and_drop(c.opc, named->sdb_uri);
            EXPECT_EQ(stored_token(named), c.stores ? pub_context(named->sdb_uri) : Bytes());

            pf_dbg_channel_enable(QORM_DBG_ERROR, 0);
            pf_dbg_channel_enable(QORM_DBG_DEBUG, 0);
        }
    }
}

}  // namespace

// Many opcodes over many records, more than any small table of opcodes
// holds: each message saves the first record carrying its opcode, and a
// later record carrying the same opcode is never saved.
TEST_F(PreDropRegistry, EveryOpcodeOfManySavesItsOwnFirstCarrier) {
    constexpr uint32_t kFirst = 1000;
    constexpr uint32_t kCount = 600;
    std::vector<qorm_sdb_info_t *> first(kCount), second;
    for (uint32_t i = 0; i < kCount; ++i) {
        const uint32_t opc = kFirst + i;
        file_update_handler(opc);
        ASSERT_EQ(mts_options_set(sub_q_, opc, MTS_OPT_REGISTERED), 0);
        // Names in another order than the opcodes: the walk meets them scattered.
        first[i] = carrier("a" + std::to_string((i * 7919) % kCount) + "-" + std::to_string(i), opc);
        ASSERT_NE(first[i], nullptr);
        if (i % 5 == 0) second.push_back(carrier("z-" + std::to_string(i), opc));
    }
    for (int round = 0; round < 2; ++round)
        for (uint32_t i = 0; i < kCount; ++i) update_and_drop(kFirst + i, first[i]->sdb_uri);
    for (uint32_t i = 0; i < kCount; ++i) {
        SCOPED_TRACE(first[i]->sdb_uri);
        EXPECT_EQ(stored_token(first[i]), pub_context(first[i]->sdb_uri));
    }
    // A later record carrying the same opcode is never the one saved.
    for (qorm_sdb_info_t *later : second) {
        SCOPED_TRACE(later->sdb_uri);
        EXPECT_FALSE(has_stored_token(later));
    }
}
