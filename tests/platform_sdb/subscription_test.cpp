// SPDX-License-Identifier: Apache-2.0
// sdb_open subscribes the opener's queue; a resumed open gets what it
// missed, once, and nobody else gets it again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sdb_peers.h"
#include "platform/testkit.h"
#include "sdb_fixture.h"

namespace {

const std::string kUri = "volatile:/dev/shm/subscription_test";
constexpr uint32_t kUpd = 4200;

class Subscription : public SdbTest {
protected:
    void SetUp() override {
        SdbTest::SetUp();
        ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
        fu_global.sap = 100;  // the service's SAP: its queue is the one an open subscribes
    }
    void publish(const std::string &data) {
        ASSERT_EQ(sdb_pub_publish(pub_, kUpd, kUri.c_str(), data.data(), static_cast<uint32_t>(data.size()), nullptr),
                  0u);
    }
    // The data parts of what reached `q`, in order.
    static std::vector<std::string> texts(uint32_t q) {
        std::vector<std::string> out;
        for (const Received &r : drain(q)) {
            sdb_context_entry_t *e = nullptr;
            uint32_t n = 0, len = 0;
            EXPECT_EQ(sdb_get_context_buf_n(r.payload.data(), static_cast<uint32_t>(r.payload.size()), &e, &n, &len),
                      0u);
            out.emplace_back(r.payload.begin() + len, r.payload.end());
        }
        return out;
    }
    uint32_t pub_ = 0;
};

using Texts = std::vector<std::string>;

TEST_F(Subscription, LatestOpenSubscribesTheOpenerWithoutOptions) {
    const uint32_t sub = open_queue(100, {});  // sets no options of its own
    pub_ = open_queue(200, {});
    publish("before");
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    publish("one");
    publish("two");
    EXPECT_EQ(texts(sub), (Texts{"one", "two"}));
    ASSERT_EQ(sdb_close(kUri.c_str()), 0u);
    publish("closed");
    EXPECT_EQ(texts(sub), Texts{});
}

TEST_F(Subscription, ResumeReplaysToTheOpenerOnlyAndNeverWhatCameLive) {
    pub_ = open_queue(200, {});
    const uint32_t other = open_queue(300, {kUpd});  // another subscriber of the SDB, running all along
    publish("1");
    const Bytes saved = context_of(kUri);  // where the restarted one left off
    publish("2");
    // It restarts: registers its opcodes first, then opens; what is
    // published in between comes live.
    const uint32_t sub = open_queue(100, {kUpd});
    publish("3");
    ASSERT_EQ(open_with(kUri, saved), 0u);
    publish("4");
    EXPECT_EQ(texts(sub), (Texts{"3", "2", "4"})) << "3 live, 2 replayed at the open, 4 live; each once";
    EXPECT_EQ(texts(other), (Texts{"1", "2", "3", "4"})) << "nothing replayed to others";
    sdb_stub_open_info_t info{};
    ASSERT_EQ(sdb_stub_open_info(kUri.c_str(), &info), 0u);
    EXPECT_EQ(info.redelivered, 1u);
}

// An update whose send found the subscriber's queue full did not reach
// it: that same subscriber, restarted and resuming from the update before,
// gets it again at its open, whether it was to get it as the SDB's
// subscriber or for the opcode it registered.
TEST_F(Subscription, AnUpdateThatFoundTheQueueFullIsReplayedAtTheNextResumingOpen) {
    pf_set_setting(nullptr, "mts_queue_depth", 1);  // for the queues opened from here
    pub_ = open_queue(200, {});
    struct Case {
        const char *what;
        std::vector<uint32_t> opcodes;
    };
    const Case cases[] = {{"as the SDB's subscriber", {}}, {"registered for the opcode", {kUpd}}};
    uint32_t sap = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sdb_stub_reset();
        fu_global.sap = ++sap;
        const uint32_t sub = open_queue(sap, c.opcodes);
        ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
        publish("1");
        const Bytes had = context_of(kUri);
        publish("2");  // the queue still holds "1"
        EXPECT_EQ(texts(sub), Texts{"1"});

        sdb_stub_reset();  // restarted, without a close
        ASSERT_EQ(open_with(kUri, had), 0u);
        EXPECT_EQ(texts(sub), Texts{"2"}) << "the update the full queue missed, once";
        publish("3");
        EXPECT_EQ(texts(sub), Texts{"3"});
        ASSERT_EQ(sdb_close(kUri.c_str()), 0u);
        mts_queue_close(sub);
    }
}

