// SPDX-License-Identifier: Apache-2.0
// pss2_store and pss2_fetch of token-sized records on a tmpfs root, and
// the same records in an SQLite WAL table in the same run.
//
// Records as the client library writes them: a key of 60 bytes ('e', an
// SDB URI, NUL) and a 32-byte context; 2000 keys, each store replacing.
// Every store is its own committed transaction on both sides.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/pss.h"
#include "platform/pss_testkit.h"

namespace {

// Times one store or one fetch per iteration, first on the pss2 store and then on an SQLite table,
// with the same keys and value size so the figures compare. The loops walk the shared key list in
// order through n % kKeys. The store loops begin on an empty store or table, while the fetch loops
// fill theirs before timing starts. main has to set g_dir and the platform root before any
// benchmark runs, since the SQLite paths are built from g_dir.
constexpr size_t kKeys = 2000;
constexpr size_t kKeySize = 60;
constexpr size_t kValueSize = 32;

std::string g_dir;  // a fresh directory on /dev/shm, removed at exit

std::vector<std::string> make_keys() {
    std::vector<std::string> keys;
    for (size_t i = 0; i < kKeys; ++i) {
        char uri[kKeySize];
        snprintf(uri, sizeof uri, "evolatile:/dev/shm/3/sdb_route_table_%05zu_ipv4_unicast", i);
        std::string k(uri);
        // The formatted text is 55 characters; padding to 59 and adding the NUL gives exactly
        // kKeySize. The loops pass kKeySize as the length instead of key.size(), so a shorter
        // string here would be read past its end.
        k.resize(kKeySize - 1, '_');
        k.push_back('\0');
        keys.push_back(std::move(k));
    }
    return keys;
}

const std::vector<std::string> &keys() {
    static const std::vector<std::string> k = make_keys();
    return k;
}

struct Pss {
    uint32_t handle = 0;
    explicit Pss(const char *name) {
        uint32_t error = 0;
        // The benchmark library calls a function several times, for calibration and for each
        // repetition, under the same store name. Destroying first lets each call start empty.
        pss2_destroy(name);
        handle = pss2_open(name, PSS2_MODE_CREATE, 1, 0, nullptr, &error);
        if (handle == 0) fprintf(stderr, "pss2_open %s: 0x%x\n", name, error);
    }
    ~Pss() { pss2_close(handle); }
};

void BM_PssStore(benchmark::State &state) {
    Pss pss("volatile:/dev/shm/bench_store");
    unsigned char value[kValueSize] = {};
    uint64_t n = 0;
    for (auto _ : state) {
        const std::string &key = keys()[n % kKeys];
        // The counter fills the first 8 of the 32 bytes, so a key gets new contents on each pass:
        // key 0 receives 0, then 2000, then 4000.
        memcpy(value, &n, sizeof n);
        const pss2_datum_t k{key.data(), kKeySize}, v{value, kValueSize};
        if (pss2_store(pss.handle, &k, &v) != 0) {
            state.SkipWithError("pss2_store failed");
            break;
        }
        // Reached only after a successful store, so a failed one is not counted as an item.
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_PssFetch(benchmark::State &state) {
    Pss pss("volatile:/dev/shm/bench_fetch");
    unsigned char value[kValueSize] = {7};
    for (const std::string &key : keys()) {
        const pss2_datum_t k{key.data(), kKeySize}, v{value, kValueSize};
        pss2_store(pss.handle, &k, &v);
    }
    uint64_t n = 0;
    for (auto _ : state) {
        const std::string &key = keys()[n % kKeys];
        const pss2_datum_t k{key.data(), kKeySize};
        uint32_t error = 0;
        const pss2_datum_t *v = pss2_fetch(pss.handle, &k, &error);
        if (v == nullptr) {
            state.SkipWithError("pss2_fetch failed");
            break;
        }
        // Reading a byte through the returned pointer keeps the compiler from dropping the result.
        benchmark::DoNotOptimize(*static_cast<const unsigned char *>(v->data));
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

struct Sqlite {
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert = nullptr;
    sqlite3_stmt *select = nullptr;
    explicit Sqlite(const char *file) {
        const std::string path = g_dir + "/" + file;
        // CREATE TABLE below has no IF NOT EXISTS, so a database from an earlier call must go
        // first, together with the log and shared-memory files that belong to it.
        for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
        sqlite3_open(path.c_str(), &db);
        // With WAL and synchronous=NORMAL a commit appends to the log without syncing it; syncs
        // come at checkpoints. WITHOUT ROWID keeps the value in the primary key's own tree, so a
        // lookup by k takes one search.
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE tokens(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO tokens(k, v) VALUES(?, ?)", -1, &insert, nullptr);
        sqlite3_prepare_v2(db, "SELECT v FROM tokens WHERE k = ?", -1, &select, nullptr);
    }
    ~Sqlite() {
        // Statements are finalized first because sqlite3_close refuses a connection that still has
        // some.
        sqlite3_finalize(insert);
        sqlite3_finalize(select);
        sqlite3_close(db);
    }
    bool put(const std::string &key, const void *value) {
        // SQLITE_STATIC makes SQLite keep the pointers without copying, so key and value must stay
        // valid through the step.
        sqlite3_bind_blob(insert, 1, key.data(), kKeySize, SQLITE_STATIC);
        sqlite3_bind_blob(insert, 2, value, kValueSize, SQLITE_STATIC);
        // No BEGIN is issued, so each step commits as its own transaction.
        const int rc = sqlite3_step(insert);
        sqlite3_reset(insert);
        return rc == SQLITE_DONE;
    }
};

void BM_SqliteStore(benchmark::State &state) {
    Sqlite sql("bench_store.sqlite");
    unsigned char value[kValueSize] = {};
    uint64_t n = 0;
    for (auto _ : state) {
        memcpy(value, &n, sizeof n);
        if (!sql.put(keys()[n % kKeys], value)) {
            state.SkipWithError("INSERT failed");
            break;
        }
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_SqliteFetch(benchmark::State &state) {
    Sqlite sql("bench_fetch.sqlite");
    unsigned char value[kValueSize] = {7};
    for (const std::string &key : keys()) sql.put(key, value);
    uint64_t n = 0;
    for (auto _ : state) {
        sqlite3_bind_blob(sql.select, 1, keys()[n % kKeys].data(), kKeySize, SQLITE_STATIC);
        if (sqlite3_step(sql.select) != SQLITE_ROW) {
            state.SkipWithError("SELECT failed");
            break;
        }
        benchmark::DoNotOptimize(*static_cast<const unsigned char *>(sqlite3_column_blob(sql.select, 0)));
        // The blob pointer is valid only until the reset, so the byte is read first. The reset
        // also ends the read transaction, which gives each fetch one of its own.
        sqlite3_reset(sql.select);
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

BENCHMARK(BM_PssStore)->Repetitions(9)->DisplayAggregatesOnly(true);
BENCHMARK(BM_SqliteStore)->Repetitions(9)->DisplayAggregatesOnly(true);
BENCHMARK(BM_PssFetch)->Repetitions(9)->DisplayAggregatesOnly(true);
BENCHMARK(BM_SqliteFetch)->Repetitions(9)->DisplayAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
    char dir[] = "/dev/shm/pss_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp /dev/shm");
        return 1;
    }
    g_dir = dir;
    pf_set_root(dir);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stores are closed before their directory is removed.
    pf_pss_close_all();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
