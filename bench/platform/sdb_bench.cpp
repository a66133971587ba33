// SPDX-License-Identifier: Apache-2.0
// sdb_pub_write and sdb_read of one SDB on a tmpfs root, and the same
// records put and got through LMDB directly (one environment, one
// transaction per operation, as the stand-in's files are opened) in the
// same run: the floor the stand-in's own locking adds to.
//
// 2000 keys of 24 bytes, values of 32 bytes, each write replacing.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sdb.h"
#include "platform/sdb_publisher.h"
#include "platform/pss_testkit.h"

namespace {

// Times one write or one read per iteration through the SDB calls and through LMDB directly, then
// the opening of 200 existing SDB files. The SDB loops share one SDB, which sdb_ready creates and
// opens on its first successful call; the LMDB loops go through the Lmdb struct. Read loops write
// the whole key list before timing starts, so their lookups have something to find. main sets
// g_dir and the platform root before any benchmark runs, and the LMDB path depends on g_dir.
constexpr size_t kKeys = 2000;
constexpr size_t kValueSize = 32;
constexpr char kUri[] = "volatile:/dev/shm/bench_sdb";

std::string g_dir;  // a fresh directory on /dev/shm, removed at exit

const std::vector<std::string> &keys() {
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v;
        for (size_t i = 0; i < kKeys; ++i) {
            char b[32];
            // 16 characters of prefix and 8 digits make the 24-byte key. The callers pass
            // key.size(), so the NUL is not part of it.
            snprintf(b, sizeof b, "route_table_key_%08zu", i);
            v.emplace_back(b);
        }
        return v;
    }();
    return k;
}

// Returns false if a create, open or write fails. With fill set, it rewrites all the keys on each
// call, so a read run does not depend on a write run having gone before.
bool sdb_ready(bool fill) {
    // Benchmark functions are entered again for calibration and repetitions, but kUri may be
    // created only once: a second sdb_pub_create would return a nonzero code and count as a
    // failure.
    static bool made = false;
    if (!made) {
        if (sdb_pub_create(kUri) != 0 || sdb_open(kUri, SDB_OPEN_SUBSCRIBE, 0, nullptr, 0) != 0) return false;
        made = true;
    }
    if (fill) {
        unsigned char value[kValueSize] = {7};
        for (const std::string &key : keys())
            if (sdb_pub_write(kUri, key.data(), static_cast<uint32_t>(key.size()), value, kValueSize) != 0) return false;
    }
    return true;
}

