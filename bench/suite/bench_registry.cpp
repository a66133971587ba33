// SPDX-License-Identifier: Apache-2.0
// The two registries by record count: finding an SDB record by URI, walking
// every record (what qorm_pre_mts_drop does per message), and finding a
// message handler by opcode (what dispatch does per message).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/adb.h"
#include "qorm/qorm.h"
#include "suite.h"

namespace suite {
namespace {

// SDB records filed in a table of their own under realistic URIs.
struct SharedbSet {
    adb_table_t *table = qorm_sdb_sharedb_new();
    std::vector<std::string> uris;
    std::vector<qorm_sdb_info_t> records;
    std::vector<std::string> lookups;  // copies, as a caller builds a name afresh

    explicit SharedbSet(size_t n) : uris(n), records(n), lookups(n) {
        for (size_t i = 0; i < n; ++i) {
            char uri[64];
            snprintf(uri, sizeof uri, "volatile:/dev/shm/2/sdb_route_table_%05zu", i);
            uris[i] = uri;
            lookups[i] = uris[i];
        }
        for (size_t i = 0; i < n; ++i) {
            records[i] = {};
            records[i].sdb_uri = uris[i].data();
            qorm_sdb_sharedb_insert(table, records[i].sdb_uri, &records[i]);
        }
    }
    ~SharedbSet() { adb_destroy(table); }
};

void BM_Registry_SharedbFind(benchmark::State &state) {
    SharedbSet set(static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        qorm_sdb_info_t *record = nullptr;
        benchmark::DoNotOptimize(qorm_sdb_sharedb_find(set.table, set.lookups[i].c_str(), &record));
        benchmark::DoNotOptimize(record);
        if (++i == set.lookups.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

uint32_t visit(qorm_sdb_info_t *record, uintptr_t) {
    benchmark::DoNotOptimize(record);
    return 0;
}

void BM_Registry_SharedbWalk(benchmark::State &state) {
    SharedbSet set(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(qorm_sdb_walk_sharedb_free_db_key(set.table, visit, 0, 0));
    // Per record visited: the walk's slope.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Registry_MsgDbFind(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    adb_table_t *table = qorm_sdb_mts_msg_db_info_new();
    std::vector<qorm_sdb_mts_msg_info_t> records(n);
    std::vector<uint32_t> opcodes(n);
    for (size_t i = 0; i < n; ++i) {
        // Opcodes come in small runs per SDB: update, create/delete, query.
        opcodes[i] = 0x3000u + static_cast<uint32_t>(i / 3) * 16u + static_cast<uint32_t>(i % 3);
        records[i] = {QORM_MSG_TYPE_UPDATE, opcodes[i], nullptr};
        qorm_sdb_mts_msg_db_insert(table, opcodes[i], &records[i]);
    }
    size_t i = 0;
    for (auto _ : state) {
        qorm_sdb_mts_msg_info_t *record = nullptr;
        benchmark::DoNotOptimize(qorm_sdb_mts_msg_adb_find(table, opcodes[i], &record));
        benchmark::DoNotOptimize(record);
        if (++i == n) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    adb_destroy(table);
}

void counts(benchmark::internal::Benchmark *b) {
    b->ArgName("records");
    for (int64_t n : record_counts()) b->Arg(n);
}

}  // namespace

BENCHMARK(BM_Registry_SharedbFind)->Apply(counts);
BENCHMARK(BM_Registry_SharedbWalk)->Apply(counts);
BENCHMARK(BM_Registry_MsgDbFind)->Apply(counts);

}  // namespace suite