// A subscriber whose queue closed since (a killed service) fails no publish, then or later.
TEST_F(Subscription, ClosedSubscriberQueueFailsNoPublish) {
    const uint32_t sub = open_queue(100, {});
    pub_ = open_queue(200, {});
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    mts_queue_close(sub);
    int32_t receivers = -1;
    ASSERT_EQ(sdb_pub_publish(pub_, kUpd, kUri.c_str(), "x", 1, &receivers), 0u);
    EXPECT_EQ(receivers, 0);
    ASSERT_EQ(sdb_pub_publish(pub_, kUpd, kUri.c_str(), "y", 1, &receivers), 0u);
    EXPECT_EQ(receivers, 0);
}

// Subscriptions are kept in the SDB's block of the stand-in's own file
// (a head word at 32, then 59 slots), and in the SDB file's "subs" tree
// beyond that. The block is edited through the file's path, as another
// process or an older version of the stand-in would have left it.
class SubscriptionTable : public Subscription {
protected:
    static constexpr off_t kHeadAt = 32, kSlotsAt = 40;
    static constexpr uint32_t kSlotCount = 59;

    void write_word(off_t at, uint64_t w) {
        char path[4096];
        uint64_t block = 0;
        ASSERT_EQ(sdb_stub_subscription_block(kUri.c_str(), path, sizeof path, &block), 0u);
        const int fd = ::open(path, O_RDWR);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(pwrite(fd, &w, 8, static_cast<off_t>(block) + at), 8);
        ::close(fd);
    }
    // Every slot taken by a queue of a process no longer there.
    void fill_with_gone_queues() {
        for (uint32_t i = 0; i < kSlotCount; ++i) write_word(kSlotsAt + 8 * i, uint64_t{0x7F000000u + i} << 32 | 0x5B51);
        write_word(kHeadAt, kSlotCount);
    }
};

TEST_F(SubscriptionTable, AnOpenThatFindsTheTableFullIsStillSubscribedUntilItCloses) {
    const uint32_t sub = open_queue(100, {});
    pub_ = open_queue(200, {});
    fill_with_gone_queues();
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    publish("one");
    EXPECT_EQ(texts(sub), Texts{"one"});
    ASSERT_EQ(sdb_close(kUri.c_str()), 0u);
    publish("closed");
    EXPECT_EQ(texts(sub), Texts{});
}

TEST_F(SubscriptionTable, SubscriptionsOnlyTheTreeHoldsAreStillReached) {
    const uint32_t sub = open_queue(100, {});
    pub_ = open_queue(200, {});
    fill_with_gone_queues();
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);  // into the tree
    // The table as a file from before it existed has it: empty, unmarked.
    sdb_stub_reset();
    for (uint32_t i = 0; i < kSlotCount; ++i) write_word(kSlotsAt + 8 * i, 0);
    write_word(kHeadAt, 0);
    sdb_stub_reset();  // found so by the next process
    publish("one");
    EXPECT_EQ(texts(sub), Texts{"one"});
}

