// SPDX-License-Identifier: Apache-2.0
// The publisher's answer to a token query: the SDB's context, sent back as
// the response to the query, and nothing for what cannot be answered.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fu.h"
#include "platform/mts.h"
#include "platform/mts_service.h"
#include "platform/sdb.h"
#include "platform/sdb_publisher.h"
#include "platform/sysmgr.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "qorm/qorm_msg_db.h"
#include "qorm/qorm_publisher.h"
#include "support/test_tracker.h"
#include "support/testkit_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the handler that answers token queries, between a publisher queue and an asker queue opened
// on the same VDC. SetUp files the handler under the query opcode and creates an SDB with one key,
// so each test starts with a context to send. A test builds the query's bytes, hands them to the
// filed handler, and judges the outcome by the handler's result, by what reached the asker's
// queue, and by the call, allocation and error records. Failures are scripted inside a test, after
// SetUp has made its own calls.
constexpr uint16_t kVdc = 2;
constexpr uint32_t kPublisherSap = 700;
constexpr uint32_t kAskerSap = 800;
constexpr uint32_t kQueryOpc = 4000;

class Responder : public testing::Test {
  protected:
    void SetUp() override {
        pf_set_srv_type(3);
        pf_set_vdc(kVdc);
        // Bounds the wait in response(), where a query left unanswered ends the receive with a
        // non-zero result.
        pf_set_setting(nullptr, "mts_recv_timeout_ms", 20);
        pub_q_ = mts_queue_open(kPublisherSap, kVdc, 0);
        asker_q_ = mts_queue_open(kAskerSap, kVdc, 0);
        // The publisher queue has to be open by now, because registration also sets the opcode's
        // options on it.
        ASSERT_EQ(qorm_register_token_query_opc(pub_q_, kQueryOpc), 0u);
        ASSERT_EQ(sdb_pub_create(uri_.c_str()), 0u);
        ASSERT_EQ(sdb_pub_write(uri_.c_str(), "k", 1, "v", 1), 0u);
    }

    // A query is 260 bytes: a 4-byte uuid in host byte order, then a 256-byte URI field. The zero
    // fill supplies the terminating NUL, so the URI may be at most 255 bytes long.
    static Bytes query_for(const std::string &uri, uint32_t uuid = 0x99) {
        Bytes p(260, 0);
        memcpy(p.data(), &uuid, 4);
        memcpy(p.data() + 4, uri.data(), uri.size());
        return p;
    }

    // Hand a query from the asker to the handler filed for the opcode, as dispatch does.
    uint32_t ask(const Bytes &payload) { return ask_raw(payload.empty() ? nullptr : payload.data(), payload.size()); }
    // Finds the handler by opcode, as a dispatcher would, and calls it directly with a message
    // built around the payload. The message is freed here after the handler returns, whatever its
    // result.
    uint32_t ask_raw(const void *payload, size_t len) {
        qorm_sdb_mts_msg_info_t *filed = nullptr;
        qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, kQueryOpc, &filed);
        EXPECT_NE(filed, nullptr);
        // The lookup answers 0 for an unfiled opcode too, so the record pointer is what tells. A
        // fatal assertion cannot be used in a function that returns a value.
        if (filed == nullptr) return 0;
        mts_msg_t msg{};
        msg.magic = MTS_MSG_MAGIC;
        pf_msg_make(&msg, kQueryOpc, payload, static_cast<uint32_t>(len), mts_node_for_vdc(kVdc, 0), kAskerSap,
                    kVdc - 1);
        uint32_t rc = 0;
        // Output is kept in stdout_ because one failure path is also checked by what it prints.
        stdout_ = qt::capture_stdout([&] { rc = filed->handler(pub_q_, &msg); });
        pf_msg_free(&msg);
        return rc;
    }

    // The response that reached the asker; false when none came.
    bool response(Bytes *payload) {
        mts_msg_t msg{};
        msg.magic = MTS_MSG_MAGIC;
        if (fu_mts_recv(asker_q_, &msg, nullptr) != 0) return false;
        const auto *p = static_cast<const uint8_t *>(mts_payload_get(&msg));
        // Copied out before the message is dropped, since p points at the message's own payload.
        payload->assign(p, p + mts_payload_size(&msg));
        EXPECT_EQ(mts_sync_event_get(&msg), 1u);
        fu_mts_drop(asker_q_, &msg);
        return true;
    }

    static Bytes context_now(const std::string &uri) {
        Bytes t(SDB_TOKEN_LEN);
        uint32_t len = 0;
        // Asks the publisher side for the token without going through the handler, which gives the
        // tests an independent value to compare an answer with.
        EXPECT_EQ(sdb_pub_context(uri.c_str(), t.data(), SDB_TOKEN_LEN, &len), 0u);
        return t;
    }

    // The single (uri, token) an answer area holds.
    static std::pair<std::string, Bytes> entry_of(const Bytes &area) {
        sdb_context_entry_t *entries = nullptr;
        uint32_t count = 0, len = 0;
        // The parsed length must equal the whole area, so an answer with bytes left over after its
        // single entry fails.
        EXPECT_EQ(sdb_get_context_buf_n(area.data(), static_cast<uint32_t>(area.size()), &entries, &count, &len), 0u);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(len, area.size());
        // The expectations above do not stop the function, so this guards the access to
        // entries[0].
        if (count != 1) return {};
        const sdb_token_t *t = entries[0].token;
        // The token is copied by its own length, so comparing it with context_now() also checks
        // that it is SDB_TOKEN_LEN bytes long.
        return {entries[0].uri, Bytes(t->bytes, t->bytes + t->len)};
    }

    static std::vector<std::string> errors(const std::string &needle) {
        return qt::hist_matching(QORM_EVENT_CODE(QORM_ERROR_EVENT), needle);
    }

    // As a member it exists before SetUp creates the SDB, and being declared first it is destroyed
    // after the other members.
    qt::TempRoot root_;
    uint32_t pub_q_ = 0;
    uint32_t asker_q_ = 0;
    const std::string uri_ = "volatile:/dev/shm/2/alpha";
    std::string stdout_;
};

