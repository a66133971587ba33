// SPDX-License-Identifier: Apache-2.0
// A writer killed at a random instant leaves every store readable, each
// record old or new, nothing committed lost.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <thread>

#include "pss_fixture.h"
#include "support/store_faults.h"

namespace {

using qt::Progress;

class Crash : public PssTest {
protected:
    void SetUp() override {
        PssTest::SetUp();
        progress_ = qt::shared_progress();
        ASSERT_NE(progress_, nullptr);
        seed_ = std::random_device{}();
        rng_.seed(seed_);
    }
    void TearDown() override {
        qt::release_progress(progress_);
        PssTest::TearDown();
    }

    // Runs `work` in a child and kills it with SIGKILL 0 to `max_delay_us`
    // after `ready` (polled) holds. Waiting for progress rather than for
    // time keeps the test meaningful on a loaded machine.
    template <class Work, class Ready>
    void run_and_kill(Work work, Ready ready, int max_delay_us) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            work();
            _exit(9);  // work never returns: it is killed
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (!ready()) {
            if (waitpid(child, &status, WNOHANG) == child) FAIL() << "the child stopped with " << WEXITSTATUS(status);
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                FAIL() << "the child made no progress";
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        std::uniform_int_distribution<int> delay(0, max_delay_us);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(rng_)));
        kill(child, SIGKILL);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with " << WEXITSTATUS(status);
    }

    Progress *progress_ = nullptr;
    unsigned seed_ = 0;
    std::mt19937 rng_;
};

// ---- a stream of stores and deletes ----

constexpr int kKeys = 64;

std::string key_of(int64_t seq) { return "crash/key/" + std::to_string(seq % kKeys); }
bool deletes(int64_t seq) { return seq % 10 == 9; }
// Lengths vary, some values span overflow pages, and the store must grow.
size_t length_of(int64_t seq) { return 8 + static_cast<size_t>(seq * 7 % 200) + (seq % 50 == 0 ? 3000 : 0); }
std::string value_of(int64_t seq) {
    std::string v(length_of(seq), '\0');
    memcpy(v.data(), &seq, 8);
    for (size_t i = 8; i < v.size(); ++i) v[i] = static_cast<char>((seq * 31 + static_cast<int64_t>(i)) & 0xFF);
    return v;
}

// What key k holds once operations 0..last have been committed.
std::optional<std::string> expected(int k, int64_t last) {
    if (last < k) return std::nullopt;
    const int64_t seq = last - (last - k) % kKeys;
    if (deletes(seq)) return std::nullopt;
    return value_of(seq);
}

[[noreturn]] void write_stream(const std::string &name, int64_t first, Progress *progress) {
    uint32_t error = 0;
    const uint32_t h = pss2_open(name.c_str(), PSS2_MODE_EXISTING, 0, 0, nullptr, &error);
    if (h == 0) _exit(2);
    for (int64_t seq = first;; ++seq) {
        const std::string key = key_of(seq), value = value_of(seq);
        const pss2_datum_t k = datum(key), v = datum(value);
        const uint32_t rc = deletes(seq) ? pss2_delete(h, &k, PSS2_DELETE_MISSING_OK) : pss2_store(h, &k, &v);
        if (rc != 0) _exit(3);
        progress->acked.store(seq, std::memory_order_release);
    }
}

TEST_F(Crash, AKilledWriterLeavesEachRecordOldOrNewAndLosesNothingCommitted) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    const std::string name = "volatile:/dev/shm/crash";
    const pss2_params_t small = {8, 32, 30, 0, 0, 4};  // starts small: the writer grows it
    pss2_close(open(name, PSS2_MODE_CREATE, &small));

    int64_t last = -1;  // operations 0..last are in the store
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        progress_->acked.store(last);
        const int64_t target = last + std::uniform_int_distribution<int64_t>(0, 3000)(rng_);
        run_and_kill([&] { write_stream(name, last + 1, progress_); }, [&] { return progress_->acked.load() >= target; },
                     2000);
        const int64_t acked = progress_->acked.load();

        const uint32_t h = open(name, PSS2_MODE_EXISTING);
        ASSERT_NE(h, 0u);
        std::optional<std::string> found[kKeys];
        for (int k = 0; k < kKeys; ++k) {
            uint32_t error = 0;
            found[k] = get(h, key_of(k), &error);
            if (!found[k]) {
                ASSERT_EQ(error, PSS_ERR_NOT_FOUND) << "key " << k;
            }
        }
        pss2_close(h);

        // The last acknowledged operation is in; the one after it may be.
        bool matched = false;
        for (int64_t candidate : {acked + 1, acked}) {
            bool all = true;
            for (int k = 0; k < kKeys && all; ++k) all = found[k] == expected(k, candidate);
            if (all) {
                last = candidate;
                matched = true;
                break;
            }
        }
        ASSERT_TRUE(matched) << "records match neither operation " << acked << " nor the next";
    }
}