void BM_SdbWrite(benchmark::State &state) {
    if (!sdb_ready(false)) {
        state.SkipWithError("SDB not made");
        return;
    }
    unsigned char value[kValueSize] = {};
    uint64_t n = 0;
    for (auto _ : state) {
        const std::string &key = keys()[n % kKeys];
        // The counter goes into the first 8 value bytes, so key 0 gets 0, then 2000 on the next
        // pass, and a rewrite changes the record.
        memcpy(value, &n, sizeof n);
        if (sdb_pub_write(kUri, key.data(), static_cast<uint32_t>(key.size()), value, kValueSize) != 0) {
            state.SkipWithError("sdb_pub_write failed");
            break;
        }
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_SdbRead(benchmark::State &state) {
    if (!sdb_ready(true)) {
        state.SkipWithError("SDB not made");
        return;
    }
    uint64_t n = 0;
    for (auto _ : state) {
        const std::string &key = keys()[n % kKeys];
        const sdb_datum_t k{key.data(), static_cast<uint32_t>(key.size())};
        uint32_t rc = 0;
        const sdb_datum_t *v = sdb_read(kUri, &k, &rc);
        if (v == nullptr) {
            state.SkipWithError("sdb_read failed");
            break;
        }
        // Touches the returned data so that the read cannot be optimized away.
        benchmark::DoNotOptimize(*static_cast<const unsigned char *>(v->data));
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

struct Lmdb {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    MDB_txn *reader = nullptr;
    Lmdb() {
        const std::string path = g_dir + "/floor.mdb";
        mdb_env_create(&env);
        // LMDB needs the named-database limit set before the environment is opened; without it,
        // opening "rec" would fail.
        mdb_env_set_maxdbs(env, 4);
        // 64 << 20 is 67108864 bytes, the upper limit for the data file.
        mdb_env_set_mapsize(env, size_t{64} << 20);
        // NOSUBDIR makes the path the data file itself and not a directory. NOSYNC leaves out the
        // flush at commit, so the figures hold no disk sync. NOTLS ties the reader slot to the
        // transaction object instead of the thread.
        mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOSYNC | MDB_WRITEMAP, 0600);
        MDB_txn *t = nullptr;
        mdb_txn_begin(env, nullptr, 0, &t);
        mdb_dbi_open(t, "rec", MDB_CREATE, &dbi);
        // The dbi handle can be used by later transactions only once the one that opened it has
        // committed.
        mdb_txn_commit(t);
        mdb_txn_begin(env, nullptr, MDB_RDONLY, &reader);
        // A reset reader keeps its slot but gives up its snapshot, so BM_LmdbRead can renew it
        // cheaply and idle time does not hold back old pages from reuse.
        mdb_txn_reset(reader);
    }
    ~Lmdb() {
        // Transactions must end before the environment is closed.
        mdb_txn_abort(reader);
        mdb_env_close(env);
    }
    bool put(const std::string &key, const void *value) {
        MDB_txn *t = nullptr;
        if (mdb_txn_begin(env, nullptr, 0, &t) != 0) return false;
        MDB_val k{key.size(), const_cast<char *>(key.data())}, v{kValueSize, const_cast<void *>(value)};
        if (mdb_put(t, dbi, &k, &v, 0) != 0) {
            // A failed put leaves the transaction open, so it is aborted here; mdb_txn_commit
            // frees it on the other path, whether or not the commit succeeds.
            mdb_txn_abort(t);
            return false;
        }
        return mdb_txn_commit(t) == 0;
    }
};

void BM_LmdbWrite(benchmark::State &state) {
    static Lmdb db;
    unsigned char value[kValueSize] = {};
    uint64_t n = 0;
    for (auto _ : state) {
        memcpy(value, &n, sizeof n);
        if (!db.put(keys()[n % kKeys], value)) {
            state.SkipWithError("LMDB put failed");
            break;
        }
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_LmdbRead(benchmark::State &state) {
    static Lmdb db;
    unsigned char value[kValueSize] = {7};
    for (const std::string &key : keys()) db.put(key, value);
    uint64_t n = 0;
    for (auto _ : state) {
        const std::string &key = keys()[n % kKeys];
        // Takes a fresh snapshot for each read, to match one transaction per operation.
        if (mdb_txn_renew(db.reader) != 0) {
            state.SkipWithError("LMDB renew failed");
            break;
        }
        MDB_val k{key.size(), const_cast<char *>(key.data())}, v;
        if (mdb_get(db.reader, db.dbi, &k, &v) != 0) {
            state.SkipWithError("LMDB get failed");
            break;
        }
        benchmark::DoNotOptimize(*static_cast<const unsigned char *>(v.mv_data));
        // Comes after the byte is read, because v points into the map and is valid only while the
        // transaction lasts.
        mdb_txn_reset(db.reader);
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

// A process's first open of SDB files made before (each its own file):
// what every service pays at start, per file.
void BM_SdbOpenMade(benchmark::State &state) {
    constexpr int kFiles = 200;
    std::vector<std::string> uris;
    for (int i = 0; i < kFiles; ++i) {
        uris.push_back("volatile:/dev/shm/open/sdb_" + std::to_string(i));
        const uint32_t rc = sdb_pub_create(uris.back().c_str());
        // The files outlive a call of this function, so later calls find them already there, and
        // that is accepted.
        if (rc != 0 && rc != SDB_ERR_EXISTS) {
            fprintf(stderr, "sdb_pub_create %s: 0x%x\n", uris.back().c_str(), rc);
            state.SkipWithError("SDB not made");
            return;
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Runs untimed before each pass so that the 200 timed opens count as first opens again.
        sdb_stub_reset();
        state.ResumeTiming();
        for (const std::string &u : uris)
            if (sdb_open(u.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0) != 0) {
                state.SkipWithError("sdb_open failed");
                return;
            }
    }
    // One iteration opens all the files, so 3 iterations count as 600 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFiles);
}

BENCHMARK(BM_SdbWrite)->Repetitions(9)->DisplayAggregatesOnly(true);
BENCHMARK(BM_LmdbWrite)->Repetitions(9)->DisplayAggregatesOnly(true);
BENCHMARK(BM_SdbRead)->Repetitions(9)->DisplayAggregatesOnly(true);
BENCHMARK(BM_LmdbRead)->Repetitions(9)->DisplayAggregatesOnly(true);
// Registered last: its resets do not clear the made flag in sdb_ready, so a write or read
// benchmark run after it would skip the create and open.
BENCHMARK(BM_SdbOpenMade)->Repetitions(5)->DisplayAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    char dir[] = "/dev/shm/sdb_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp /dev/shm");
        return 1;
    }
    g_dir = dir;
    pf_set_root(dir);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The reset comes before the directory is removed, while the files are still in place.
    sdb_stub_reset();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