// A queue of a global service serves every VDC, so a restarted service may
// open the SDB again with the same queue after the SDB moved to another
// VDC; its subscription is then for that VDC, whether the table holds it
// or (the table full) the file's tree does.
TEST_F(SubscriptionTable, AQueueSubscribedAgainForAnotherVdcIsSubscribedForThatVdc) {
    pf_set_srv_type(1);
    const uint32_t sub = open_queue(100, {});  // VDC 1 of a global service: every VDC
    pf_set_srv_type(2);
    const uint32_t pub1 = open_queue(200, {});
    const uint32_t pub2 = mts_queue_open(201, 2, 0);
    ASSERT_NE(pub2, 0u);
    const auto publish_from = [](uint32_t q, const std::string &data) {
        return sdb_pub_publish(q, kUpd, kUri.c_str(), data.data(), static_cast<uint32_t>(data.size()), nullptr);
    };
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "in the tree beyond a full table" : "in the table");
        if (full) fill_with_gone_queues();
        ASSERT_EQ(publish_from(pub1, "from 1"), 0u);
        ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
        uint16_t vdc = 0;
        ASSERT_EQ(sdb_stub_subscription_vdc(kUri.c_str(), sub, &vdc), 0u);
        EXPECT_EQ(vdc, 1u);

        sdb_stub_reset();  // restarted, without a close
        ASSERT_EQ(publish_from(pub2, "from 2"), 0u);
        ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
        ASSERT_EQ(sdb_stub_subscription_vdc(kUri.c_str(), sub, &vdc), 0u);
        EXPECT_EQ(vdc, 2u) << "the VDC of the open that subscribed it last";
        drain(sub);
        ASSERT_EQ(publish_from(pub2, "again"), 0u);
        EXPECT_EQ(texts(sub), Texts{"again"}) << "once";

        ASSERT_EQ(sdb_close(kUri.c_str()), 0u);
        EXPECT_EQ(sdb_stub_subscription_vdc(kUri.c_str(), sub, &vdc), SDB_ERR_NO_RECORD);
        sdb_stub_reset();
    }
}

}  // namespace

namespace {

// Nothing of the stand-in is written inside LMDB's pages: after opens,
// subscriptions, publishes and closes, the tails of both meta pages hold
// what LMDB left there (zeros), and the subscriptions are where the
// stand-in's own file says.
TEST_F(SubscriptionTable, LmdbsMetaPagesHoldOnlyWhatLmdbWrites) {
    const uint32_t sub = open_queue(100, {});
    pub_ = open_queue(200, {});
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    for (int i = 0; i < 20; ++i) publish("u" + std::to_string(i));
    EXPECT_EQ(texts(sub).size(), 20u);
    char path[4096];
    uint64_t block = 0;
    ASSERT_EQ(sdb_stub_subscription_block(kUri.c_str(), path, sizeof path, &block), 0u);
    const int bfd = ::open(path, O_RDONLY);
    ASSERT_GE(bfd, 0) << path;
    uint64_t slot = 0;
    EXPECT_EQ(pread(bfd, &slot, 8, static_cast<off_t>(block) + kSlotsAt), 8);
    ::close(bfd);
    EXPECT_EQ(slot >> 32, sub) << "the opener's queue in the block's first slot";

    const int fd = ::open((root_ + "/sdb/volatile/dev/shm/subscription_test.mdb").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // LMDB 0.9 writes a meta page's header and MDB_meta, 152 bytes; the rest of the page is the file's own.
    for (int page = 0; page < 2; ++page) {
        std::vector<unsigned char> tail(4096 - 152);
        ASSERT_EQ(pread(fd, tail.data(), tail.size(), page * 4096 + 152), static_cast<ssize_t>(tail.size()));
        EXPECT_EQ(std::count(tail.begin(), tail.end(), 0), static_cast<long>(tail.size())) << "meta page " << page;
    }
    ::close(fd);
    ASSERT_EQ(sdb_close(kUri.c_str()), 0u);
}

// An SDB file made anew under the same name (the old one removed) starts
// with no subscriber: the block of the file that was is not its block.
TEST_F(SubscriptionTable, AFileMadeAnewUnderTheSameNameHasNoSubscriberOfTheOldOne) {
    const uint32_t sub = open_queue(100, {});
    pub_ = open_queue(200, {});
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    publish("old");
    EXPECT_EQ(texts(sub), Texts{"old"});
    sdb_stub_reset();  // the subscriber's process gone without a close
    const std::string file = root_ + "/sdb/volatile/dev/shm/subscription_test.mdb";
    ASSERT_EQ(unlink(file.c_str()), 0);
    unlink((file + "-lock").c_str());  // LMDB's lock file, where there is one
    ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
    publish("new");
    EXPECT_EQ(texts(sub), Texts{});
}

}  // namespace
