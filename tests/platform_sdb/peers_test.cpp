// SPDX-License-Identifier: Apache-2.0
// The scripted peers: the fake publisher answering token queries, and the
// VDC manager's notifications.
#include <cstring>
#include <functional>

#include "platform/sdb_peers.h"
#include "sdb_fixture.h"

namespace {

const std::string kUriA = "volatile:/dev/shm/peer_a";
const std::string kUriB = "volatile:/dev/shm/peer_b";
// The publisher made in SetUp() and the queries sent by ask() share this opcode, and the response
// is expected to carry it too.
constexpr uint32_t kQueryOpc = 4200;

// Lays out a full-size query: 4 bytes of uuid in host byte order, then a 256-byte URI field, 260
// in all. At most 255 URI bytes are copied into the zeroed buffer, so the field ends in a NUL even
// for a longer URI.
Bytes query(uint32_t uuid, const std::string &uri) {
    Bytes q(260, 0);
    memcpy(q.data(), &uuid, 4);
    memcpy(q.data() + 4, uri.data(), std::min<size_t>(uri.size(), 255));
    return q;
}

class PeersTest : public SdbTest {
protected:
    // The base SetUp() comes first because it resets the platform that the SDBs, the queue and the
    // publisher are then made on. sub_ registers no opcodes: it sends queries and takes in their
    // responses.
    void SetUp() override {
        SdbTest::SetUp();
        ASSERT_EQ(sdb_pub_create(kUriA.c_str()), 0u);
        ASSERT_EQ(sdb_pub_create(kUriB.c_str()), 0u);
        ASSERT_EQ(sdb_pub_write(kUriB.c_str(), "k", 1, "v", 1), 0u);
        sub_ = open_queue(100, {});
        pub_ = sdb_fake_pub_new(300, 1, kQueryOpc);
        ASSERT_NE(pub_, nullptr);
    }
    // The publisher is freed before the base teardown resets the platform under it.
    void TearDown() override {
        sdb_fake_pub_free(pub_);
        SdbTest::TearDown();
    }

    // Send a query the way the library does; its request/response token.
    uint32_t ask(const Bytes &payload) {
        mts_msg_t h{};
        h.magic = MTS_MSG_MAGIC;
        // The header holds nothing but the magic before this call, so the token read from it
        // afterwards is the one the send put there.
        EXPECT_EQ(fu_mts_send_notify(sub_, kQueryOpc, payload.data(), static_cast<uint32_t>(payload.size()), &h), 1);
        return mts_rr_token_get(&h);
    }

    // The answer to the query of `token`; opcode 0 when none came.
    Received answer(uint32_t token) {
        // Selecting responses by token lets a test collect its answers in any order. With no
        // match, receive() gives up after the fixture's short timeout and returns opcode 0.
        fu_mts_recv_sel_t sel{};
        sel.w[0] = FU_MTS_SEL_SELECTIVE;
        sel.w[2] = FU_MTS_SEL_RESPONSE;
        sel.w[3] = token;
        return receive(sub_, &sel);
    }

    // Queries are indexed from 0 in arrival order over the whole test, across pumps; malformed and
    // unanswered ones take an index too.
    sdb_fake_query_t query_at(uint32_t i) {
        sdb_fake_query_t q{};
        EXPECT_EQ(sdb_fake_pub_query_at(pub_, i, &q), 0u);
        return q;
    }

