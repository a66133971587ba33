// SPDX-License-Identifier: Apache-2.0
// Memory the library and the transport hold, as counters (bytes):
//   BM_Memory_FiledRecord   - per SDB record of a TOKEN subscriber at 10,000
//                             records: the record, its registry entry, its
//                             opcodes registered, its context copied in;
//                             heap growth (mallinfo2) and resident growth
//                             (/proc/self/statm), less the record's URI;
//   BM_Memory_VdcCopy       - per record copied for a VDC the service is
//                             shared with (qorm_vdc_sdb_init), and per VDC;
//   BM_Memory_TransportQueue - per queue of the cross-process transport,
//                             each with one message delivered: resident
//                             and proportional set (smaps_rollup) of the
//                             owning process, the queue memory it maps, the
//                             part of the shared directory it has resident,
//                             and the broker's proportional set.
// Freed heap is handed back first (malloc_trim), so resident growth
// counts pages the filing touched and not reuse of earlier benchmarks'.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/sdb.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "qorm/qorm_subscriber.h"
#include "qorm/qorm_vdc.h"
#include "suite.h"

namespace suite {
namespace {

constexpr uint16_t kMemVdc = 8;  // the TOKEN VDC of the filed records; the copies' VDC after
constexpr uint32_t kMemSap = 700;
constexpr uint32_t kQueryOpc = 3200;
constexpr uint32_t kFirstOpc = 2000000;  // each run takes a range of its own: a filed opcode is not filed again
constexpr uint32_t kOpcStride = 100000;

int64_t heap_bytes() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

int64_t resident_bytes() {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

struct Usage {
    int64_t heap, resident;
    static Usage now() {
        malloc_trim(0);
        return {heap_bytes(), resident_bytes()};
    }
};

uint32_t next_opcodes() {
    static uint32_t run = 0;
    return kFirstOpc + kOpcStride * run++;
}

void BM_Memory_FiledRecord(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    pf_set_vdc(kMemVdc);
    qorm_vdc_info_t &vdc = qorm_global_info[kMemVdc];
    vdc.flags = QORM_SBCR_READ_TOKENS;
    vdc.uuid = fu_global.uuid;
    vdc.mts_opt = 0xFFFF;
    uint32_t q = mts_queue_open(kMemSap, kMemVdc, 0);
    // A notification from the VDC, as a context list comes with one.
    mts_msg_t msg = fresh_handle();
    pf_msg_make(&msg, kQueryOpc, nullptr, 0, mts_node_for_vdc(kMemVdc, 0), kMemSap, 0);
    uint8_t token_bytes[SDB_TOKEN_LEN] = {1, 2, 3};
    sdb_token_t token{SDB_TOKEN_LEN, token_bytes};
    std::vector<sdb_context_entry_t> entries(n);
    double heap = 0, resident = 0, uri = 0;
    const char *error = nullptr;
    for (auto _ : state) {
        if (registry_count() != 0) {
            error = "records of another benchmark left filed";
            break;
        }
        const Usage before = Usage::now();
        {
            FiledRecords filed(kMemVdc, "memory_routes", n, next_opcodes(), kQueryOpc);
            for (size_t i = 0; i < filed.size(); ++i)
                qorm_sdb_subscriber_mts_opc_register(kMemVdc, q, &q, 1, filed.at(i));
            for (size_t i = 0; i < filed.size(); ++i) entries[i] = {0, filed.at(i)->sdb_uri, &token};
            const uint32_t rc = populate_sdb_context(&msg, entries.data(), static_cast<uint32_t>(filed.size()));
            const Usage after = Usage::now();
            state.PauseTiming();
            size_t with_context = 0;
            int64_t uri_bytes = 0;
            for (size_t i = 0; i < filed.size(); ++i) {
                uri_bytes += static_cast<int64_t>(strlen(filed.at(i)->sdb_uri) + 1);
                if (filed.at(i)->context != nullptr && filed.at(i)->context_len == SDB_TOKEN_LEN) ++with_context;
            }
            if (!filed.ok() || rc != 0 || with_context != n) error = "records not filed, or a context not taken";
            // Less the URIs, and the suite's own list of the records.
            const int64_t less = uri_bytes + static_cast<int64_t>(n * sizeof(qorm_sdb_info_t *));
            heap += static_cast<double>(after.heap - before.heap - less) / static_cast<double>(n);
            resident += static_cast<double>(after.resident - before.resident - less) / static_cast<double>(n);
            uri += static_cast<double>(uri_bytes) / static_cast<double>(n);
            state.ResumeTiming();
        }
        if (error != nullptr) break;
    }
    pf_msg_free(&msg);
    mts_queue_close(q);
    qorm_sdb_global_cleanup(kMemVdc);
    if (error != nullptr) {
        state.SkipWithError(error);
        return;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["bytes_per_record"] = resident / runs;
    state.counters["heap_bytes_per_record"] = heap / runs;
    state.counters["uri_bytes_per_record"] = uri / runs;
    state.counters["records"] = static_cast<double>(n);
    state.SetLabel("record, registry entry, opcodes, context; less the URI");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Memory_VdcCopy(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    pf_set_vdc(QORM_DEFAULT_VDC);
    const uint32_t q = mts_queue_open(kMemSap, QORM_DEFAULT_VDC, 0);
    double heap = 0, resident = 0;
    const char *error = nullptr;
    {
        // Templates in the default VDC, as a service files its SDBs.
        FiledRecords templates(QORM_DEFAULT_VDC, "copied_routes", n, next_opcodes(), kQueryOpc);
        if (!templates.ok() || registry_count() != n) error = "records not filed, or records of another benchmark left filed";
        for (auto _ : state) {
            if (error != nullptr) break;
            const Usage before = Usage::now();
            const uint32_t rc = qorm_vdc_sdb_init(kMemVdc, q);
            const Usage after = Usage::now();
            state.PauseTiming();
            const size_t copies = registry_count() - n;
            if (rc != 0 || copies != n) error = "the share did not copy every record";
            heap += static_cast<double>(after.heap - before.heap) / static_cast<double>(n);
            resident += static_cast<double>(after.resident - before.resident) / static_cast<double>(n);
            qorm_vdc_sdb_close(kMemVdc);
            if (registry_count() != n) error = "the copies were not removed";
            state.ResumeTiming();
        }
    }
    qorm_sdb_global_cleanup(kMemVdc);
    mts_queue_close(q);
    if (error != nullptr) {
        state.SkipWithError(error);
        return;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["bytes_per_copy"] = resident / runs;
    state.counters["heap_bytes_per_copy"] = heap / runs;
    state.counters["bytes_per_vdc"] = resident / runs * static_cast<double>(n);
    state.counters["records"] = static_cast<double>(n);
    state.SetLabel("records copied for a shared VDC (qorm_vdc_sdb_init), URI included");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- the transport's queues ----

// "Rss:" and "Pss:" of /proc/<pid>/smaps_rollup, bytes.
bool rollup(const std::string &pid, int64_t *rss, int64_t *pss) {
    std::ifstream f("/proc/" + pid + "/smaps_rollup");
    std::string key;
    int64_t kb = 0;
    *rss = *pss = -1;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        if (!(in >> key >> kb)) continue;
        if (key == "Rss:") *rss = kb * 1024;
        if (key == "Pss:") *pss = kb * 1024;
    }
    return *rss >= 0 && *pss >= 0;
}

// Resident bytes of this process's mapping of the transport's directory.
int64_t directory_resident() {
    std::ifstream f("/proc/self/smaps");
    std::string line;
    bool in_directory = false;
    int64_t kb = 0;
    while (std::getline(f, line)) {
        // A mapping's first line starts with its address range; its fields follow.
        if (!line.empty() && isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' '))
            in_directory = line.find("memfd:qorm-mts-directory") != std::string::npos;
        else if (in_directory && line.rfind("Rss:", 0) == 0)
            kb += strtoll(line.c_str() + 4, nullptr, 10);
    }
    return kb * 1024;
}

// Bytes of this process's mappings of the transport's queue memory (memfds).
int64_t queue_memory_mapped() {
    std::ifstream f("/proc/self/maps");
    std::string line;
    int64_t bytes = 0;
    while (std::getline(f, line)) {
        if (line.find("memfd:qorm-mts-") == std::string::npos || line.find("qorm-mts-directory") != std::string::npos)
            continue;
        unsigned long long lo = 0, hi = 0;
        if (sscanf(line.c_str(), "%llx-%llx", &lo, &hi) == 2) bytes += static_cast<int64_t>(hi - lo);
    }
    return bytes;
}

// The live broker's pid, from its lock file under the platform root.
std::string broker_pid() {
    std::ifstream f(std::string(getenv("PLATFORM_ROOT") != nullptr ? getenv("PLATFORM_ROOT") : "") +
                    "/mts/broker.lock");
    std::string pid;
    f >> pid;
    return pid;
}

}  // namespace

// The child: one queue to send from, then `n` queues, each registering an
// opcode of its own and receiving one message from the first.
int queue_memory_main(const std::vector<std::string> &args) {
    const size_t n = args.size() == 1 ? strtoull(args[0].c_str(), nullptr, 10) : 0;
    if (n == 0) return 2;
    pf_set_srv_type(3);
    pf_set_vdc(2);
    const uint32_t sender = mts_queue_open(kMemSap, 2, 0);
    if (sender == 0) {
        say("error queue");
        return 1;
    }
    int64_t rss0 = 0, pss0 = 0, brss0 = 0, bpss0 = 0;
    const std::string broker = broker_pid();
    const int64_t mapped0 = queue_memory_mapped();
    const int64_t dir0 = directory_resident();
    if (!rollup("self", &rss0, &pss0) || broker.empty() || !rollup(broker, &brss0, &bpss0)) {
        say("error smaps_rollup");
        return 1;
    }
    std::vector<uint32_t> queues;
    const char payload[64] = "route 10.0.0.0/24 via 10.1.1.1";
    for (size_t i = 0; i < n; ++i) {
        const uint32_t q = mts_queue_open(kMemSap + 1, 2, 0);
        const uint32_t opc = 900000u + static_cast<uint32_t>(i);
        if (q == 0 || mts_options_set(q, opc, MTS_OPT_REGISTERED) < 0) break;
        queues.push_back(q);
        mts_msg_t msg = fresh_handle();
        if (fu_mts_send_notify(sender, opc, payload, sizeof payload, nullptr) != 1 || fu_mts_recv(q, &msg, nullptr) != 0)
            break;
        fu_mts_drop(q, &msg);
    }
    int64_t rss1 = 0, pss1 = 0, brss1 = 0, bpss1 = 0;
    const int64_t mapped1 = queue_memory_mapped();
    const int64_t dir1 = directory_resident();
    if (queues.size() != n || !rollup("self", &rss1, &pss1) || !rollup(broker, &brss1, &bpss1)) {
        say("error queues");
        return 1;
    }
    say("done " + std::to_string(rss1 - rss0) + " " + std::to_string(pss1 - pss0) + " " +
        std::to_string(mapped1 - mapped0) + " " + std::to_string(bpss1 - bpss0) + " " + std::to_string(dir1 - dir0));
    std::string cmd;
    read_line(kCmdFd, &cmd);
    for (uint32_t q : queues) mts_queue_close(q);
    mts_queue_close(sender);
    return 0;
}

namespace {

void BM_Memory_TransportQueue(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    cpu_set_t cpus;
    std::string which;
    if (!idlest_cpus(1, &cpus, &which)) {
        state.SkipWithError("no CPU to run on");
        return;
    }
    static int run = 0;
    double rss = 0, pss = 0, mapped = 0, broker = 0, directory = 0;
    const char *error = nullptr;
    for (auto _ : state) {
        std::string line;
        bool got = false;
        {
            const ScratchRoot xroot(root() + "/queue_memory_" + std::to_string(run++));
            Child c = spawn_child("queues", {std::to_string(n)}, cpus, child_environment(xroot.path(), ""));
            got = c.pid > 0 && c.receive(&line, 60000);
            c.stop();
        }
        const std::vector<int64_t> v = [&] {
            std::vector<int64_t> out;
            std::istringstream in(line.substr(line.find(' ') == std::string::npos ? line.size() : line.find(' ')));
            int64_t x = 0;
            while (in >> x) out.push_back(x);
            return out;
        }();
        if (!got || line.rfind("done ", 0) != 0 || v.size() != 5) {
            error = "transport queues not opened in the child";
            break;
        }
        rss += static_cast<double>(v[0]) / static_cast<double>(n);
        pss += static_cast<double>(v[1]) / static_cast<double>(n);
        mapped += static_cast<double>(v[2]) / static_cast<double>(n);
        broker += static_cast<double>(v[3]) / static_cast<double>(n);
        directory += static_cast<double>(v[4]) / static_cast<double>(n);
    }
    if (error != nullptr) {
        state.SkipWithError(error);
        return;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["rss_bytes_per_queue"] = rss / runs;
    state.counters["pss_bytes_per_queue"] = pss / runs;
    state.counters["mapped_bytes_per_queue"] = mapped / runs;
    state.counters["broker_pss_bytes_per_queue"] = broker / runs;
    state.counters["directory_rss_bytes_per_queue"] = directory / runs;
    state.counters["queues"] = static_cast<double>(n);
    state.SetLabel("xproc queues, one message delivered to each");
}

}  // namespace

BENCHMARK(BM_Memory_FiledRecord)->ArgName("records")->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory_VdcCopy)->ArgName("records")->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory_TransportQueue)->ArgName("queues")->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace suite
