// SPDX-License-Identifier: Apache-2.0
// A subscriber that opens and closes an SDB over and over, resuming from
// the last update it had, while another process publishes to it as fast
// as it can: every update reaches it exactly once, whichever way each
// open and each publish cross.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/sdb.h"
#include "platform/sdb_publisher.h"
#include "xproc_fixture.h"

namespace {

using xt::Child;

constexpr uint32_t kUpd = 4300;
constexpr uint64_t kUpdates = 3000;
const char kUri[] = "volatile:/dev/shm/open_race";

class SdbOpenRace : public xt::Domain {};

// The sequence in the first token of an update's context area (the
// stand-in's token: instance, then sequence, each 8 bytes big-endian).
uint64_t seq_of(const mts_msg_t &m) {
    sdb_context_entry_t *e = nullptr;
    uint32_t n = 0, len = 0;
    if (sdb_get_context(&m, &e, &n, &len) != 0 || n == 0 || e[0].token->len != SDB_TOKEN_LEN) return 0;
    uint64_t seq = 0;
    for (int i = 8; i < 16; ++i) seq = seq << 8 | e[0].token->bytes[i];
    return seq;
}

TEST_F(SdbOpenRace, EveryUpdateReachesAnOpenAndCloseLoopExactlyOnce) {
    ASSERT_EQ(sdb_pub_create(kUri), 0u);
    uint8_t token[SDB_TOKEN_LEN];
    uint32_t len = 0;
    ASSERT_EQ(sdb_pub_context(kUri, token, sizeof token, &len), 0u);
    fu_global.sap = 100;  // the queue an open subscribes
    const uint32_t q = mts_queue_open(100, 1, 0);
    ASSERT_NE(q, 0u);

    Child publisher([](Child &c) -> int {
        const uint32_t pq = mts_queue_open(20, 1, 0);
        XCHECK(pq != 0);
        XCHECK(c.listen() == "go");
        for (uint64_t i = 1; i <= kUpdates; ++i) {
            XCHECK(sdb_pub_publish(pq, kUpd, kUri, "u", 1, nullptr) == 0);
            if (i % 8 == 0) usleep(50);  // room for the opens to land in between
        }
        c.tell("done");
        return 0;
    });
    publisher.say("go");

    std::set<uint64_t> seen;
    uint64_t twice = 0, opens = 0;
    const auto drain = [&] {
        while (mts_queue_pending(q) != 0) {
            mts_msg_t m = xt::prepared();
            if (fu_mts_recv(q, &m, nullptr) != 0) break;
            const uint64_t s = mts_opc_get(&m) == kUpd ? seq_of(m) : 0;
            if (s != 0 && !seen.insert(s).second) ++twice;
            fu_mts_drop(q, &m);
        }
        // Resume from the newest update had: one older still on its way
        // comes live, and none may be missing, since every update published
        // while the SDB was open reached the queue live and every one
        // published while it was closed comes again at the next open.
        uint64_t at = seen.empty() ? 0 : *seen.rbegin();
        for (int i = 15; i >= 8; --i, at >>= 8) token[i] = static_cast<uint8_t>(at);
    };
    const auto open_once = [&] {
        sdb_token_t tk{SDB_TOKEN_LEN, token};
        sdb_open_opt_t opt{};
        opt.type = SDB_OPEN_OPT_TOKEN;
        opt.token = &tk;
        const uint32_t rc = sdb_open(kUri, SDB_OPEN_SUBSCRIBE, 0, &opt, 0);
        ++opens;
        return rc;
    };
    // Round and round while the publisher is at it (the SDB's own context tells).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(xt::kWaitMs);
    const auto published = [] {
        uint8_t now[SDB_TOKEN_LEN];
        uint32_t n = 0;
        uint64_t seq = 0;
        if (sdb_pub_context(kUri, now, sizeof now, &n) == 0 && n == SDB_TOKEN_LEN)
            for (int i = 8; i < 16; ++i) seq = seq << 8 | now[i];
        return seq;
    };
    while (published() < kUpdates) {
        ASSERT_EQ(open_once(), 0u) << "open " << opens;
        drain();
        ASSERT_EQ(sdb_close(kUri), 0u);
        drain();
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the publisher never finished";
    }
    EXPECT_EQ(publisher.hear(), "done");
    EXPECT_EQ(publisher.wait(), 0);
    ASSERT_EQ(open_once(), 0u);
    EXPECT_TRUE(xt::eventually([&] {
        drain();
        return seen.size() == kUpdates;
    })) << seen.size() << " of " << kUpdates << " updates after " << opens << " opens";
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(*seen.begin(), 1u);
    EXPECT_EQ(*seen.rbegin(), kUpdates);
    EXPECT_GT(opens, 100u) << "too few opens to cross the publishes";
    ASSERT_EQ(sdb_close(kUri), 0u);
}

// The same crossing made to happen every time: another process's publish
// commits exactly after the open's first look at the SDB and before its
// queue is subscribed. That update came neither live (the publisher did
// not see the queue) nor is it behind the token the open began from, so
// the open must see that the SDB moved on and replay it.
TEST_F(SdbOpenRace, APublishBetweenTheOpensFirstLookAndItsSubscriptionStillReachesItOnce) {
    ASSERT_EQ(sdb_pub_create(kUri), 0u);
    fu_global.sap = 100;
    const uint32_t q = mts_queue_open(100, 1, 0);  // reached only as a subscriber
    const uint32_t pq = mts_queue_open(20, 1, 0);
    ASSERT_NE(q, 0u);
    ASSERT_NE(pq, 0u);
    ASSERT_EQ(sdb_pub_publish(pq, kUpd, kUri, "1", 1, nullptr), 0u);
    uint8_t token[SDB_TOKEN_LEN];
    uint32_t len = 0;
    ASSERT_EQ(sdb_pub_context(kUri, token, sizeof token, &len), 0u);  // had "1" already

    Child publisher([](Child &c) -> int {
        const uint32_t own = mts_queue_open(21, 1, 0);
        XCHECK(own != 0);
        c.tell("ready");
        XCHECK(c.listen() == "go");
        XCHECK(sdb_pub_publish(own, kUpd, kUri, "2", 1, nullptr) == 0);
        c.tell("published");
        return 0;
    });
    ASSERT_EQ(publisher.hear(), "ready");
    struct Hook {
        Child *publisher;
        int runs = 0;
        std::string heard;
    } hook{&publisher, 0, {}};
    ASSERT_EQ(pf_set_test_point("sdb_open_looked",
                                [](void *ctx) {
                                    auto *h = static_cast<Hook *>(ctx);
                                    if (h->runs++ != 0) return;
                                    h->publisher->say("go");
                                    h->heard = h->publisher->hear();
                                },
                                &hook),
              0u);

    sdb_token_t tk{SDB_TOKEN_LEN, token};
    sdb_open_opt_t opt{};
    opt.type = SDB_OPEN_OPT_TOKEN;
    opt.token = &tk;
    ASSERT_EQ(sdb_open(kUri, SDB_OPEN_SUBSCRIBE, 0, &opt, 0), 0u);
    ASSERT_EQ(pf_set_test_point("sdb_open_looked", nullptr, nullptr), 0u);
    ASSERT_EQ(hook.runs, 1) << "the open took the way without the write lock";
    ASSERT_EQ(hook.heard, "published");
    EXPECT_EQ(publisher.wait(), 0);
    ASSERT_EQ(sdb_pub_publish(pq, kUpd, kUri, "3", 1, nullptr), 0u);

    std::vector<uint64_t> got;
    EXPECT_TRUE(xt::eventually([&] {
        while (mts_queue_pending(q) != 0) {
            mts_msg_t m = xt::prepared();
            if (fu_mts_recv(q, &m, nullptr) != 0) break;
            if (mts_opc_get(&m) == kUpd) got.push_back(seq_of(m));
            fu_mts_drop(q, &m);
        }
        return got.size() >= 2;
    }, 2000));
    EXPECT_EQ(got, (std::vector<uint64_t>{2, 3})) << "the update published in between, then the next one, each once";
    ASSERT_EQ(sdb_close(kUri), 0u);
}

}  // namespace
