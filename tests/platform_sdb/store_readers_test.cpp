// SPDX-License-Identifier: Apache-2.0
// Processes reading an SDB while its publisher writes on: every record a
// reader gets is one the publisher wrote whole, and never older than one
// it got before, also when a reader stays inside its read while commits go
// by (LMDB's writer must not reuse the pages of a snapshot still read).
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/testkit.h"
#include "sdb_fixture.h"

namespace {

using SdbReaders = SdbTest;

constexpr uint64_t kKeys = 64;
constexpr int kReaders = 3;
const std::string kUri = "volatile:/dev/shm/readers";

std::string key_of(uint64_t k) { return "key" + std::to_string(k); }

// Change `seq` writes key seq % kKeys: its number, then bytes made from
// it. Lengths vary and some values span overflow pages, so that commits
// free pages and later ones take them again.
std::string value_of(uint64_t seq) {
    std::string v(8 + seq * 7 % 600 + (seq % 16 == 0 ? 5000 : 0), '\0');
    memcpy(v.data(), &seq, 8);
    for (size_t i = 8; i < v.size(); ++i) v[i] = static_cast<char>((seq * 131 + i * 7) & 0xFF);
    return v;
}

struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads[kReaders]{};
    std::atomic<int> bad{0};
    char what[256] = {};
};

void report(Shared *sh, const std::string &what) {
    int none = 0;
    if (sh->bad.compare_exchange_strong(none, 1)) snprintf(sh->what, sizeof sh->what, "%s", what.c_str());
}

[[noreturn]] void read_on(Shared *sh, int me, bool stall) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, however it ends
    if (stall)
        pf_set_test_point(
            "sdb_read_begun", [](void *) { std::this_thread::sleep_for(std::chrono::microseconds(300)); }, nullptr);
    std::mt19937_64 rng(static_cast<uint64_t>(getpid()));
    std::vector<uint64_t> seen(kKeys, 0);
    while (!sh->stop.load(std::memory_order_relaxed)) {
        const uint64_t k = rng() % kKeys;
        const std::string key = key_of(k);
        const sdb_datum_t kd{key.data(), static_cast<uint32_t>(key.size())};
        uint32_t rc = 0;
        const sdb_datum_t *d = sdb_read(kUri.c_str(), &kd, &rc);
        if (d == nullptr) {
            report(sh, key + ": read failed with " + std::to_string(rc));
            _exit(1);
        }
        uint64_t seq = 0;
        if (d->len >= 8) memcpy(&seq, d->data, 8);
        if (d->len < 8 || seq % kKeys != k ||
            std::string(static_cast<const char *>(d->data), d->len) != value_of(seq)) {
            report(sh, key + ": a record no change wrote (" + std::to_string(d->len) + " bytes)");
            _exit(1);
        }
        if (seq < seen[k]) {
            report(sh, key + ": change " + std::to_string(seq) + " after " + std::to_string(seen[k]));
            _exit(1);
        }
        seen[k] = seq;
        sh->reads[me].fetch_add(1, std::memory_order_relaxed);
    }
    _exit(0);
}

TEST_F(SdbReaders, ReadersInOtherProcessesGetOnlyWholeRecordsWhileThePublisherWrites) {
    struct Case {
        const char *name;
        bool stall;     // each read stays 300 us inside its snapshot
        uint64_t reads; // by each reader, at least, while the publisher writes on
    };
    const Case cases[] = {{"reads as fast as they go", false, 20000}, {"reads that stay inside", true, 300}};
    ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
    uint64_t seq = 0;
    const auto write_next = [&] {
        const std::string key = key_of(seq % kKeys), value = value_of(seq);
        ++seq;
        return sdb_pub_write(kUri.c_str(), key.data(), static_cast<uint32_t>(key.size()), value.data(),
                             static_cast<uint32_t>(value.size()));
    };
    while (seq < kKeys) ASSERT_EQ(write_next(), 0u);
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        auto *sh = new (mem) Shared;
        std::vector<pid_t> readers;
        // Whatever ends the case, no reader outlives it.
        struct Reap {
            std::vector<pid_t> *pids;
            ~Reap() {
                for (pid_t p : *pids) {
                    kill(p, SIGKILL);
                    waitpid(p, nullptr, 0);
                }
            }
        } reap{&readers};
        for (int i = 0; i < kReaders; ++i) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) read_on(sh, i, c.stall);
            readers.push_back(child);
        }
        // Writes on until every reader has read enough (a minute at most).
        const uint64_t first = seq;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const auto enough = [&] {
            for (const auto &r : sh->reads)
                if (r.load() < c.reads) return false;
            return true;
        };
        uint32_t wrc = 0;
        while (wrc == 0 && sh->bad.load() == 0 && !enough() && std::chrono::steady_clock::now() < deadline)
            wrc = write_next();
        sh->stop = true;
        while (!readers.empty()) {
            int status = 0;
            const pid_t r = waitpid(readers.back(), &status, WNOHANG);
            if (r == 0 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(30)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            EXPECT_EQ(r, readers.back()) << "a reader did not stop";
            EXPECT_TRUE(r != readers.back() || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
                << "a reader stopped with " << status;
            if (r != readers.back()) kill(readers.back(), SIGKILL), waitpid(readers.back(), nullptr, 0);
            readers.pop_back();
        }
        EXPECT_EQ(wrc, 0u) << "the publisher's change " << seq - 1 << " failed";
        EXPECT_EQ(sh->bad.load(), 0) << sh->what;
        EXPECT_TRUE(enough()) << "the readers read too little in a minute";
        std::printf("%s: %llu changes while the readers read\n", c.name, static_cast<unsigned long long>(seq - first));
        munmap(mem, sizeof(Shared));
    }
}

