// Lookups and walks of the two registries at the sizes a service meets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/adb.h"
#include "qorm/qorm.h"

namespace {

// SDB records filed in a table of their own under realistic URIs.
struct SharedbSet {
    adb_table_t *table = qorm_sdb_sharedb_new();
    std::vector<std::string> uris;
    std::vector<qorm_sdb_info_t> records;
    // Lookup keys are copies, as a caller builds a name afresh.
    std::vector<std::string> lookups;

    // The vectors get their full size here and never grow. The table is given pointers into uris
    // and records, and a reallocation would leave those dangling.
    explicit SharedbSet(size_t n) : uris(n), records(n), lookups(n) {
        for (size_t i = 0; i < n; ++i) {
            uris[i] = "volatile:/dev/shm/3/sdb_route_table_" + std::to_string(i);
            lookups[i] = uris[i];
        }
        for (size_t i = 0; i < n; ++i) {
            records[i] = {};
            records[i].sdb_uri = uris[i].data();
            qorm_sdb_sharedb_insert(table, records[i].sdb_uri, &records[i]);
        }
    }
    // The destructor body runs before the members are destroyed, so the table goes while the URIs
    // and records it refers to still exist.
    ~SharedbSet() { adb_destroy(table); }
};

void BM_SharedbFind(benchmark::State &state) {
    SharedbSet set(static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        qorm_sdb_info_t *record = nullptr;
        benchmark::DoNotOptimize(qorm_sdb_sharedb_find(set.table, set.lookups[i].c_str(), &record));
        benchmark::DoNotOptimize(record);
        // Wraps by comparison, which keeps a division out of the timed loop.
        if (++i == set.lookups.size()) i = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Does no work of its own beyond keeping the record from being optimised away, so the timing is
// that of the walk. It returns 0 for each record, and the item count in BM_SharedbWalk relies on
// the walk reaching all of them.
uint32_t count_cb(qorm_sdb_info_t *record, uintptr_t) {
    benchmark::DoNotOptimize(record);
    return 0;
}

void BM_SharedbWalk(benchmark::State &state) {
    SharedbSet set(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(qorm_sdb_walk_sharedb_free_db_key(set.table, count_cb, 0, 0));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_MsgDbFind(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    adb_table_t *table = qorm_sdb_mts_msg_db_info_new();
    std::vector<qorm_sdb_mts_msg_info_t> records(n);
    std::vector<uint32_t> opcodes(n);
    // Record 7 gets 0x3000 + 2 * 16 + 1 = 0x3021. Each run of three is followed by 13 unused
    // values, so the keys are unique but not contiguous.
    for (size_t i = 0; i < n; ++i) {
        // Opcodes come in small runs per SDB: update, create/delete, query.
        opcodes[i] = 0x3000u + static_cast<uint32_t>(i / 3) * 16u + static_cast<uint32_t>(i % 3);
        records[i] = {QORM_MSG_TYPE_UPDATE, opcodes[i], nullptr};
        // The table receives the address of an element, so records must keep its size until
        // adb_destroy below.
        qorm_sdb_mts_msg_db_insert(table, opcodes[i], &records[i]);
    }
    size_t i = 0;
    for (auto _ : state) {
        qorm_sdb_mts_msg_info_t *record = nullptr;
        benchmark::DoNotOptimize(qorm_sdb_mts_msg_adb_find(table, opcodes[i], &record));
        benchmark::DoNotOptimize(record);
        if (++i == n) i = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    adb_destroy(table);
}

BENCHMARK(BM_SharedbFind)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_SharedbWalk)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_MsgDbFind)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace

// In-process timings: the transport of this process only.
int main(int argc, char **argv) {
    // The last argument 0 keeps a value the caller has already put in the environment.
    setenv("PLATFORM_MTS", "inproc", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
