// SPDX-License-Identifier: Apache-2.0
// Opening SDBs: LATEST, TOKEN resume with the missed notifications sent
// again, tokens that cannot resume (one SDB_ERR_TRY_AGAIN, then a full
// resync), and the arguments the library passes.
#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/sdb_peers.h"
#include "platform/testkit.h"
#include "sdb_fixture.h"

namespace {

// Drives an SDB from both sides: publish() sends numbered changes through pub_ and takes them off
// sub_, and an open then decides from which context the subscriber goes on. A context is a token
// made of an instance and a sequence number; the SDB's log decides whether the changes after it
// can be sent again. The usual path is to publish, save a token, call restart_subscriber(), open
// with the token and drain sub_. What arrives there is checked along with the counters from
// info(), which tell a resume from a resync.
const std::string kUri = "volatile:/dev/shm/open_test";
constexpr uint32_t kUpd = 4100;

class OpenTest : public SdbTest {
protected:
    // The base class goes first, then the SDB, then the queues. sub_ names both opcodes the tests
    // wait for and receives changes even before an sdb_open; pub_ names none, so publish() can
    // expect one receiver.
    void SetUp() override {
        SdbTest::SetUp();
        ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
        sub_ = open_queue(100, {kUpd, SDB_OPC_RESYNC});
        pub_ = open_queue(200, {});
    }

    // Publish `n` changes "change 1".. and return their payloads as received.
    std::vector<Received> publish(int n) {
        // next_ runs on across calls: publish(2) and then publish(1) send "change 1" to "change
        // 3", so payloads stay distinct. The drain at the end leaves sub_ empty for whatever an
        // open or a resend sends later.
        for (int i = 1; i <= n; ++i) {
            const std::string data = "change " + std::to_string(next_++);
            int32_t receivers = -2;
            EXPECT_EQ(sdb_pub_publish(pub_, kUpd, kUri.c_str(), data.data(), static_cast<uint32_t>(data.size()), &receivers), 0u);
            EXPECT_EQ(receivers, 1);
        }
        return drain(sub_);
    }

    // The subscriber comes back as a new process does: SDB state forgotten,
    // a queue of its own (the one its opens subscribe).
    void restart_subscriber() {
        // The SDB and its log outlive this reset, which is what makes a resume possible. Messages
        // still waiting in the old queue are lost, and sub_ must take the new handle.
        sdb_stub_reset();
        mts_queue_close(sub_);
        fu_global.sap = 100;
        sub_ = open_queue(100, {kUpd, SDB_OPC_RESYNC});
    }

    sdb_stub_open_info_t info() {
        sdb_stub_open_info_t i{};
        EXPECT_EQ(sdb_stub_open_info(kUri.c_str(), &i), 0u);
        return i;
    }

    // Open with `tok` the way the library does: again while SDB_ERR_TRY_AGAIN,
    // at most `bound` times. The number of SDB_ERR_TRY_AGAIN answers.
    uint32_t open_retrying(const Bytes &tok, uint32_t *last, uint32_t bound = 10) {
        // For a token that cannot resume, the first open gives SDB_ERR_TRY_AGAIN and the second 0,
        // so the result is 1 and *last is 0. If the answer never changed, the result would be
        // `bound` with *last still SDB_ERR_TRY_AGAIN.
        uint32_t again = 0;
        for (uint32_t i = 0; i < bound; ++i) {
            *last = open_with(kUri, tok);
            if (*last != SDB_ERR_TRY_AGAIN) break;
            ++again;
        }
        return again;
    }