TEST_F(Responder, RegistrationFilesTheResponderAndRegistersTheOpcode) {
    qorm_sdb_mts_msg_info_t *filed = nullptr;
    qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, kQueryOpc, &filed);
    ASSERT_NE(filed, nullptr);
    EXPECT_EQ(filed->msg_type, QORM_MSG_TYPE_TOKEN_QUERY);
    EXPECT_EQ(filed->mts_opc, kQueryOpc);
    EXPECT_EQ(mts_options_get(pub_q_, kQueryOpc), 0x11);

    // Filed already: the insert's refusal is the result, the options are set all the same.
    ASSERT_EQ(mts_options_set(pub_q_, kQueryOpc, -1), 0);
    uint32_t rc = 0;
    qt::capture_stdout([&] { rc = qorm_register_token_query_opc(pub_q_, kQueryOpc); });
    EXPECT_NE(rc, 0u);
    // The options were overwritten with -1 just before, so 0x11 here can come only from the second
    // registration.
    EXPECT_EQ(mts_options_get(pub_q_, kQueryOpc), 0x11);
    qorm_sdb_mts_msg_info_t *still = nullptr;
    qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, kQueryOpc, &still);
    // The refused insert must leave the first record in place, not swap in a new one.
    EXPECT_EQ(still, filed);
}

TEST_F(Responder, AnswerIsTheSdbsCurrentContextArea) {
    EXPECT_EQ(ask(query_for(uri_)), QORM_SYSERR_MSG_CONSUMED);
    Bytes payload;
    ASSERT_TRUE(response(&payload));
    uint32_t len = 0;
    ASSERT_EQ(sdb_get_context_len(uri_.c_str(), &len), 0u);
    EXPECT_EQ(payload.size(), len);
    const auto [uri, token] = entry_of(payload);
    EXPECT_EQ(uri, uri_);
    EXPECT_EQ(token, context_now(uri_));
    // The handler's context buffer must be gone once the answer is sent, or each query would leak
    // one.
    EXPECT_EQ(test_tracker::stats().live_by_type[QORM_SDB_MEM_sdb_context_t], 0u);
}

TEST_F(Responder, DestroyedSdbIsAnsweredWithItsLastContext) {
    // Read before the destroy, as this is the value the answer is compared with afterwards.
    const Bytes last = context_now(uri_);
    ASSERT_EQ(sdb_pub_destroy(uri_.c_str()), 0u);
    EXPECT_EQ(ask(query_for(uri_)), QORM_SYSERR_MSG_CONSUMED);
    Bytes payload;
    ASSERT_TRUE(response(&payload));
    // The expected length comes from the call meant for destroyed SDBs, not from
    // sdb_get_context_len as in the live case.
    EXPECT_EQ(payload.size(), sdb_get_context_len_for_destroyed_sdb(uri_.c_str()));
    EXPECT_EQ(entry_of(payload).second, last);
}

