// SPDX-License-Identifier: Apache-2.0
// Filing an SDB's opcodes and giving them MTS options on the service's queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/mts.h"
#include "platform/mts_service.h"
#include "platform/testkit.h"
#include "qorm/qorm_msg_db.h"
#include "subscriber/subscriber_fixture.h"
#include "support/test_tracker.h"

namespace sub {
namespace {

constexpr uint32_t kUpdateOpc = 1001;
constexpr uint64_t kSetFails = 0xFFFFFFFFu;  // mts_options_set answering -1

const qorm_sdb_mts_msg_info_t *handler_record(uint32_t opcode) {
    qorm_sdb_mts_msg_info_t *r = nullptr;
    qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, opcode, &r);
    return r;
}

class OpcRegister : public SubscriberTest {
  protected:
    void SetUp() override {
        SubscriberTest::SetUp();
        second_q_ = mts_queue_open(kSap, kVdc, 0);
        queues_[0] = other_q_;
        queues_[1] = second_q_;
        // Two SDBs sharing every opcode; filed without registering anything.
        file({{"first", kUpdateOpc}, {"second", kUpdateOpc}, {"global", 0, QORM_SDB_FLAG_GSDB}});
        reading(QORM_SBCR_READ_TOKENS, 0xFFFF);
    }

    static void reading(uint32_t flags, uint16_t mts_opt) {
        qorm_global_info[kVdc].flags = flags;
        qorm_global_info[kVdc].mts_opt = mts_opt;
    }

    uint32_t reg(const char *uri, uint32_t num_q = 2) {
        uint32_t rc = 0;
        last_stdout_ = qt::capture_stdout(
            [&] { rc = qorm_sdb_subscriber_mts_opc_register(kVdc, sdbq_, queues_, num_q, record(full(uri))); });
        return rc;
    }