    uint32_t sub_ = 0, pub_ = 0;
    int next_ = 1;
};

TEST_F(OpenTest, LatestStartsAtTheCurrentContext) {
    // publish() has already taken both changes off the queue, so anything found there at the end
    // would have come from the open.
    publish(2);
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    const sdb_stub_open_info_t i = info();
    EXPECT_EQ(i.open, 1u);
    EXPECT_EQ(i.token_mode, 0u);
    EXPECT_EQ(Bytes(i.context, i.context + SDB_TOKEN_LEN), context_of(kUri));
    EXPECT_TRUE(drain(sub_).empty()) << "LATEST sends nothing again";
}

TEST_F(OpenTest, TokenResumeSendsTheMissedChangesAgain) {
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    const std::vector<Received> live = publish(5);
    ASSERT_EQ(live.size(), 5u);
    // live[1] is change 2, so changes 3, 4 and 5 are missed and again[i] must match live[i + 2].
    const Bytes saved = first_token(live[1].payload); // the subscriber saved the context of change 2

    // The subscriber restarts and resumes from its saved context.
    restart_subscriber();
    ASSERT_EQ(open_with(kUri, saved), 0u);
    const std::vector<Received> again = drain(sub_);
    ASSERT_EQ(again.size(), 3u);
    for (size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(again[i].opcode, kUpd);
        EXPECT_EQ(again[i].payload, live[i + 2].payload) << "change " << i + 3 << " byte for byte";
        // Each is newer than what the subscriber holds, in turn.
        EXPECT_EQ(sdb_refresh_context_buf_n(again[i].payload.data(), static_cast<uint32_t>(again[i].payload.size())), 0u);
    }
    // Change 3 is older than change 5, which the loop applied last. The loop has to keep the order
    // for the same reason: with 5 applied first, 3 and 4 would be stale.
    EXPECT_EQ(sdb_refresh_context_buf_n(live[2].payload.data(), static_cast<uint32_t>(live[2].payload.size())),
              SDB_ERR_CONTEXT_STALE);
    const sdb_stub_open_info_t i = info();
    EXPECT_EQ(i.token_mode, 1u);
    EXPECT_EQ(i.redelivered, 3u);
    EXPECT_EQ(i.resynced, 0u);
}

TEST_F(OpenTest, ResentNotificationsComeFromThePublishersVdc) {
    publish(1);
    const Bytes start = context_of(kUri);
    publish(1);
    restart_subscriber();
    ASSERT_EQ(open_with(kUri, start), 0u);
    mts_msg_t m{};
    m.magic = MTS_MSG_MAGIC;
    ASSERT_EQ(fu_mts_recv(sub_, &m, nullptr), 0u);
    mts_addr_t from{};
    ASSERT_EQ(mts_saddr_get(&m, &from), 0u);
    // The subscriber's own open causes this message, yet its source address must name the node of
    // VDC 1.
    EXPECT_EQ(from.node, mts_node_for_vdc(1, 0));
    EXPECT_EQ(m.vdc, 0u);
    fu_mts_drop(sub_, &m);
}

// A publisher back from a crash sends its last update again: the receiver
// gets the logged bytes, whose context it already holds.
TEST_F(OpenTest, ResendSendsTheLoggedUpdatesAgain) {
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    const std::vector<Received> live = publish(3);
    ASSERT_EQ(live.size(), 3u);
    for (const Received &r : live)
        ASSERT_EQ(sdb_refresh_context_buf_n(r.payload.data(), static_cast<uint32_t>(r.payload.size())), 0u);
    sdb_pub_info_t pi{};
    ASSERT_EQ(sdb_pub_get_info(kUri.c_str(), &pi), 0u);

    uint32_t sent = 99;
    // pi.seq is 3 here, so this asks for what comes after 1: changes 2 and 3, which are live[1]
    // and live[2].
    ASSERT_EQ(sdb_pub_resend(pub_, kUri.c_str(), pi.seq - 2, &sent), 0u);
    EXPECT_EQ(sent, 2u);
    const std::vector<Received> again = drain(sub_);
    ASSERT_EQ(again.size(), 2u);
    for (size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(again[i].opcode, kUpd);
        EXPECT_EQ(again[i].payload, live[i + 1].payload);
    }
    // A context equal to the one held is accepted; only an older one is stale. Otherwise a
    // receiver would refuse the very update that a returning publisher repeats.
    EXPECT_EQ(sdb_refresh_context_buf_n(again[1].payload.data(), static_cast<uint32_t>(again[1].payload.size())), 0u)
        << "the context already applied is taken again";

    EXPECT_EQ(sdb_pub_resend(pub_, kUri.c_str(), pi.seq, &sent), 0u);
    EXPECT_EQ(sent, 0u) << "nothing after the newest";
    // The largest number must mean "nothing after it" too: adding 1 to it would wrap to 0 and
    // select the whole log. The count output may be null.
    EXPECT_EQ(sdb_pub_resend(pub_, kUri.c_str(), UINT64_MAX, nullptr), 0u);
    EXPECT_TRUE(drain(sub_).empty());

    ASSERT_EQ(sdb_pub_destroy(kUri.c_str()), 0u);
    EXPECT_EQ(sdb_pub_resend(pub_, kUri.c_str(), 0, &sent), SDB_ERR_NOT_EXIST);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(sdb_pub_resend(pub_, nullptr, 0, &sent), SDB_ERR_INVALID);
}

TEST_F(OpenTest, ResumableTokensAreThoseTheLogCovers) {
    // With a limit of 2 the log holds changes 4 and 5, and its floor is 3, the newest number no
    // longer held. A token at 3 needs only 4 and 5 and resumes; one at 2 also needs 3, which is
    // gone.
    ASSERT_EQ(sdb_stub_set_log_limit(2), 0u);
    const std::vector<Received> live = publish(5);
    sdb_pub_info_t pi{};
    ASSERT_EQ(sdb_pub_get_info(kUri.c_str(), &pi), 0u);
    ASSERT_EQ(pi.floor, 3u);
    ASSERT_EQ(pi.log_count, 2u);

    struct Case {
        const char *what;
        Bytes tok;
        uint32_t tries_again; // SDB_ERR_TRY_AGAIN answers before the open
        uint32_t redelivered;
    };
    // Both parts of a token must fit: the last case has sequence 4, which the log covers, but an
    // instance changed by the XOR, so it ends in a resync.
    const Case cases[] = {
        {"older than the log", token(pi.instance, 2), 1, 0},
        {"the log's floor", token(pi.instance, 3), 0, 2},
        {"inside the log", token(pi.instance, 4), 0, 1},
        {"current", token(pi.instance, 5), 0, 0},
        {"beyond the current context", token(pi.instance, 6), 1, 0},
        {"another instance", token(pi.instance ^ 0xFF00, 4), 1, 0},
    };
    for (const Case &c : cases) {
        restart_subscriber();
        uint32_t rc = 0xDEAD;
        EXPECT_EQ(open_retrying(c.tok, &rc), c.tries_again) << c.what;
        ASSERT_EQ(rc, 0u) << c.what;
        const sdb_stub_open_info_t i = info();
        EXPECT_EQ(i.resynced, c.tries_again) << c.what;
        EXPECT_EQ(i.redelivered, c.redelivered) << c.what;
        const std::vector<Received> sent = drain(sub_);
        if (c.tries_again != 0) {
            // A full resync: the process is at the current context, and says so.
            EXPECT_EQ(Bytes(i.context, i.context + SDB_TOKEN_LEN), context_of(kUri)) << c.what;
            ASSERT_EQ(sent.size(), 1u) << c.what;
            EXPECT_EQ(sent[0].opcode, SDB_OPC_RESYNC);
            EXPECT_EQ(first_token(sent[0].payload), context_of(kUri));
        } else {
            ASSERT_EQ(sent.size(), c.redelivered) << c.what;
            // live[0] is change 1, so with two sent again the first is live[5 - 2 + 0] = live[3],
            // change 4.
            for (size_t k = 0; k < sent.size(); ++k) EXPECT_EQ(sent[k].payload, live[5 - c.redelivered + k].payload);
        }
        ASSERT_EQ(sdb_close(kUri.c_str()), 0u);
    }
}

TEST_F(OpenTest, TheLogKeepsAtLeastItsLimitAndItsFloorBelowIt) {
    // Cut back in batches: never fewer than the limit, never a gap below what it holds.
    constexpr uint32_t kLimit = 32;
    ASSERT_EQ(sdb_stub_set_log_limit(kLimit), 0u);
    uint64_t most = 0;
    for (uint64_t seq = 1; seq <= 100; ++seq) {
        publish(1);
        sdb_pub_info_t pi{};
        ASSERT_EQ(sdb_pub_get_info(kUri.c_str(), &pi), 0u);
        ASSERT_EQ(pi.seq, seq);
        EXPECT_GE(pi.log_count, std::min<uint64_t>(seq, kLimit)) << seq;
        // The slack is a sixteenth of the limit: at most 32 + 32 / 16 = 34 records. For the limit
        // of 2 in the test above it is 0, so exactly 2 are held there.
        EXPECT_LE(pi.log_count, kLimit + kLimit / 16) << seq;
        // The log holds floor + 1 to seq without a gap: at seq 100 with 33 records the floor would
        // be 67.
        EXPECT_EQ(pi.floor, seq - pi.log_count) << seq;
        most = std::max<uint64_t>(most, pi.log_count);
    }
    EXPECT_GT(most, kLimit);  // it did hold more between the cuts
    // A token the limit covers resumes with what it missed.
    sdb_pub_info_t pi{};
    ASSERT_EQ(sdb_pub_get_info(kUri.c_str(), &pi), 0u);
    restart_subscriber();
    uint32_t rc = 0xDEAD;
    // pi.seq is 100, so the token stands at 68 and changes 69 to 100 must come, 32 of them,
    // however many more the log holds at that moment.
    EXPECT_EQ(open_retrying(token(pi.instance, pi.seq - kLimit), &rc), 0u);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(info().redelivered, kLimit);
    ASSERT_EQ(sdb_close(kUri.c_str()), 0u);
}

TEST_F(OpenTest, TryAgainComesOncePerTokenForTheProcessLife) {
    const Bytes stale = token(0x5151, 1); // of no instance this SDB ever had
    uint32_t rc = 0;
    // There is no restart_subscriber() in this test: the process must remember which tokens it has
    // answered, and sdb_close() does not clear that memory.
    EXPECT_EQ(open_retrying(stale, &rc), 1u);
    ASSERT_EQ(rc, 0u);
    ASSERT_EQ(sdb_close(kUri.c_str()), 0u);
    EXPECT_EQ(open_retrying(stale, &rc), 0u) << "the same token again";
    ASSERT_EQ(rc, 0u);
    ASSERT_EQ(sdb_close(kUri.c_str()), 0u);
    EXPECT_EQ(open_retrying(token(0x5151, 2), &rc), 1u) << "another token has its own answer";
}

TEST_F(OpenTest, RecreatedSdbDoesNotResumeOldTokens) {
    publish(3);
    const Bytes old = context_of(kUri);
    ASSERT_EQ(sdb_pub_destroy(kUri.c_str()), 0u);
    // The token's one SDB_ERR_TRY_AGAIN is not used up by this failure, so it still comes once the
    // SDB is made again. The new SDB is another instance under the same URI, which is why the old
    // token cannot resume.
    EXPECT_EQ(open_with(kUri, old), SDB_ERR_NOT_EXIST) << "no SDB to open";
    ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
    uint32_t rc = 0;
    EXPECT_EQ(open_retrying(old, &rc), 1u);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(info().resynced, 1u);
}

TEST_F(OpenTest, ResyncMarkerIsConsumedByDispatch) {
    publish(1);
    uint32_t rc = 0;
    ASSERT_EQ(open_retrying(token(0x7777, 1), &rc), 1u);
    ASSERT_EQ(rc, 0u);
    mts_msg_t m{};
    m.magic = MTS_MSG_MAGIC;
    ASSERT_EQ(fu_mts_recv(sub_, &m, nullptr), 0u);
    ASSERT_EQ(mts_opc_get(&m), SDB_OPC_RESYNC);
    // Dispatch needs the message, so it comes before the drop. It also adds the marker to the
    // count that info() returns.
    EXPECT_EQ(sdb_dispatch(&m), 0u);
    fu_mts_drop(sub_, &m);
    EXPECT_EQ(info().markers, 1u);
}

TEST_F(OpenTest, AlreadyOpenIsAnsweredBeforeTheToken) {
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    EXPECT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), SDB_ERR_ALREADY_OPEN);
    EXPECT_EQ(open_with(kUri, context_of(kUri)), SDB_ERR_ALREADY_OPEN);
    // On a closed SDB these two bytes would be rejected for their format and the 0x9999 token
    // would get SDB_ERR_TRY_AGAIN. The same answer for each token shows that the open state is
    // looked at first.
    EXPECT_EQ(open_with(kUri, Bytes{1, 2}), SDB_ERR_ALREADY_OPEN);
    EXPECT_EQ(open_with(kUri, token(0x9999, 1)), SDB_ERR_ALREADY_OPEN) << "no SDB_ERR_TRY_AGAIN spent on it";
    ASSERT_EQ(sdb_close(kUri.c_str()), 0u);
    EXPECT_EQ(open_with(kUri, token(0x9999, 1)), SDB_ERR_TRY_AGAIN);
}