    uint32_t sub_ = 0;
    sdb_fake_pub_t *pub_ = nullptr;
};

// Parses the payload as a context area and copies out its single entry, so the result does not
// depend on r staying alive.
std::pair<std::string, Bytes> only_entry(const Received &r) {
    sdb_context_entry_t *e = nullptr;
    uint32_t n = 0, len = 0;
    EXPECT_EQ(sdb_get_context_buf_n(r.payload.data(), static_cast<uint32_t>(r.payload.size()), &e, &n, &len), 0u);
    EXPECT_EQ(len, r.payload.size()) << "nothing before or after the area";
    // ASSERT_* cannot be used in a function that returns a value, so the failure is recorded by
    // hand. Returning here keeps e[0] from being read when the list is empty.
    if (n != 1) {
        ADD_FAILURE() << n << " entries";
        return {};
    }
    return {e[0].uri, Bytes(e[0].token->bytes, e[0].token->bytes + e[0].token->len)};
}

TEST_F(PeersTest, PumpedPublisherAnswersWithTheSdbsContext) {
    const uint32_t t = ask(query(0xABCD, kUriB));
    EXPECT_EQ(sdb_fake_pub_pump(pub_, 5, 100), 1u) << "one query, though five may be handled";
    const Received r = answer(t);
    ASSERT_EQ(r.opcode, kQueryOpc) << "the response carries the query's opcode";
    EXPECT_EQ(only_entry(r), std::make_pair(kUriB, context_of(kUriB)));
    const sdb_fake_query_t q = query_at(0);
    EXPECT_EQ(q.uuid, 0xABCDu);
    EXPECT_STREQ(q.uri, kUriB.c_str());
    EXPECT_EQ(q.payload_len, 260u);
    EXPECT_EQ(q.answered, 1u);
    EXPECT_EQ(sdb_fake_pub_pump(pub_, 5, 0), 0u) << "nothing waits";
}

TEST_F(PeersTest, ThreadedPublisherAnswersInArrivalOrder) {
    // The first answer comes late: the later ones still follow it.
    const sdb_fake_step_t late{SDB_FAKE_LATE, 50, nullptr, nullptr, 0};
    // Pushed before any query is sent, so the first query takes it and the other two fall back to
    // the default step.
    ASSERT_EQ(sdb_fake_pub_push(pub_, &late), 0u);
    ASSERT_EQ(sdb_fake_pub_start(pub_), 0u);
    EXPECT_EQ(sdb_fake_pub_start(pub_), SDB_ERR_INVALID);
    const uint32_t t1 = ask(query(1, kUriA));
    const uint32_t t2 = ask(query(2, kUriB));
    const uint32_t t3 = ask(query(3, kUriA));
    ASSERT_EQ(sdb_fake_pub_wait(pub_, 3, 5000), 3u);
    // The thread is stopped before the responses and the query records are looked at, so that
    // neither changes meanwhile.
    sdb_fake_pub_stop(pub_);

    // Drained without a selector: fetching by token through answer() would hide the order in which
    // the responses arrived.
    const std::vector<Received> got = drain(sub_);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].token, t1);
    EXPECT_EQ(got[1].token, t2);
    EXPECT_EQ(got[2].token, t3);
    EXPECT_EQ(only_entry(got[0]).first, kUriA);
    EXPECT_EQ(only_entry(got[1]).first, kUriB);
    EXPECT_EQ(only_entry(got[2]).first, kUriA);
    EXPECT_EQ(query_at(0).mode, SDB_FAKE_LATE);
    EXPECT_EQ(query_at(1).mode, SDB_FAKE_ANSWER);
}

