// SPDX-License-Identifier: Apache-2.0
// The subscription table kept in an SDB's block: what it holds is what was
// put and not removed, a full table says so, and damaged words are never
// taken for subscriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "sdb/sdb_subs.h"

namespace {

using pf::sdb::SubsTable;
using Queues = std::vector<uint32_t>;

class SubsTableTest : public ::testing::Test {
protected:
    Queues listed() const {
        Queues out;
        table_.list(&out);
        return out;
    }
    uint64_t word(size_t at) const {
        uint64_t w;
        memcpy(&w, page_ + at, 8);
        return w;
    }
    void set_word(size_t at, uint64_t w) { memcpy(page_ + at, &w, 8); }

    alignas(8) uint8_t page_[SubsTable::kBytes] = {};
    SubsTable table_{page_};
};

TEST_F(SubsTableTest, HoldsWhatWasPutAndNotRemovedAndReusesFreedSlots) {
    bool added = false;
    for (uint32_t q : {7u, 8u, 9u}) {
        ASSERT_TRUE(table_.put(q, 1, &added));
        EXPECT_TRUE(added);
    }
    ASSERT_TRUE(table_.put(8, 2, &added));
    EXPECT_FALSE(added) << "a queue already there only has its VDC changed";
    EXPECT_EQ(listed(), (Queues{7, 8, 9}));
    EXPECT_TRUE(table_.remove(8));
    EXPECT_FALSE(table_.remove(8));
    EXPECT_EQ(listed(), (Queues{7, 9}));
    ASSERT_TRUE(table_.put(10, 1, &added));
    EXPECT_EQ(listed(), (Queues{7, 10, 9})) << "the freed slot is taken again";
    // The mark never goes down (a writer without the lock may be filling a
    // slot under it); freed slots below it are taken first.
    EXPECT_TRUE(table_.remove(9));
    EXPECT_TRUE(table_.remove(10));
    EXPECT_TRUE(table_.remove(7));
    EXPECT_EQ(word(SubsTable::kHeadAt), 3u);
    EXPECT_EQ(listed(), Queues{});
    ASSERT_TRUE(table_.put(11, 1, &added));
    EXPECT_EQ(word(SubsTable::kSlotsAt), uint64_t{11} << 32 | 1 << 16 | 0x5B51);
    EXPECT_EQ(word(SubsTable::kHeadAt), 3u);
    EXPECT_FALSE(table_.spilled());
}

TEST_F(SubsTableTest, AFullTableTakesNoMoreAndKeepsItsSpillMarkAcrossChanges) {
    bool added = false;
    for (uint32_t i = 0; i < SubsTable::kSlots; ++i) ASSERT_TRUE(table_.put(1000 + i, 1, &added)) << i;
    EXPECT_FALSE(table_.put(5, 1, &added));
    EXPECT_FALSE(added);
    EXPECT_TRUE(table_.put(1000, 3, &added)) << "a queue there already still fits";
    table_.set_spilled();
    EXPECT_TRUE(table_.remove(1000 + SubsTable::kSlots - 1));
    EXPECT_TRUE(table_.spilled());
    ASSERT_TRUE(table_.put(5, 1, &added));
    EXPECT_TRUE(added);
    EXPECT_TRUE(table_.spilled());
    EXPECT_EQ(word(SubsTable::kHeadAt) & 0xFFFF, SubsTable::kSlots) << "the mark kept through the change";
    EXPECT_EQ(listed().size(), SubsTable::kSlots);
    // Nothing is written past the page.
    EXPECT_EQ(SubsTable::kSlotsAt + 8 * SubsTable::kSlots, sizeof page_);
}

TEST_F(SubsTableTest, DamagedWordsAreNeitherListedNorTrusted) {
    bool added = false;
    ASSERT_TRUE(table_.put(7, 1, &added));
    set_word(SubsTable::kSlotsAt + 8, 0x0000000900000000ull);     // no tag
    set_word(SubsTable::kSlotsAt + 16, 0x5B51);                  // tag, queue 0
    set_word(SubsTable::kHeadAt, 0xFFFF);                         // a mark beyond the page
    EXPECT_EQ(listed(), Queues{7});
    ASSERT_TRUE(table_.put(11, 1, &added));
    EXPECT_TRUE(added);
    EXPECT_EQ(listed(), (Queues{7, 11})) << "a damaged slot counts as free";
    // A queue written twice (a table edited by hand) is listed once and removed whole.
    set_word(SubsTable::kSlotsAt + 16, uint64_t{7} << 32 | 0x5B51);
    EXPECT_EQ(listed(), (Queues{7, 11}));
    EXPECT_TRUE(table_.remove(7));
    EXPECT_EQ(listed(), Queues{11});
}

// Several writers at once, as processes opening without the write lock
// are: each adds and removes queues of its own, and at the end the table
// holds exactly what each writer last put, nothing lost, nothing twice.
TEST_F(SubsTableTest, WritersAtOnceNeitherLoseNorDoubleAnyQueue) {
    constexpr uint32_t kWriters = 6, kRounds = 4000, kQueues = 9, kKept = 3;
    static_assert(kWriters * kQueues <= SubsTable::kSlots, "every queue fits");
    std::vector<std::thread> writers;
    for (uint32_t t = 0; t < kWriters; ++t)
        writers.emplace_back([this, t] {
            bool added = false;
            for (uint32_t r = 0; r < kRounds; ++r) {
                const uint32_t q = 1 + t * 1000 + r % kQueues;
                if (r % kQueues < kKept || r + kQueues >= kRounds)
                    table_.put(q, static_cast<uint16_t>(t), &added);
                else
                    table_.remove(q);
            }
        });
    for (std::thread &w : writers) w.join();
    Queues got = listed();
    std::sort(got.begin(), got.end());
    Queues want;
    for (uint32_t t = 0; t < kWriters; ++t)
        for (uint32_t k = 0; k < kQueues; ++k) want.push_back(1 + t * 1000 + k);
    EXPECT_EQ(got, want);
    size_t live_words = 0;
    for (size_t i = 0; i < SubsTable::kSlots; ++i) live_words += (word(SubsTable::kSlotsAt + 8 * i) & 0xFFFF) == 0x5B51;
    EXPECT_EQ(live_words, want.size()) << "a queue held twice";
}

}  // namespace
