// SPDX-License-Identifier: Apache-2.0
// A store file damaged on disk (bytes changed, cut short, pages zeroed)
// never brings down the process that opens it: either it is sound enough
// to use, or it is moved aside (kept, with an event-history record) and
// the store opens as a new one. Each case runs in a child process, as a
// service starting on the damaged file would.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "platform/testkit.h"
#include "pss_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kName = "volatile:/dev/shm/svc_sdb_tokens";
constexpr int kRecords = 300;
constexpr long kPage = 4096;

// Child exit codes.
constexpr int kUsedAsItWas = 0;
constexpr int kMovedAside = 3;   // opened as a new store, the old file kept and recorded
constexpr int kWrongResult = 4;
constexpr int kStartedAnew = 5;  // no store in the file at all (cut inside its first page)

std::string key_of(int i) { return "evolatile:/dev/shm/sdb_number_" + std::to_string(i); }
std::string token_of(int i, int round) {
    char t[17];
    snprintf(t, sizeof t, "%08x%08x", static_cast<unsigned>(round), static_cast<unsigned>(i));
    return t;
}

using Damage = std::function<void(int fd, off_t size)>;

void write_at(int fd, off_t at, const std::string &bytes) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
}

Damage random_bytes(unsigned seed, int count) {
    return [seed, count](int fd, off_t size) {
        std::mt19937 rng(seed);
        // Past the two meta pages: the pages LMDB reads its trees from.
        std::uniform_int_distribution<off_t> at(2 * kPage, size - 1);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < count; ++i) write_at(fd, at(rng), std::string(1, static_cast<char>(byte(rng))));
    };
}

Damage truncated(off_t keep) {
    return [keep](int fd, off_t) { ASSERT_EQ(ftruncate(fd, keep), 0); };
}

Damage zeroed_pages(long first, long count) {
    return [first, count](int fd, off_t) { write_at(fd, first * kPage, std::string(count * kPage, '\0')); };
}

// The newest meta's main-tree root moved far past the end of the file.
Damage root_past_the_end() {
    return [](int fd, off_t) {
        const uint64_t far = 1u << 20;
        for (long meta : {0L, 1L}) write_at(fd, meta * kPage + 16 + 112, std::string(reinterpret_cast<const char *>(&far), 8));
    };
}

class Damaged : public PssTest {
protected:
    // A store as a tokens store looks after a while: many records, some
    // replaced and deleted, so that LMDB's free list holds pages too.
    void make_store() {
        const uint32_t h = open(kName, PSS2_MODE_CREATE);
        for (int round = 0; round < 3; ++round)
            for (int i = 0; i < kRecords; ++i) ASSERT_EQ(put(h, key_of(i), token_of(i, round)), 0u);
        for (int i = 0; i < kRecords; i += 3) ASSERT_EQ(del(h, key_of(i)), 0u);
        ASSERT_EQ(pss2_close(h), 0u);
        pristine_ = base_ + "/pristine.mdb";
        fs::copy_file(file(kName), pristine_);
    }

    // What a service does at its start: open (creating when missing),
    // read its tokens, store new ones.
    static int start_on_store() {
        uint32_t error = 0;
        uint32_t h = pss2_open(kName, PSS2_MODE_EXISTING, 7, 0, nullptr, &error);
        const bool moved = error == PSS_ERR_NO_FILE;
        if (h == 0) h = pss2_open(kName, PSS2_MODE_CREATE, 7, 0, nullptr, &error);
        if (h == 0) return 10 + static_cast<int>(error & 0xF);
        for (int i = 0; i < kRecords; ++i) {
            const std::string k = key_of(i);
            const pss2_datum_t kd = datum(k);
            uint32_t e = 0;
            const pss2_datum_t *v = pss2_fetch(h, &kd, &e);
            if (moved && v != nullptr) return kWrongResult;  // a new store holds nothing
        }
        for (int i = 0; i < kRecords; ++i)
            if (put(h, key_of(i), token_of(i, 9)) != 0) return 20;
        for (int i = 0; i < kRecords; ++i)
            if (get(h, key_of(i)) != token_of(i, 9)) {
                fprintf(stderr, "record %d: [%s]\n", i, get(h, key_of(i)).value_or("(none)").c_str());
                return 21;
            }
        if (pss2_close(h) != 0) return 22;
        bool recorded = false;
        for (size_t i = 0; i < pf_hist_count(); ++i) {
            const pf_hist_event_t *e = pf_hist_at(i);
            recorded |= e != nullptr && std::string(e->text).find("damaged") != std::string::npos &&
                        std::string(e->text).find("moved aside") != std::string::npos;
        }
        if (!moved) return recorded ? kWrongResult : kUsedAsItWas;
        return recorded ? kMovedAside : kStartedAnew;
    }