TEST_F(Responder, StandbyAnswersNothing) {
    pf_set_supstate(SYSMGR_SUPSTATE_STANDBY);
    // The query still counts as consumed in standby; what is missing is the send.
    EXPECT_EQ(ask(query_for(uri_)), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(pf_calls("fu_mts_send_response"), 0u);
    EXPECT_EQ(mts_queue_pending(asker_q_), 0u);
}

struct MalformedCase {
    const char *name;
    Bytes payload;
};

// The fill byte is not NUL, so a payload made here has no terminator anywhere.
Bytes filled(size_t n) { return Bytes(n, 'x'); }

class MalformedQuery : public Responder, public testing::WithParamInterface<MalformedCase> {};

// The zero count for sdb_get_context_len shows that the payload is refused before its URI is used
// for a lookup.
TEST_P(MalformedQuery, IsConsumedWithoutAnswerOrLookup) {
    EXPECT_EQ(ask(GetParam().payload), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(pf_calls("sdb_get_context_len"), 0u);
    EXPECT_EQ(pf_calls("fu_mts_send_response"), 0u);
    EXPECT_EQ(mts_queue_pending(asker_q_), 0u);
}

// The sizes sit on the layout's edges: 4 bytes end right after the uuid, 5 leave one URI byte
// without a NUL, and 260 fill the field without one. The empty payload reaches the handler as a
// null pointer with length 0.
INSTANTIATE_TEST_SUITE_P(Payloads, MalformedQuery,
                         testing::Values(MalformedCase{"NoPayload", {}}, MalformedCase{"UuidOnly", filled(4)},
                                         MalformedCase{"UnterminatedShort", filled(5)},
                                         MalformedCase{"UnterminatedPart", filled(100)},
                                         MalformedCase{"UnterminatedField", filled(260)},
                                         // A NUL beyond the 256-byte field does not count.
                                         MalformedCase{"TerminatedTooLate", [] {
                                                           // The URI field covers offsets 4 to 259, and the
                                                           // single NUL is at 299.
                                                           Bytes b = filled(300);
                                                           b[299] = 0;
                                                           return b;
                                                       }()}),
                         [](const testing::TestParamInfo<MalformedCase> &i) { return i.param.name; });

TEST_F(Responder, QueryWithoutKnownLengthIsNotAnswered) {
    pf_script("sdb_get_context_len", 1, 1, SDB_ERR_STORAGE);
    // This counter is cumulative, so an unchanged value shows that no context buffer was allocated
    // while its length was unknown.
    const uint32_t allocs = test_tracker::stats().allocs_by_type[QORM_SDB_MEM_sdb_context_t];
    EXPECT_EQ(ask(query_for(uri_)), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(test_tracker::stats().allocs_by_type[QORM_SDB_MEM_sdb_context_t], allocs);
    EXPECT_EQ(pf_calls("fu_mts_send_response"), 0u);
}

TEST_F(Responder, ContextThatCannotBeReadIsReportedAndNotAnswered) {
    pf_script("sdb_set_context", 1, 1, SDB_ERR_STORAGE);
    EXPECT_EQ(ask(query_for(uri_)), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(errors("): uri " + uri_ + " set_context failed. 0x411a0006").size(), 1u);
    // This failure is reported twice: as an error event, and on standard output with the handler's
    // name.
    EXPECT_NE(stdout_.find("Func name: qorm_sdb_sharedb_token_query_handler"), std::string::npos);
    EXPECT_EQ(pf_calls("fu_mts_send_response"), 0u);
    EXPECT_EQ(test_tracker::stats().live_by_type[QORM_SDB_MEM_sdb_context_t], 0u);
}

TEST_F(Responder, NoMemoryForTheContextIsTheOnlyOtherResult) {
    uint32_t len = 0;
    // Read before the allocation failure is armed, because the expected error text quotes this
    // length.
    ASSERT_EQ(sdb_get_context_len(uri_.c_str(), &len), 0u);
    test_tracker::fail_nth(1, false);
    // Running out of memory gives 1, where the other failures in these tests still give the
    // consumed result.
    EXPECT_EQ(ask(query_for(uri_)), 1u);
    EXPECT_EQ(errors("): uri " + uri_ + " malloc failed for ctxtlen " + std::to_string(len)).size(), 1u);
    EXPECT_EQ(pf_calls("fu_mts_send_response"), 0u);
}

TEST_F(Responder, ResponseThatCannotBeSentIsReported) {
    pf_script("fu_mts_send_response", 1, 1, EHOSTUNREACH);
    EXPECT_EQ(ask(query_for(uri_)), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(errors("): uri " + uri_ + " mts_send failed. err " + std::to_string(EHOSTUNREACH)).size(), 1u);
    // A failed send must not leave the context buffer allocated.
    EXPECT_EQ(test_tracker::stats().live_by_type[QORM_SDB_MEM_sdb_context_t], 0u);
}

}  // namespace
