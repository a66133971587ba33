// SPDX-License-Identifier: Apache-2.0
// One token written or read by each store the suite compares: the
// stand-in's PSS (LMDB), LMDB put directly (the floor's store), an SQLite
// WAL table and a Redis server on loopback. Records as the library writes
// them: the key 'e' + SDB URI + NUL, a 16-byte token; 2000 keys, each
// store replacing, each write its own committed transaction.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pss.h"
#include "platform/sdb.h"
#include "suite.h"
#include "support/test_world.h"

namespace suite {
namespace {

// Puts a figure on one token write or read per store, all driven through the same two loops so the
// numbers can be compared. Each benchmark opens its store, wraps a single put or get in a lambda
// and passes it to write_loop or read_loop, which own the timed loop, the choice of key and the
// item count. The key list is shared by all of them, and the fetch benchmarks fill their store
// with it before the loop starts. A put or get that reports failure inside a loop ends that run
// with an error instead of a figure.
constexpr size_t kKeys = 2000;

// Built once, on the first call, and returned by reference; later calls pay only for the check
// that the static is initialised.
const std::vector<std::string> &keys() {
    static const std::vector<std::string> k = [] {
        std::vector<std::string> out;
        for (size_t i = 0; i < kKeys; ++i) {
            char uri[96];
            // Padding to five digits keeps every key the same length: index 7 ends in 00007, index
            // 1999 in 01999.
            snprintf(uri, sizeof uri, "volatile:/dev/shm/2/bench_routes_%05zu", i);
            out.push_back(qt::tokens_key(uri));
        }
        return out;
    }();
    return k;
}

struct Pss {
    uint32_t handle = 0;
    // The benchmark library may call a function several times while it settles the iteration
    // count, and each call constructs a new Pss. Destroying the name before opening it keeps one
    // call from writing over what an earlier one left.
    explicit Pss(const char *name) {
        uint32_t error = 0;
        pss2_destroy(name);
        handle = pss2_open(name, PSS2_MODE_CREATE, 1, 0, nullptr, &error);
    }
    ~Pss() { pss2_close(handle); }
};

using StoreFn = uint32_t (*)(uint32_t, const pss2_datum_t *, const pss2_datum_t *);

// `put` takes the key and a value of SDB_TOKEN_LEN bytes and returns true on success.
template <class Put>
void write_loop(benchmark::State &state, Put &&put) {
    uint8_t value[SDB_TOKEN_LEN] = {};
    uint64_t n = 0;
    for (auto _ : state) {
        // The counter in the first eight bytes makes a replacing write carry new content:
        // iteration 2000 comes back to key 0 and replaces the value 0 with 2000.
        memcpy(value, &n, sizeof n);
        const std::string &key = keys()[n % kKeys];
        if (!put(key, value)) {
            // SkipWithError marks the run as failed but does not leave the loop, hence the break.
            state.SkipWithError("store failed");
            break;
        }
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}

// Walks the keys in order and wraps after the last, so the caller must have stored all of them
// beforehand.
template <class Get>
void read_loop(benchmark::State &state, Get &&get) {
    uint64_t n = 0;
    for (auto _ : state) {
        if (!get(keys()[n % kKeys])) {
            state.SkipWithError("fetch failed");
            break;
        }
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}

const uint8_t kToken[SDB_TOKEN_LEN] = {7};

void BM_Store_Pss(benchmark::State &state) {
    Pss pss("volatile:/bench/store");
    write_loop(state, [&](const std::string &key, const uint8_t *value) {
        // The datums point into the key and value buffers, which stay alive for the whole call.
        const pss2_datum_t k{key.data(), static_cast<uint32_t>(key.size())}, v{value, SDB_TOKEN_LEN};
        return pss2_store(pss.handle, &k, &v) == 0;
    });
    state.SetLabel("pss2_store (through the suite's redirect, off)");
}

// The same without the suite's redirect in between: what that redirect costs.
void BM_Store_PssDirect(benchmark::State &state) {
    Pss pss("volatile:/bench/store_direct");
    // RTLD_NEXT searches the objects after this one, which passes over the suite's own definition
    // of the symbol. The lookup happens once, before the loop, so it is not timed.
    const auto real = reinterpret_cast<StoreFn>(dlsym(RTLD_NEXT, "pss2_store"));
    if (real == nullptr) {
        state.SkipWithError("the stand-in's pss2_store not found");
        return;
    }
    write_loop(state, [&](const std::string &key, const uint8_t *value) {
        const pss2_datum_t k{key.data(), static_cast<uint32_t>(key.size())}, v{value, SDB_TOKEN_LEN};
        return real(pss.handle, &k, &v) == 0;
    });
    state.SetLabel("pss2_store of the stand-in, called directly");
}

void BM_Fetch_Pss(benchmark::State &state) {
    Pss pss("volatile:/bench/fetch");
    // Results are not checked here; a key that cannot be fetched later stops the read loop.
    for (const std::string &key : keys()) {
        const pss2_datum_t k{key.data(), static_cast<uint32_t>(key.size())}, v{kToken, SDB_TOKEN_LEN};
        pss2_store(pss.handle, &k, &v);
    }
    read_loop(state, [&](const std::string &key) {
        const pss2_datum_t k{key.data(), static_cast<uint32_t>(key.size())};
        uint32_t error = 0;
        const pss2_datum_t *v = pss2_fetch(pss.handle, &k, &error);
        if (v == nullptr) return false;
        // Reads a byte of the result, so the fetch includes touching the data and the compiler
        // cannot drop it.
        benchmark::DoNotOptimize(*static_cast<const uint8_t *>(v->data));
        return true;
    });
}

void BM_Store_Lmdb(benchmark::State &state) {
    LmdbStore store(root() + "/bench_lmdb.mdb");
    if (!store.ok()) {
        state.SkipWithError("LMDB store not opened");
        return;
    }
    write_loop(state, [&](const std::string &key, const uint8_t *value) {
        return store.put(key.data(), static_cast<uint32_t>(key.size()), value, SDB_TOKEN_LEN);
    });
    state.SetLabel("mdb_txn_begin, mdb_put, mdb_txn_commit (the floor's store)");
}

void BM_Store_Sqlite(benchmark::State &state) {
    SqliteStore store(root() + "/bench_store.sqlite");
    if (!store.ok()) {
        state.SkipWithError("SQLite store not opened");
        return;
    }
    write_loop(state, [&](const std::string &key, const uint8_t *value) {
        return store.put(key.data(), static_cast<uint32_t>(key.size()), value, SDB_TOKEN_LEN);
    });
    state.SetLabel("INSERT OR REPLACE, WAL, synchronous=NORMAL");
}

void BM_Fetch_Sqlite(benchmark::State &state) {
    // A different file from the store benchmark's, so neither works on the other's rows.
    SqliteStore store(root() + "/bench_fetch.sqlite");
    if (!store.ok()) {
        state.SkipWithError("SQLite store not opened");
        return;
    }
    for (const std::string &key : keys()) store.put(key.data(), static_cast<uint32_t>(key.size()), kToken, SDB_TOKEN_LEN);
    read_loop(state, [&](const std::string &key) { return store.get(key.data(), static_cast<uint32_t>(key.size())); });
}

// Created on first use and never deleted, so both Redis benchmarks share one instance and no
// destructor runs at exit. If it is not ok, both report the same reason.
RedisStore &redis() {
    static RedisStore *r = new RedisStore;
    return *r;
}

void BM_Store_Redis(benchmark::State &state) {
    RedisStore &store = redis();
    if (!store.ok()) {
        state.SkipWithError(("Redis baseline skipped: " + store.reason()).c_str());
        return;
    }
    write_loop(state, [&](const std::string &key, const uint8_t *value) {
        return store.put(key.data(), static_cast<uint32_t>(key.size()), value, SDB_TOKEN_LEN);
    });
    state.SetLabel("SET on loopback, waiting for each answer");
}

void BM_Fetch_Redis(benchmark::State &state) {
    RedisStore &store = redis();
    if (!store.ok()) {
        state.SkipWithError(("Redis baseline skipped: " + store.reason()).c_str());
        return;
    }
    // Same instance and same keys as the store benchmark, so these puts may replace values it left
    // behind.
    for (const std::string &key : keys()) store.put(key.data(), static_cast<uint32_t>(key.size()), kToken, SDB_TOKEN_LEN);
    read_loop(state, [&](const std::string &key) { return store.get(key.data(), static_cast<uint32_t>(key.size())); });
}

}  // namespace

BENCHMARK(BM_Store_Pss);
BENCHMARK(BM_Store_PssDirect);
BENCHMARK(BM_Fetch_Pss);
BENCHMARK(BM_Store_Lmdb);
BENCHMARK(BM_Store_Sqlite);
BENCHMARK(BM_Fetch_Sqlite);
BENCHMARK(BM_Store_Redis);
BENCHMARK(BM_Fetch_Redis);

}  // namespace suite