// ---- snapshots ----

constexpr int kSnapRecords = 2000;

std::string gen_value(int64_t gen, int k) {
    std::string v(100, '\0');
    memcpy(v.data(), &gen, 8);
    memcpy(v.data() + 8, &k, 4);
    for (size_t i = 12; i < v.size(); ++i) v[i] = static_cast<char>((gen + k + static_cast<int64_t>(i)) & 0xFF);
    return v;
}
constexpr int64_t kTorn = INT64_MIN;
// The generation a record holds; -1 for none (before generation 0).
int64_t gen_of(const std::optional<std::string> &v, int k) {
    if (!v) return -1;
    int64_t gen;
    if (v->size() != 100) return kTorn;
    memcpy(&gen, v->data(), 8);
    return *v == gen_value(gen, k) ? gen : kTorn;
}

[[noreturn]] void snapshot_stream(int64_t first, Progress *progress) {
    uint32_t e1 = 0, e2 = 0;
    const uint32_t src = pss2_open("volatile:/snap/src", PSS2_MODE_EXISTING, 0, 0, nullptr, &e1);
    const uint32_t dst = pss2_open("volatile:/snap/dst", PSS2_MODE_EXISTING, 0, 0, nullptr, &e2);
    if (src == 0 || dst == 0) _exit(2);
    for (int64_t gen = first;; ++gen) {
        for (int k = 0; k < kSnapRecords; ++k) {
            const std::string key = "e" + std::to_string(k), value = gen_value(gen, k);
            const pss2_datum_t kd = datum(key), vd = datum(value);
            progress->started.fetch_add(1, std::memory_order_release);
            if (pss2_store(src, &kd, &vd) != 0) _exit(3);
        }
        progress->started.fetch_add(1, std::memory_order_release);
        if (pss2_snapshot(src, dst) != 0) _exit(4);
        progress->acked.store(gen, std::memory_order_release);
    }
}

TEST_F(Crash, AKilledSnapshotLeavesTheDestinationWholeOldOrWholeNew) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    pss2_close(open("volatile:/snap/src", PSS2_MODE_CREATE));
    pss2_close(open("volatile:/snap/dst", PSS2_MODE_CREATE));

    int64_t next = 0;      // the generation the next writer starts with
    int64_t in_dst = -1;   // the generation the destination holds
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        progress_->acked.store(in_dst);
        // Half the kills aim at a snapshot under way, the others anywhere.
        constexpr int64_t kSteps = kSnapRecords + 1;  // the stores of a generation, then its snapshot
        const int64_t ahead = std::uniform_int_distribution<int64_t>(0, 2)(rng_) * kSteps;
        const int64_t step = rng_() % 2 != 0 ? kSteps : std::uniform_int_distribution<int64_t>(0, kSnapRecords)(rng_);
        const int64_t target = progress_->started.load() + ahead + step;
        run_and_kill([&] { snapshot_stream(next, progress_); }, [&] { return progress_->started.load() >= target; },
                     300);
        const int64_t acked = progress_->acked.load();

        const uint32_t dst = open("volatile:/snap/dst", PSS2_MODE_EXISTING);
        std::vector<int64_t> dst_gens;
        for (int k = 0; k < kSnapRecords; ++k) {
            dst_gens.push_back(gen_of(get(dst, "e" + std::to_string(k)), k));
        }
        pss2_close(dst);
        const int64_t g = dst_gens.front();
        for (int k = 0; k < kSnapRecords; ++k) ASSERT_EQ(dst_gens[k], g) << "record " << k << " of the destination";
        ASSERT_NE(g, kTorn);
        ASSERT_TRUE(g == acked || g == acked + 1) << "destination at " << g << ", acknowledged " << acked;

        // The source: a prefix of its records a generation ahead of the rest.
        const uint32_t src = open("volatile:/snap/src", PSS2_MODE_EXISTING);
        int64_t newest = -1, previous = INT64_MAX;
        for (int k = 0; k < kSnapRecords; ++k) {
            const int64_t gen = gen_of(get(src, "e" + std::to_string(k)), k);
            ASSERT_NE(gen, kTorn) << "record " << k << " of the source is torn";
            ASSERT_LE(gen, previous) << "record " << k;
            previous = gen;
            newest = std::max(newest, gen);
        }
        pss2_close(src);
        ASSERT_LE(newest - previous, 1);
        // A generation cut short is written again from its first record.
        next = previous == newest ? newest + 1 : newest;
        in_dst = g;
    }
}

}  // namespace

