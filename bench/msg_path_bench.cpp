// The per-message path of a TOKEN-mode subscriber for one update: the
// library's dispatch and update handler, the service finding its data,
// and the save before drop that writes the token to the tokens store.
// Debug output is off, as in production.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/pss_testkit.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"

namespace {

constexpr uint16_t kVdc = 2;
constexpr uint32_t kFirstUpdateOpc = 20000;

// One subscriber VDC in TOKEN mode with its tokens store, and a publisher
// queue beside the subscriber's, for the whole run.
struct Subscriber {
    std::string root;
    uint32_t pub_q = 0;
    uint32_t sub_q = 0;

    Subscriber() {
        char templ[] = "/tmp/qorm_msg_bench.XXXXXX";
        root = mkdtemp(templ) != nullptr ? templ : "/tmp";
        pf_set_root(root.c_str());
        pf_set_srv_type(3);
        pf_set_vdc(kVdc);
        qorm_vdc_info_t &vdc = qorm_global_info[kVdc];
        vdc.flags = QORM_SBCR_READ_TOKENS;
        vdc.uuid = fu_global.uuid;
        vdc.mts_opt = 0xFFFF;
        vdc.is_subscriber_init_done = 1;
        create_pss2save_sdb_token(kVdc, 0);
        pub_q = mts_queue_open(300, kVdc, 0);
        sub_q = mts_queue_open(400, kVdc, 0);
    }
    ~Subscriber() {
        mts_queue_close(pub_q);
        mts_queue_close(sub_q);
        pf_pss_close_all();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

Subscriber &subscriber() {
    static Subscriber s;
    return s;
}

// n filed SDB records, each with update opcodes of its own.
struct FiledRecords {
    std::vector<qorm_sdb_info_t *> records;

    explicit FiledRecords(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            char uri[64];
            snprintf(uri, sizeof(uri), "bench_routes_%05zu", i);
            uint32_t opc = kFirstUpdateOpc + static_cast<uint32_t>(i);
            qorm_sdb_desc_t desc{};
            desc.uri = uri;
            desc.num_up_opc = 1;
            desc.up_opc = &opc;
            desc.cr_del_opc = kFirstUpdateOpc + 10000 + static_cast<uint32_t>(i);
            desc.vdc_id = kVdc;
            desc.query_opc = 77;
            qorm_sdb_info_t *record = nullptr;
            if (qorm_sdb_info_constructor(&desc, &record) == 0) records.push_back(record);
        }
    }
    ~FiledRecords() {
        for (qorm_sdb_info_t *record : records) {
            qorm_sdb_info_t *removed = nullptr;
            qorm_sdb_sharedb_remove(qorm_sdb_sharedb, record->sdb_uri, &removed);
            qorm_sdb_info_destroy(record);
        }
    }
};

void BM_TokenUpdatePath(benchmark::State &state) {
    Subscriber &s = subscriber();
    FiledRecords filed(static_cast<size_t>(state.range(0)));
    if (filed.records.size() != static_cast<size_t>(state.range(0))) {
        state.SkipWithError("records not filed");
        return;
    }
    // The walk visits every record; where it meets the match decides how
    // many records run the opcode match before the rest only skip.
    qorm_sdb_info_t *target = state.range(1) != 0 ? filed.records.back() : filed.records.front();
    // Files the update handler and registers the opcode on the subscriber's queue.
    qorm_sdb_subscriber_mts_opc_register(kVdc, s.sub_q, &s.sub_q, 1, target);
    sdb_pub_create(target->sdb_uri);
    int32_t receivers = 0;
    // Flag field with bit 0 clear: the service data follows the context area directly.
    const char data[] = "\0\0\0\0service data";
    sdb_pub_publish(s.pub_q, target->up_opc[0], target->sdb_uri, data, sizeof(data), &receivers);
    mts_msg_t msg{};
    msg.magic = MTS_MSG_MAGIC;
    if (receivers != 1 || fu_mts_recv(s.sub_q, &msg, nullptr) != 0) {
        state.SkipWithError("update not received");
        return;
    }

    // The same notification each time: the SDB library confirms a context it holds already.
    const uint32_t stores_before = pf_calls("pss2_store");
    for (auto _ : state) {
        benchmark::DoNotOptimize(qorm_sdb_process_msg(s.sub_q, &msg));
        benchmark::DoNotOptimize(qorm_sdb_msg_payload_get(&msg));
        benchmark::DoNotOptimize(qorm_pre_mts_drop(s.sub_q, &msg));
    }
    if (pf_calls("pss2_store") - stores_before != state.iterations()) state.SkipWithError("token not stored each time");
    fu_mts_drop(s.sub_q, &msg);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_TokenUpdatePath)->ArgNames({"records", "match_last"})->ArgsProduct({{16, 256, 4096}, {0, 1}});

}  // namespace