// A process that has only read an SDB holds it read-only: it must follow
// the file as the publisher grows it far past the map it opened with, and
// write it when it first changes it, its writes then seen by the publisher
// and the publisher's after them by it.
TEST_F(SdbReaders, AProcessThatOnlyReadFollowsTheGrowingFileAndWritesItWhenItFirstChanges) {
    const std::string uri = "volatile:/dev/shm/grown";
    const auto put = [&](const std::string &k, const std::string &v) {
        return sdb_pub_write(uri.c_str(), k.data(), static_cast<uint32_t>(k.size()), v.data(),
                             static_cast<uint32_t>(v.size()));
    };
    const auto get = [&](const std::string &k) {
        const sdb_datum_t kd{k.data(), static_cast<uint32_t>(k.size())};
        uint32_t rc = 0;
        const sdb_datum_t *d = sdb_read(uri.c_str(), &kd, &rc);
        return d == nullptr ? "<read failed: " + std::to_string(rc) + ">"
                            : std::string(static_cast<const char *>(d->data), d->len);
    };
    constexpr int kGrowth = 3000;  // records of 1 KiB: some MiB, many times the first map
    const auto big = [](int i) { return std::string(1024, static_cast<char>('a' + i % 26)) + std::to_string(i); };
    ASSERT_EQ(sdb_pub_create(uri.c_str()), 0u);
    ASSERT_EQ(put("first", "1"), 0u);
    ASSERT_EQ(sdb_open(uri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);  // the child reads it open
    int go[2], back[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(back), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(go[1]);
        close(back[0]);
        char c = 0;
        // 1: read before the growth; 2: read after it, then write; 3: read the publisher's later change.
        int step = get("first") == "1" ? 0 : 1;
        if (step == 0 && (write(back[1], "r", 1) != 1 || read(go[0], &c, 1) != 1)) step = 10;
        if (step == 0 && (get("last") != big(kGrowth - 1) || get("first") != "1")) step = 2;
        if (step == 0 && put("child", "2") != 0) step = 3;
        if (step == 0 && get("child") != "2") step = 4;
        if (step == 0 && (write(back[1], "w", 1) != 1 || read(go[0], &c, 1) != 1)) step = 10;
        if (step == 0 && get("after") != "3") step = 5;
        _exit(step);
    }
    close(go[0]);  // the reader's ends: a reader gone shows as the end of its pipe
    close(back[1]);
    char c = 0;
    ASSERT_EQ(read(back[0], &c, 1), 1) << "the reader stopped before its first read";
    for (int i = 0; i < kGrowth; ++i) ASSERT_EQ(put(i + 1 == kGrowth ? "last" : "big" + std::to_string(i), big(i)), 0u);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(read(back[0], &c, 1), 1) << "the reader stopped before it wrote";
    EXPECT_EQ(get("child"), "2");
    EXPECT_EQ(put("after", "3"), 0u);
    EXPECT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const char *what[] = {"", "first read", "read after the growth", "first write", "read of its own write",
                          "read of the publisher's change after it"};
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) < 6 ? what[WEXITSTATUS(status)] : "pipe");
    EXPECT_EQ(get("last"), big(kGrowth - 1));
    close(go[1]);
    close(back[0]);
}

// A reader killed inside its read leaves its snapshot in its slot: the
// publisher passes over it (its process is gone) instead of waiting for
// it, and the next process to read takes the slot's place.
TEST_F(SdbReaders, AReaderKilledInsideItsReadNeverHoldsUpThePublisher) {
    ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
    for (uint64_t seq = 0; seq < kKeys; ++seq)
        ASSERT_EQ(sdb_pub_write(kUri.c_str(), key_of(seq).data(), static_cast<uint32_t>(key_of(seq).size()),
                                value_of(seq).data(), static_cast<uint32_t>(value_of(seq).size())),
                  0u);
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    for (int round = 0; round < 3; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            pf_set_test_point("sdb_read_begun", [](void *) { raise(SIGKILL); }, nullptr);
            const std::string key = key_of(0);
            const sdb_datum_t kd{key.data(), static_cast<uint32_t>(key.size())};
            uint32_t rc = 0;
            sdb_read(kUri.c_str(), &kd, &rc);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the reader was not stopped in its read";
        // Many commits past its snapshot: LMDB would reuse its pages, were it alive.
        for (uint64_t seq = kKeys * (round + 1); seq < kKeys * (round + 2); ++seq)
            ASSERT_EQ(sdb_pub_write(kUri.c_str(), key_of(seq % kKeys).data(),
                                    static_cast<uint32_t>(key_of(seq % kKeys).size()), value_of(seq).data(),
                                    static_cast<uint32_t>(value_of(seq).size())),
                      0u)
                << "round " << round << ", change " << seq;
    }
    uint32_t rc = 0;
    const std::string key = key_of(1);
    const sdb_datum_t kd{key.data(), static_cast<uint32_t>(key.size())};
    const sdb_datum_t *d = sdb_read(kUri.c_str(), &kd, &rc);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(d->data), d->len), value_of(kKeys * 3 + 1));
}

}  // namespace