    uint32_t second_q_ = 0;
    uint32_t queues_[2] = {0, 0};
    std::string last_stdout_;
};

enum Kind { kQuery, kCrDel, kUpdate };

struct RegCase {
    const char *name;
    Kind kind;
    uint32_t flags;          // the VDC's read flags
    uint16_t mts_opt;        // the VDC's options; 0xFFFF = none given
    int16_t on_second_q;     // options the opcode already has on the array's second queue
    bool filed_before;       // another SDB with this opcode was registered first
    std::vector<int> set;    // options then set for the opcode on sdbq
};

class RegistrationOptions : public OpcRegister, public testing::WithParamInterface<RegCase> {};

TEST_P(RegistrationOptions, OptionsSetOnTheServiceQueue) {
    const RegCase &c = GetParam();
    const uint32_t opcode = c.kind == kQuery ? kQueryOpc : c.kind == kCrDel ? kCrDelOpc : kUpdateOpc;
    reading(c.flags, c.mts_opt);
    if (c.on_second_q != -1) {
        ASSERT_EQ(mts_options_set(second_q_, opcode, c.on_second_q), 0);
    }
    if (c.filed_before) {
        ASSERT_EQ(reg("first"), 0u);
    }
    pf_record_calls(1);

    EXPECT_EQ(reg("second"), 0u);

    EXPECT_EQ(options_set(sdbq_, opcode), c.set);
    EXPECT_TRUE(options_set(other_q_, opcode).empty());
    EXPECT_TRUE(options_set(second_q_, opcode).empty());
    const qorm_sdb_mts_msg_info_t *filed = handler_record(opcode);
    const bool answers_filed = c.kind != kQuery || (c.flags & QORM_SBCR_READ_TOKENS) != 0;
    ASSERT_EQ(filed != nullptr, answers_filed);
    if (filed != nullptr) {
        EXPECT_EQ(filed->msg_type, c.kind == kQuery   ? QORM_MSG_TYPE_TOKEN_QUERY
                                   : c.kind == kCrDel ? QORM_MSG_TYPE_CREATE_DEL
                                                      : QORM_MSG_TYPE_UPDATE);
    }
}

constexpr uint32_t kToken = QORM_SBCR_READ_TOKENS;
constexpr uint32_t kLatest = QORM_SBCR_READ_LATEST;

INSTANTIATE_TEST_SUITE_P(
    Table, RegistrationOptions,
    testing::Values(
        // The answer opcode: always 0x11, whatever was given, also when filed already; none in LATEST.
        RegCase{"QueryIgnoresGivenOptions", kQuery, kToken, 0x1, -1, false, {0x11}},
        RegCase{"QueryFiledBeforeIsSetAgain", kQuery, kToken, 0xFFFF, -1, true, {0x11}},
        RegCase{"QueryIgnoresTheQueueArray", kQuery, kToken, 0xFFFF, 0x10, false, {0x11}},
        RegCase{"QueryNotInLatest", kQuery, kLatest, 0xFFFF, -1, false, {}},
        // Create/delete: the VDC's options, or 0x11 when none were given; nothing when a queue has it.
        RegCase{"CrDelDefault", kCrDel, kToken, 0xFFFF, -1, false, {0x11}},
        RegCase{"CrDelGivenZero", kCrDel, kToken, 0, -1, false, {0}},
        RegCase{"CrDelGiven", kCrDel, kLatest, 0x1, -1, false, {0x1}},
        RegCase{"CrDelRegisteredOnAQueue", kCrDel, kToken, 0xFFFF, 0x10, false, {}},
        RegCase{"CrDelFiledBeforeIsProbedAgain", kCrDel, kToken, 0xFFFF, -1, true, {0x11}},
        // Update: like create/delete when no queue has it; else that queue's options made persistent.
        RegCase{"UpdateDefault", kUpdate, kToken, 0xFFFF, -1, false, {0x11}},
        RegCase{"UpdateGiven", kUpdate, kToken, 0x1, -1, false, {0x1}},
        RegCase{"UpdatePersistentOnlyOnAQueue", kUpdate, kToken, 0xFFFF, 0x1, false, {0x11}},
        RegCase{"UpdateRegisteredMadePersistent", kUpdate, kToken, 0x1, 0x10, false, {0x11}},
        RegCase{"UpdateRegisteredPersistentKept", kUpdate, kToken, 0x1, 0x11, false, {0x11}},
        RegCase{"UpdateFiledBeforeIsLeftAlone", kUpdate, kToken, 0xFFFF, -1, true, {}},
        RegCase{"UpdateNoOptionsInLatest", kUpdate, kLatest, 0x1, 0x10, false, {}}),
    [](const testing::TestParamInfo<RegCase> &i) { return i.param.name; });

// "registering update mts_opc" is logged once the opcode's record is
// made: an update opcode whose record cannot be made logs nothing of it.
TEST_F(OpcRegister, AnUpdateRecordThatCannotBeMadeIsNotLoggedAsRegistering) {
    ASSERT_EQ(reg("first"), 0u);  // every opcode the two SDBs share is filed now
    qorm_sdb_mts_msg_info_t *removed = nullptr;
    ASSERT_EQ(qorm_sdb_mts_msg_db_remove(qorm_msg_info_db, kUpdateOpc, &removed), 0u);
    qorm_sdb_mts_msg_info_destroy(removed);
    qt::capture_debug();
    // What "second" allocates before its update opcode's record; the next fails.
    test_tracker::fail_nth(1000, false);
    ASSERT_EQ(reg("second"), 0u);
    const uint32_t before_update = test_tracker::attempts_since_armed() - 1;
    ASSERT_EQ(qorm_sdb_mts_msg_db_remove(qorm_msg_info_db, kUpdateOpc, &removed), 0u);
    qorm_sdb_mts_msg_info_destroy(removed);
    qt::capture_debug();

    test_tracker::fail_nth(before_update + 1, false);
    EXPECT_EQ(reg("second"), QORM_ERR_NO_MEMORY);
    test_tracker::fail_nth(0, false);
    EXPECT_EQ(handler_record(kUpdateOpc), nullptr);
    EXPECT_TRUE(qt::dbg_matching(QORM_DBG_DEBUG, "registering update mts_opc[" + std::to_string(kUpdateOpc) + "]")
                    .empty());

    // Made, it is logged, under the registration.
    qt::capture_debug();
    EXPECT_EQ(reg("second"), 0u);
    const auto lines =
        qt::dbg_matching(QORM_DBG_DEBUG, "): registering update mts_opc[" + std::to_string(kUpdateOpc) + "]\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(qt::named_operation(lines[0]), "qorm_sdb_subscriber_mts_opc_register") << lines[0];
}

TEST_F(OpcRegister, MissingRecordIsRefused) {
    qt::capture_stdout([&] {
        EXPECT_EQ(qorm_sdb_subscriber_mts_opc_register(kVdc, sdbq_, queues_, 2, nullptr), 15u);
        EXPECT_EQ(qorm_sdb_subscriber_register_pblr_query_handler(kVdc, sdbq_, queues_, 2, nullptr), 15u);
    });
    EXPECT_EQ(handler_record(kQueryOpc), nullptr);
}

TEST_F(OpcRegister, NoOpcRegFilesNothing) {
    reading(QORM_SBCR_READ_TOKENS | QORM_SBCR_NO_OPC_REG, 0xFFFF);
    pf_record_calls(1);
    EXPECT_EQ(reg("first"), 0u);
    for (uint32_t opc : {kQueryOpc, kCrDelOpc, kUpdateOpc, MTS_OPC_VDC_SHARE_UNSHARE}) EXPECT_EQ(handler_record(opc), nullptr);
    EXPECT_EQ(pf_calls("mts_options_set"), 0u);
}

TEST_F(OpcRegister, GlobalSdbFilesEverythingButUpdates) {
    EXPECT_EQ(reg("global"), 0u);
    for (uint32_t opc : {kQueryOpc, kCrDelOpc, MTS_OPC_VDC_SHARE_UNSHARE, MTS_OPC_SYSMGR_VDC_GSYNC_DONE_SHARE})
        EXPECT_NE(handler_record(opc), nullptr) << opc;
    EXPECT_EQ(handler_record(kUpdateOpc), nullptr);
}

TEST_F(OpcRegister, SdbWithoutQueryOpcodeStillFilesTheRest) {
    file({{"noquery", 1005, 0, 0}});
    EXPECT_EQ(reg("noquery"), 0u);
    EXPECT_EQ(handler_record(kQueryOpc), nullptr);
    EXPECT_NE(handler_record(kCrDelOpc), nullptr);
    EXPECT_NE(handler_record(1005), nullptr);
}

TEST_F(OpcRegister, ShareOpcodesAreTriedOnlyByTheFirstRegistration) {
    reading(QORM_SBCR_READ_LATEST, 0xFFFF);
    // Filing the create/delete opcode works; both share/unshare opcodes are refused.
    pf_script("adb_insert", 2, 2, 0x41010002);
    qt::capture_debug();
    EXPECT_EQ(reg("first"), 0u);
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "): MTS_OPC_VDC_SHARE_UNSHARE registration failed or already donefailed.")
                  .size(),
              1u);
    EXPECT_EQ(handler_record(MTS_OPC_VDC_SHARE_UNSHARE), nullptr);
    EXPECT_NE(handler_record(kUpdateOpc), nullptr);  // the rest went on