TEST_F(PeersTest, StepsShapeTheAnswers) {
    // Two bytes that form no context area, so this case compares the payload itself instead of
    // using only_entry().
    const Bytes raw = {0xDE, 0xAD};
    struct Case {
        const char *what;
        sdb_fake_step_t step;
        std::string asked;
        bool answered;
        // Runs only when an answer came; null where none is expected.
        std::function<void(const Received &)> check;
    };
    const Case cases[] = {
        {"silent", {SDB_FAKE_SILENT, 0, nullptr, nullptr, 0}, kUriA, false, nullptr},
        {"empty list", {SDB_FAKE_EMPTY, 0, nullptr, nullptr, 0}, kUriA, true,
         [](const Received &r) {
             sdb_context_entry_t *e = nullptr;
             // Starts at 9 so that a parse which never sets the count cannot pass for an empty
             // list.
             uint32_t n = 9, len = 0;
             EXPECT_EQ(sdb_get_context_buf_n(r.payload.data(), static_cast<uint32_t>(r.payload.size()), &e, &n, &len), 0u);
             EXPECT_EQ(n, 0u);
         }},
        {"another URI", {SDB_FAKE_OTHER_URI, 0, kUriB.c_str(), nullptr, 0}, kUriA, true,
         [](const Received &r) { EXPECT_EQ(only_entry(r), std::make_pair(kUriB, context_of(kUriB))); }},
        {"raw bytes", {SDB_FAKE_RAW, 0, nullptr, raw.data(), 2}, kUriA, true,
         [&](const Received &r) { EXPECT_EQ(r.payload, raw); }},
        {"an SDB that does not exist", {SDB_FAKE_ANSWER, 0, nullptr, nullptr, 0}, "volatile:/dev/shm/none", false, nullptr},
    };
    uint32_t i = 0;
    for (const Case &c : cases) {
        // Each round pushes one step, sends one query and pumps once, so a step meets its own
        // query and i stays equal to the query's index.
        ASSERT_EQ(sdb_fake_pub_push(pub_, &c.step), 0u) << c.what;
        const uint32_t t = ask(query(9, c.asked));
        // The pump counts queries handled, not answers sent: the silent case returns 1 as well.
        ASSERT_EQ(sdb_fake_pub_pump(pub_, 1, 1000), 1u) << c.what;
        const Received r = answer(t);
        EXPECT_EQ(r.opcode != 0, c.answered) << c.what;
        EXPECT_EQ(query_at(i++).answered, c.answered ? 1u : 0u) << c.what;
        if (c.check && r.opcode != 0) c.check(r);
    }
}

TEST_F(PeersTest, DestroyedSdbIsAnsweredWithItsLastContext) {
    // Taken before the destroy, to compare with the answer given after it. A destroyed SDB differs
    // here from one that never existed, which gets no answer in StepsShapeTheAnswers.
    const Bytes last = context_of(kUriB);
    ASSERT_EQ(sdb_pub_destroy(kUriB.c_str()), 0u);
    const uint32_t t = ask(query(1, kUriB));
    ASSERT_EQ(sdb_fake_pub_pump(pub_, 1, 1000), 1u);
    EXPECT_EQ(only_entry(answer(t)), std::make_pair(kUriB, last));
}

TEST_F(PeersTest, MalformedQueriesAreNeverAnswered) {
    Bytes no_nul(260, 'x');
    // In order: too short for the uuid, a uuid without any URI field, a full-size field without a
    // NUL, and a shorter field without one.
    const Bytes cases[] = {Bytes{1, 2, 3}, Bytes{1, 2, 3, 4}, no_nul, Bytes(100, 'y')};
    for (const Bytes &q : cases) {
        const uint32_t t = ask(q);
        ASSERT_EQ(sdb_fake_pub_pump(pub_, 1, 1000), 1u) << q.size();
        EXPECT_EQ(answer(t).opcode, 0u) << q.size();
    }
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(query_at(i).malformed, 1u) << i;
        EXPECT_EQ(query_at(i).answered, 0u) << i;
    }
    // A short query whose field still holds its NUL is a query.
    Bytes shortq(4 + kUriA.size() + 1, 0);
    // Only the first uuid byte is set; the zero fill supplies the other three and the NUL after
    // the URI. With the 24 characters of kUriA the query is 29 bytes long, its NUL at index 28.
    shortq[0] = 5;
    memcpy(shortq.data() + 4, kUriA.data(), kUriA.size());
    const uint32_t t = ask(shortq);
    ASSERT_EQ(sdb_fake_pub_pump(pub_, 1, 1000), 1u);
    EXPECT_EQ(only_entry(answer(t)).first, kUriA);
}