TEST_F(OpenTest, TokensOfAnotherFormatAreRejected) {
    // Empty, too short, one byte too long and, last, the right length with an instance of 0. They
    // are rejected outright, so a caller looping as open_retrying() does stops at the first
    // answer.
    const Bytes cases[] = {{}, Bytes{1, 2, 3}, Bytes(SDB_TOKEN_LEN + 1, 1), token(0, 1)};
    for (const Bytes &tok : cases) {
        EXPECT_EQ(open_with(kUri, tok), SDB_ERR_CONTEXT_REJECTED) << tok.size();
        EXPECT_EQ(info().open, 0u);
    }
}

TEST_F(OpenTest, TheTokenIsCopiedOnOpen) {
    publish(2);
    const Bytes saved = context_of(kUri);
    auto block = std::make_unique<uint8_t[]>(SDB_TOKEN_LEN);
    memcpy(block.get(), saved.data(), SDB_TOKEN_LEN);
    sdb_token_t tok{SDB_TOKEN_LEN, block.get()};
    const sdb_open_opt_t opt{SDB_OPEN_OPT_TOKEN, &tok};
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 1, &opt, 0), 0u);
    // The caller's record changes and its bytes go away.
    memset(block.get(), 0xEE, SDB_TOKEN_LEN);
    block.reset();
    tok = sdb_token_t{};
    // Moves the SDB's own context past the saved one, so the check below tells the saved token
    // from the current context as well as from the 0xEE bytes.
    publish(1);
    const sdb_stub_open_info_t i = info();
    EXPECT_EQ(Bytes(i.context, i.context + SDB_TOKEN_LEN), saved);
}