    pf_record_calls(1);
    EXPECT_EQ(reg("second"), 0u);
    EXPECT_EQ(handler_record(MTS_OPC_VDC_SHARE_UNSHARE), nullptr);
    EXPECT_TRUE(options_set(sdbq_, MTS_OPC_VDC_SHARE_UNSHARE).empty());
}

TEST_F(OpcRegister, WithoutAQueueArrayRegistrationStopsAtCreateDelete) {
    uint32_t rc = 0;
    qt::capture_stdout(
        [&] { rc = qorm_sdb_subscriber_mts_opc_register(kVdc, sdbq_, nullptr, 2, record(full("first"))); });
    EXPECT_EQ(rc, 15u);
    EXPECT_NE(handler_record(kQueryOpc), nullptr);
    EXPECT_EQ(handler_record(kCrDelOpc), nullptr);
    EXPECT_EQ(handler_record(kUpdateOpc), nullptr);

    // With a count of 0 nothing is probed and options are always set.
    pf_record_calls(1);
    EXPECT_EQ(mts_options_set(other_q_, kCrDelOpc, 0x11), 0);
    EXPECT_EQ(reg("first", 0), 0u);
    EXPECT_EQ(options_set(sdbq_, kCrDelOpc), std::vector<int>{0x11});
    EXPECT_EQ(pf_calls("mts_options_get"), 0u);
}

TEST_F(OpcRegister, FailedOptionsAreReportedInTheRecordAndTheHistory) {
    qt::capture_debug();
    // The answer opcode's set fails (only an assertion), then create/delete's, then the update's.
    pf_script("mts_options_set", 1, 0, kSetFails);
    EXPECT_EQ(reg("first"), 0u);
    EXPECT_NE(last_stdout_.find("Func name: qorm_sdb_subscriber_register_pblr_query_handler"), std::string::npos);
    EXPECT_EQ(record(full("first"))->rcode, QORM_SYSERR_MTS_OPTIONS);
    // Each named after the operation that set the options.
    const std::pair<uint32_t, const char *> reports[] = {
        {kCrDelOpc, "qorm_internal_sdb_subs_mts_options_set_register"},
        {kUpdateOpc, "qorm_sdb_subscriber_mts_opc_register"}};
    for (const auto &[opc, operation] : reports) {
        const std::string text = "): opc: " + std::to_string(opc) + " failed mts_err[";
        const auto events = qt::hist_matching(QORM_EVENT_CODE(QORM_ERROR_EVENT), text);
        ASSERT_EQ(events.size(), 1u) << opc;
        EXPECT_NE(events[0].find("] mts_options[11]"), std::string::npos) << events[0];
        EXPECT_EQ(qt::named_operation(events[0]), operation) << events[0];
    }
}

TEST_F(OpcRegister, FailingToMakeARegisteredUpdatePersistentIsAnOptionChangeFailure) {
    ASSERT_EQ(mts_options_set(second_q_, kUpdateOpc, 0x10), 0);
    reg("first");  // files everything; leaves the update's options as they were on the queue
    file({{"third", 1006}});
    ASSERT_EQ(mts_options_set(other_q_, 1006, 0x10), 0);
    // Every set fails: the answer's and create/delete's are only reported, the update's is not.
    pf_script("mts_options_set", 1, 0, kSetFails);
    EXPECT_EQ(reg("third"), 16u);
    EXPECT_NE(last_stdout_.find("Func name: qorm_sdb_subscriber_mts_opc_register"), std::string::npos);
}

TEST(MtsOptionWord, RegisteredAndPersistentBits) {
    struct Case {
        int16_t options;
        uint32_t registered, persistent;
    };
    const Case cases[] = {{-1, 0, 0}, {0x10, 1, 0}, {0x11, 1, 1}, {0x1, 0, 1}, {0, 0, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(qorm_is_mts_opc_registered(c.options), c.registered) << c.options;
        EXPECT_EQ(qorm_is_mts_opc_persistent(c.options), c.persistent) << c.options;
    }
}

}  // namespace
}  // namespace sub