// ---- a commit cut short inside LMDB ----

// LMDB 0.9 on a 64-bit host: a meta page is the page header (16 bytes)
// and MDB_meta, whose main tree has md_entries and md_root at 0x68..0x77
// and whose txnid is at 0x80. liblmdb stores that main-tree pair after the
// txnid when it commits through its writable map; a kill between the two
// stores leaves the file this fixture makes.
class TornMeta : public PssTest {
protected:
    static constexpr off_t kMain = 16 + 0x68, kTxnid = 16 + 0x80;

    static uint64_t txnid(int fd, int page) {
        uint64_t t = 0;
        EXPECT_EQ(pread(fd, &t, 8, page * psize() + kTxnid), 8);
        return t;
    }
    static off_t psize() { return static_cast<off_t>(sysconf(_SC_PAGESIZE)); }

    // A store whose newest meta names the main tree of two commits before:
    // "a" was 1, then 2 (committed), then 3 (the torn commit).
    void make_torn(const std::string &name) {
        const uint32_t h = open(name, PSS2_MODE_CREATE);
        ASSERT_EQ(put(h, "a", "1"), 0u);
        const int fd = ::open(file(name).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const uint64_t first = std::max(txnid(fd, 0), txnid(fd, 1));
        ASSERT_EQ(put(h, "a", "2"), 0u);
        const int torn_page = static_cast<int>((first + 2) & 1);  // holds commit `first` until the third one
        ASSERT_EQ(txnid(fd, torn_page), first);
        unsigned char stale[16];
        ASSERT_EQ(pread(fd, stale, sizeof stale, torn_page * psize() + kMain), 16);
        ASSERT_EQ(put(h, "a", "3"), 0u);
        ASSERT_EQ(txnid(fd, torn_page), first + 2);
        pss2_close(h);
        unsigned char now[16];
        ASSERT_EQ(pread(fd, now, sizeof now, torn_page * psize() + kMain), 16);
        ASSERT_NE(memcmp(now, stale, 16), 0) << "the torn commit moved the root";
        ASSERT_EQ(pwrite(fd, stale, sizeof stale, torn_page * psize() + kMain), 16);
        close(fd);
    }
};

TEST_F(TornMeta, AWritableStoreRollsBackToThePreviousCommit) {
    const std::string name = "volatile:/dev/shm/torn";
    make_torn(name);
    uint32_t h = open(name, PSS2_MODE_EXISTING);
    EXPECT_EQ(get(h, "a"), "2") << "the last whole commit, not the one before it";

    // The free list the torn meta carried is gone with it: pages are not
    // handed out twice. Heavy rewriting afterwards leaves every record whole.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 3000; ++i)
            ASSERT_EQ(put(h, "k" + std::to_string(i), std::string(50 + i % 70, char('a' + (i + round) % 26))), 0u);
    pss2_close(h);
    h = open(name, PSS2_MODE_EXISTING);
    EXPECT_EQ(get(h, "a"), "2");
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(get(h, "k" + std::to_string(i)), std::string(50 + i % 70, char('a' + (i + 2) % 26))) << i;
}

TEST_F(TornMeta, AReceivedFileWithATornCommitIsRefused) {
    const std::string name = "volatile:/dev/shm/torn";
    make_torn(name);
    EXPECT_EQ(open_error(name.c_str(), PSS2_MODE_RECEIVED), PSS_ERR_BAD_FILE);
}

TEST_F(TornMeta, ACreationCutShortIsStartedAgain) {
    // LMDB writes a new file's two meta pages in one call; a kill inside
    // it leaves the first page only.
    const std::string name = "volatile:/dev/shm/cut";
    pss2_close(open(name, PSS2_MODE_CREATE));
    ASSERT_EQ(truncate(file(name).c_str(), psize()), 0);

    EXPECT_EQ(open_error(name.c_str(), PSS2_MODE_EXISTING), PSS_ERR_NO_FILE);
    EXPECT_EQ(open_error(name.c_str(), PSS2_MODE_RECEIVED), PSS_ERR_BAD_FILE);
    const pss2_params_t params = {1, 2, 3, 4, 5, 6};
    const uint32_t h = open(name, PSS2_MODE_CREATE, &params);
    pss2_params_t got{};
    ASSERT_EQ(pss2_get_params(h, &got), 0u);
    EXPECT_EQ(memcmp(&got, &params, sizeof got), 0);
    EXPECT_EQ(put(h, "k", "v"), 0u);
    EXPECT_EQ(get(h, "k"), "v");
}