// Many SDBs known at once, their names prefixes of each other: each is
// open or closed on its own, and the one named like their common prefix
// is none of them.
TEST_F(OpenTest, ManySdbsAreEachOpenOrClosedOnTheirOwn) {
    std::vector<std::string> uris;
    // The run of x's makes some names prefixes of others: 2 gives "_xx2" and 23 gives "_xx23". The
    // first is opened below and the second is not, so a lookup that matched only a prefix would
    // mix them up.
    for (int i = 0; i < 150; ++i) uris.push_back(kUri + "_" + std::string(static_cast<size_t>(i % 7), 'x') + std::to_string(i));
    for (const std::string &u : uris) ASSERT_EQ(sdb_pub_create(u.c_str()), 0u) << u;
    for (size_t i = 0; i < uris.size(); i += 2) ASSERT_EQ(sdb_open(uris[i].c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    const auto open_of = [](const std::string &u) {
        sdb_stub_open_info_t i{};
        EXPECT_EQ(sdb_stub_open_info(u.c_str(), &i), 0u);
        return i.open != 0;
    };
    for (size_t i = 0; i < uris.size(); ++i) EXPECT_EQ(open_of(uris[i]), i % 2 == 0) << uris[i];
    EXPECT_FALSE(open_of(kUri));
    for (size_t i = 0; i < uris.size(); i += 2) {
        EXPECT_EQ(sdb_open(uris[i].c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), SDB_ERR_ALREADY_OPEN);
        EXPECT_EQ(sdb_close(uris[i].c_str()), 0u);
    }
    for (size_t i = 1; i < uris.size(); i += 2) EXPECT_EQ(sdb_close(uris[i].c_str()), SDB_ERR_NOT_OPEN);
    for (const std::string &u : uris) EXPECT_FALSE(open_of(u)) << u;
}

TEST_F(OpenTest, ArgumentsAreChecked) {
    Bytes t = context_of(kUri);
    sdb_token_t tok{SDB_TOKEN_LEN, t.data()};
    // The length is right but the bytes are missing, which is a bad argument and not a token of
    // another format, hence SDB_ERR_INVALID.
    sdb_token_t no_bytes{SDB_TOKEN_LEN, nullptr};
    const sdb_open_opt_t wrong_type{1, &tok}, no_token{SDB_OPEN_OPT_TOKEN, nullptr}, null_bytes{SDB_OPEN_OPT_TOKEN, &no_bytes};
    EXPECT_EQ(sdb_open(kUri.c_str(), 0, 0, nullptr, 0), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_open(kUri.c_str(), 2, 0, nullptr, 0), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 1), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, &wrong_type, 0), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, &no_token, 0), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, &null_bytes, 0), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_close(nullptr), SDB_ERR_INVALID);
    // Also shows that none of the refused opens above left the SDB open.
    EXPECT_EQ(sdb_close(kUri.c_str()), SDB_ERR_NOT_OPEN);
}

TEST_F(OpenTest, CallsCanBeScripted) {
    // The library's retry on SDB_ERR_TRY_AGAIN is tested by scripting the answer once.
    pf_script("sdb_open", 1, 1, SDB_ERR_TRY_AGAIN);
    EXPECT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), SDB_ERR_TRY_AGAIN);
    EXPECT_EQ(info().open, 0u) << "a scripted call does no work";
    EXPECT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    // The scripted call is counted along with the real one.
    EXPECT_EQ(pf_calls("sdb_open"), 2u);

    pf_script("sdb_read", 1, 1, SDB_ERR_STORAGE);
    uint32_t rc = 0;
    const sdb_datum_t key{"k", 1};
    EXPECT_EQ(sdb_read(kUri.c_str(), &key, &rc), nullptr);
    EXPECT_EQ(rc, SDB_ERR_STORAGE);
    pf_script("sdb_get_context_len", 1, 1, SDB_ERR_STORAGE);
    uint32_t len = 0xDEAD;
    EXPECT_EQ(sdb_get_context_len(kUri.c_str(), &len), SDB_ERR_STORAGE);
    EXPECT_EQ(len, 0u) << "outputs of a scripted call stay zeroed";
}

}  // namespace