TEST_F(PeersTest, DefaultStepAppliesWhenNoneIsPushed) {
    const sdb_fake_step_t silent{SDB_FAKE_SILENT, 0, nullptr, nullptr, 0};
    ASSERT_EQ(sdb_fake_pub_set_default(pub_, &silent), 0u);
    // The pushed step is used up by the first query, which is answered; the second finds none left
    // and gets the silent default.
    const sdb_fake_step_t answer_once{SDB_FAKE_ANSWER, 0, nullptr, nullptr, 0};
    ASSERT_EQ(sdb_fake_pub_push(pub_, &answer_once), 0u);
    const uint32_t t1 = ask(query(1, kUriA));
    const uint32_t t2 = ask(query(2, kUriA));
    ASSERT_EQ(sdb_fake_pub_pump(pub_, 2, 1000), 2u);
    EXPECT_NE(answer(t1).opcode, 0u);
    EXPECT_EQ(answer(t2).opcode, 0u);

    const sdb_fake_step_t bad_mode{99, 0, nullptr, nullptr, 0}, other_without_uri{SDB_FAKE_OTHER_URI, 0, nullptr, nullptr, 0};
    // Unusable steps are refused when they are handed over, before any query could meet them.
    EXPECT_EQ(sdb_fake_pub_push(pub_, &bad_mode), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_fake_pub_push(pub_, &other_without_uri), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_fake_pub_set_default(pub_, nullptr), SDB_ERR_INVALID);
}

TEST_F(PeersTest, VdcManagerSendsShareNotifications) {
    sdb_vdcmgr_t *m = sdb_vdcmgr_new(400, 1);
    ASSERT_NE(m, nullptr);
    const uint32_t listener = open_queue(500, {20511, 10263});
    const uint16_t ids[] = {2, 3};

    int32_t receivers = 0;
    ASSERT_EQ(sdb_vdcmgr_notify(m, 20511, 1, ids, 2, &receivers), 0u);
    EXPECT_EQ(receivers, 1);
    Received r = receive(listener);
    EXPECT_EQ(r.opcode, 20511u);
    const uint32_t oper = 1, n = 2;
    // The expected payload is a 4-byte operation, a 4-byte count and 2 bytes for each id: 4 + 4 +
    // 2 * 2 = 12.
    Bytes want(12);
    memcpy(want.data(), &oper, 4);
    memcpy(want.data() + 4, &n, 4);
    memcpy(want.data() + 8, ids, 4);
    EXPECT_EQ(r.payload, want);

    // Posted: sent by a pump once due, or by the manager's thread.
    ASSERT_EQ(sdb_vdcmgr_post(m, 0, 10263, 3, ids, 1), 0u);
    ASSERT_EQ(sdb_vdcmgr_post(m, 60000, 10263, 2, ids, 1), 0u);
    // Of the two posts only the one with delay 0 is due, so one is sent and the one with delay
    // 60000 stays pending.
    EXPECT_EQ(sdb_vdcmgr_pump(m), 1u);
    EXPECT_EQ(sdb_vdcmgr_pending(m), 1u);
    EXPECT_EQ(receive(listener).opcode, 10263u);

    ASSERT_EQ(sdb_vdcmgr_start(m), 0u);
    ASSERT_EQ(sdb_vdcmgr_post(m, 20, 20511, 2, ids + 1, 1), 0u);
    Received later;
    // Each receive waits for one short timeout slice, so the loop allows the manager's thread up
    // to 50 slices and ends at the first message.
    for (int i = 0; i < 50 && later.opcode == 0; ++i) later = receive(listener);
    EXPECT_EQ(later.opcode, 20511u);
    ASSERT_EQ(later.payload.size(), 10u);
    // One id makes 8 + 2 = 10 bytes; ids + 1 points at the 3, whose low byte comes right after the
    // two 4-byte fields.
    EXPECT_EQ(later.payload[8], 3);
    EXPECT_EQ(sdb_vdcmgr_pending(m), 1u) << "the far one still waits";
    sdb_vdcmgr_free(m);
}

}  // namespace
