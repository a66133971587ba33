// SPDX-License-Identifier: Apache-2.0
// A process changing an SDB killed at a random instant, while this process
// holds the SDB open: the next change goes through, and every record is
// old or new, nothing committed lost.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <thread>

#include "platform/testkit.h"
#include "sdb_fixture.h"
#include "support/store_faults.h"

namespace {

using qt::Progress;

constexpr int kKeys = 48;
const std::string kUri = "volatile:/dev/shm/crash";

std::string key_of(int64_t seq) { return "key" + std::to_string(seq % kKeys); }
// Lengths vary, some values span overflow pages, and the file must grow.
std::string value_of(int64_t seq) {
    std::string v(8 + static_cast<size_t>(seq * 7 % 300) + (seq % 40 == 0 ? 5000 : 0), '\0');
    memcpy(v.data(), &seq, 8);
    for (size_t i = 8; i < v.size(); ++i) v[i] = static_cast<char>((seq * 31 + static_cast<int64_t>(i)) & 0xFF);
    return v;
}

// What key k holds once changes 0..last are in.
std::optional<std::string> expected(int k, int64_t last) {
    if (last < k) return std::nullopt;
    return value_of(last - (last - k) % kKeys);
}

uint32_t write_text(const std::string &key, const std::string &value) {
    return sdb_pub_write(kUri.c_str(), key.data(), static_cast<uint32_t>(key.size()), value.data(),
                         static_cast<uint32_t>(value.size()));
}

std::optional<std::string> read_text(const std::string &key, uint32_t *rc) {
    const sdb_datum_t k{key.data(), static_cast<uint32_t>(key.size())};
    const sdb_datum_t *d = sdb_read(kUri.c_str(), &k, rc);
    if (d == nullptr) return std::nullopt;
    return std::string(static_cast<const char *>(d->data), d->len);
}

[[noreturn]] void write_stream(int64_t first, Progress *progress) {
    for (int64_t seq = first;; ++seq) {
        progress->started.fetch_add(1, std::memory_order_release);
        if (write_text(key_of(seq), value_of(seq)) != 0) _exit(3);
        progress->acked.store(seq, std::memory_order_release);
    }
}

class SdbCrash : public SdbTest {
protected:
    void SetUp() override {
        SdbTest::SetUp();
        progress_ = qt::shared_progress();
        ASSERT_NE(progress_, nullptr);
        seed_ = std::random_device{}();
        rng_.seed(seed_);
    }
    void TearDown() override {
        qt::release_progress(progress_);
        SdbTest::TearDown();
    }

    // Runs the stream from `first` in a child and kills it with SIGKILL
    // 0 to `max_delay_us` after it has started `ahead` more changes.
    void run_and_kill(int64_t first, int64_t ahead, int max_delay_us) {
        const int64_t target = progress_->started.load() + ahead;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) write_stream(first, progress_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (progress_->started.load() < target) {
            if (waitpid(child, &status, WNOHANG) == child) FAIL() << "the child stopped with " << WEXITSTATUS(status);
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                FAIL() << "the child made no progress";
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_delay_us)(rng_)));
        kill(child, SIGKILL);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with " << WEXITSTATUS(status);
    }

    Progress *progress_ = nullptr;
    unsigned seed_ = 0;
    std::mt19937 rng_;
};

TEST_F(SdbCrash, AKilledWriterLeavesEachRecordOldOrNewAndTheNextChangeGoesThrough) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
    // Held open here all along: the killed writer's lock is recovered by
    // this process's next change, not by a fresh lock file.
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    int64_t next = 0;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        progress_->acked.store(next - 1);
        run_and_kill(next, std::uniform_int_distribution<int64_t>(1, 400)(rng_), 300);
        const int64_t acked = progress_->acked.load();
        ASSERT_GE(acked, next - 1);

        // The change after the acknowledged one may or may not be in.
        uint32_t rc = 0;
        const std::optional<std::string> probe = read_text(key_of(acked + 1), &rc);
        const int64_t last = probe == value_of(acked + 1) ? acked + 1 : acked;
        for (int k = 0; k < kKeys; ++k) {
            const std::optional<std::string> got = read_text("key" + std::to_string(k), &rc);
            ASSERT_EQ(got, expected(k, last)) << "key " << k << " after changes up to " << last << " (acked " << acked << ")";
        }
        // This process changes the SDB next, and reads back what it wrote.
        ASSERT_EQ(write_text("after", std::to_string(round)), 0u);
        EXPECT_EQ(read_text("after", &rc), std::to_string(round));
        next = last + 1;
    }

    // As a process that starts afresh: the same records.
    sdb_stub_reset();
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    uint32_t rc = 0;
    for (int k = 0; k < kKeys; ++k) ASSERT_EQ(read_text("key" + std::to_string(k), &rc), expected(k, next - 1)) << k;
}

// The sequence of the SDB's context as this process reads it.
uint64_t context_seq() {
    uint8_t token[SDB_TOKEN_LEN];
    uint32_t len = 0;
    if (sdb_pub_context(kUri.c_str(), token, sizeof token, &len) != 0 || len != SDB_TOKEN_LEN) return 0;
    uint64_t seq = 0;
    for (int i = 8; i < 16; ++i) seq = seq << 8 | token[i];
    return seq;
}

// This process has read the context, then another process changes the
// SDB: the next read here has the change, whether its writer finished or
// was killed the instant LMDB had committed it.
TEST_F(SdbCrash, AChangeOfAnotherProcessIsSeenAlsoWhenItsWriterDiedRightAfterTheCommit) {
    ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    ASSERT_EQ(write_text("first", "1"), 0u);
    for (const bool killed : {false, true, false}) {
        SCOPED_TRACE(killed ? "writer killed after its commit" : "writer finished");
        const uint64_t before = context_seq();
        ASSERT_NE(before, 0u);
        ASSERT_EQ(context_seq(), before);  // read again: the same
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (killed) pf_set_test_point("sdb_committed", [](void *) { raise(SIGKILL); }, nullptr);
            _exit(write_text("other", "2") == 0 ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(killed, WIFSIGNALED(status));
        EXPECT_EQ(context_seq(), before + 1);
        uint32_t rc = 0;
        EXPECT_EQ(read_text("other", &rc), "2");
        // This process changes it next, and sees its own change.
        ASSERT_EQ(write_text("after", "3"), 0u);
        EXPECT_EQ(context_seq(), before + 2);
    }
}

}  // namespace