    std::vector<std::string> kept_aside() const {
        std::vector<std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(root_))
            if (e.path().filename().string().find(".damaged-") != std::string::npos) out.push_back(e.path());
        return out;
    }

    // Pages the newest commit of the pristine file uses: its meta's last
    // page number + 1 (LMDB 0.9 layout: last page at 120, txnid at 128
    // after the 16-byte page header).
    long pages_in_use() const {
        std::ifstream in(pristine_, std::ios::binary);
        uint64_t best_txn = 0, last = 0;
        for (long meta : {0L, 1L}) {
            uint64_t pg = 0, txn = 0;
            in.seekg(meta * kPage + 16 + 120);
            in.read(reinterpret_cast<char *>(&pg), 8);
            in.read(reinterpret_cast<char *>(&txn), 8);
            if (txn >= best_txn) best_txn = txn, last = pg;
        }
        return static_cast<long>(last) + 1;
    }

    std::string pristine_;
};

TEST_F(Damaged, NoDamageBringsDownTheProcessAndEveryStoreOpens) {
    make_store();
    struct Case {
        std::string what;
        Damage damage;
        bool must_be_caught;  // damage no sound store can have
    };
    std::vector<Case> cases = {
        {"both meta pages zeroed", zeroed_pages(0, 2), true},
        {"main-tree root past the end", root_past_the_end(), true},
        {"cut to three pages", truncated(3 * kPage), true},
        {"cut to half its pages in use", nullptr, true},
        {"cut inside the first meta page", truncated(100), false},
        {"every data page zeroed", nullptr, true},
        {"data pages 2 to 4 zeroed", zeroed_pages(2, 3), true},
    };
    const off_t size = static_cast<off_t>(fs::file_size(pristine_));
    cases[3].damage = truncated(pages_in_use() / 2 * kPage);
    cases[5].damage = zeroed_pages(2, size / kPage - 2);
    for (unsigned seed = 1; seed <= 60; ++seed)
        cases.push_back({"random bytes, seed " + std::to_string(seed), random_bytes(seed, 1 + seed % 8 * 4), false});

    int moved = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &k : kept_aside()) fs::remove(k);
        fs::copy_file(pristine_, file(kName), fs::copy_options::overwrite_existing);
        {
            const int fd = ::open(file(kName).c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            c.damage(fd, size);
            close(fd);
        }
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(start_on_store());
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
        ASSERT_TRUE(WIFEXITED(status));
        const int rc = WEXITSTATUS(status);
        ASSERT_TRUE(rc == kUsedAsItWas || rc == kMovedAside || rc == kStartedAnew) << "exit " << rc;
        if (c.must_be_caught) {
            EXPECT_EQ(rc, kMovedAside);
        }
        // A file moved aside is kept, beside the new store.
        EXPECT_EQ(kept_aside().size(), rc == kMovedAside ? 1u : 0u);
        moved += rc == kMovedAside;
    }
    EXPECT_GE(moved, 6);
}

// A sound store is used as it is: no file is moved, every record stays.
TEST_F(Damaged, ASoundStoreIsKept) {
    make_store();
    const uint32_t h = open(kName, PSS2_MODE_EXISTING);
    for (int i = 1; i < kRecords; i += 3) EXPECT_EQ(get(h, key_of(i)), token_of(i, 2));
    EXPECT_EQ(pss2_close(h), 0u);
    EXPECT_TRUE(kept_aside().empty());
}

}  // namespace
