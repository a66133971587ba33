// sdb_open subscribes the opener's queue; a resumed open gets what it
// missed, once, and nobody else gets it again.
#include <fcntl.h>
#include <unistd.h>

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

// Subscriptions are kept in the tail of the SDB file's second meta page
// (a head word at 248, then 480 slots), and in the file's "subs" tree
// beyond that. The file is edited through its path, as another process
// or an older version of the stand-in would have left it.
class SubscriptionTable : public Subscription {
protected:
    static constexpr off_t kHead = 4096 + 248, kSlots = 4096 + 256;
    static constexpr uint32_t kSlotCount = 480;

    std::string file() const { return root_ + "/sdb/volatile/dev/shm/subscription_test.mdb"; }

    void write_word(off_t at, uint64_t w) {
        const int fd = ::open(file().c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << file();
        EXPECT_EQ(pwrite(fd, &w, 8, at), 8);
        ::close(fd);
    }
    // Every slot taken by a queue of a process no longer there.
    void fill_with_gone_queues() {
        for (uint32_t i = 0; i < kSlotCount; ++i) write_word(kSlots + 8 * i, uint64_t{0x7F000000u + i} << 32 | 0x5B51);
        write_word(kHead, kSlotCount);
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
    for (uint32_t i = 0; i < kSlotCount; ++i) write_word(kSlots + 8 * i, 0);
    write_word(kHead, 0);
    publish("one");
    EXPECT_EQ(texts(sub), Texts{"one"});
}

}  // namespace
