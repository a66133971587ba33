// Subscriber initialisation of one TOKEN-mode VDC whose SDBs all need their
// token from a publisher: register, open, query, wait, apply and save.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/mts_service.h"
#include "platform/pss_testkit.h"
#include "platform/sdb_peers.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "qorm/qorm_publisher.h"
#include "qorm/qorm_subscriber.h"

namespace {

constexpr uint16_t kVdc = 2;
constexpr uint32_t kSap = 500;
constexpr uint32_t kPublisherSap = 600;
constexpr uint32_t kQueryOpc = 3000;

// 1,000 filed SDBs, live in the stand-in, and a publisher answering in its own thread.
class TokenVdc {
  public:
    // The order matters: root, service type and VDC are set before the queues open, the records
    // are filed before they are looked up, and the publisher starts answering only when all SDBs
    // exist.
    explicit TokenVdc(size_t n) {
        char templ[] = "/tmp/qorm_bench_root.XXXXXX";
        root_ = mkdtemp(templ) != nullptr ? templ : "/tmp/qorm_bench_root";
        pf_set_root(root_.c_str());
        pf_set_srv_type(3);
        pf_set_vdc(kVdc);
        sdbq_ = mts_queue_open(kSap, kVdc, 0);
        // A second queue on the same SAP. init() passes this one in the mts_q list and the first
        // one as sdbq.
        other_q_ = mts_queue_open(kSap, kVdc, 0);

        std::vector<std::string> uris(n);
        std::vector<uint32_t> opcodes(n);
        std::vector<qorm_sdb_desc_t> descs(n);
        // The descriptors point into uris and opcodes, which have their full size already, so no
        // element moves while they are in use.
        for (size_t i = 0; i < n; ++i) {
            uris[i] = "route_table_" + std::to_string(i);
            opcodes[i] = 40000 + static_cast<uint32_t>(i);  // clear of the share/unshare opcodes
            descs[i] = qorm_sdb_desc_t{};
            descs[i].uri = uris[i].data();
            descs[i].num_up_opc = 1;
            descs[i].up_opc = &opcodes[i];
            descs[i].cr_del_opc = 2000;
            descs[i].vdc_id = kVdc;
            descs[i].query_opc = kQueryOpc;
        }
        qorm_sdb_pblr_init_arg_t publish{static_cast<uint32_t>(n), 0, 0, 0, descs.data()};
        qorm_sdb_publisher_lib_init(&publish);
        for (size_t i = 0; i < n; ++i) {
            qorm_sdb_info_t *r = nullptr;
            // The registry is searched by the full name built for the VDC, not by the partial URI
            // in the descriptor.
            const std::string full = qorm_sdb_get_name(kVdc, uris[i].c_str());
            qorm_sdb_sharedb_find(qorm_sdb_sharedb, full.c_str(), &r);
            records_.push_back(r);
            sdb_pub_create(full.c_str());
            sdb_pub_write(full.c_str(), "k", 1, "v", 1);
        }
        publisher_ = sdb_fake_pub_new(kPublisherSap, kVdc, kQueryOpc);
        sdb_fake_pub_start(publisher_);
    }

    ~TokenVdc() {
        // The publisher is freed first, so it no longer answers while the stores are closed and
        // their directory is removed.
        sdb_fake_pub_free(publisher_);
        pf_pss_close_all();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Every SDB closed, without context and with nothing stored: each needs its publisher again.
    void forget_tokens() {
        // The close comes first, while the record still has its context and flags. Then the
        // context is freed and cleared along with its length, so that neither a stale pointer nor
        // a stale length is left for the next init().
        for (qorm_sdb_info_t *r : records_) {
            qorm_sdb_sharedb_close(r->sdb_uri, r);
            if (r->context != nullptr) mtrack_free(r->context);
            r->context = nullptr;
            r->context_len = 0;
            r->db_flags &= ~(QORM_SDB_FLAG_OPENED | QORM_SDB_FLAG_TOKEN_QUERIED);
        }
        // Reset together with the records, so the next init() finds the VDC marked as not yet
        // initialised.
        qorm_global_info[kVdc].is_subscriber_init_done = 0;
    }

    // Takes the same arguments each time, and the queue list and suffix point at members that live
    // as long as the object. The benchmark ignores the return code and judges success by
    // all_opened().
    uint32_t init() {
        qorm_sdb_sbcr_init_arg_t a{};
        a.flags = QORM_SBCR_READ_TOKENS;
        a.pss_suffix = suffix_;
        a.uuid = 77;
        a.num_q = 1;
        a.mts_q = &other_q_;
        a.sdbq = sdbq_;
        return qorm_sdb_subscriber_init(&a);
    }

    // An SDB counts only when it has both the opened flag and a context, because the flag alone
    // would not show that a token arrived.
    bool all_opened() const {
        for (const qorm_sdb_info_t *r : records_)
            if ((r->db_flags & QORM_SDB_FLAG_OPENED) == 0 || r->context == nullptr) return false;
        return true;
    }

  private:
    std::string root_;
    uint32_t sdbq_ = 0;
    uint32_t other_q_ = 0;
    char suffix_[4] = "svc";
    std::vector<qorm_sdb_info_t *> records_;
    sdb_fake_pub_t *publisher_ = nullptr;
};

void BM_SubscriberInitAllTokensFromPublisher(benchmark::State &state) {
    // Static because the library may call this function several times while it settles the
    // iteration count, and the setup should happen once. The size is fixed by the first call, so a
    // second Arg would still run with the first one's SDBs.
    static TokenVdc vdc(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        vdc.forget_tokens();
        state.ResumeTiming();
        benchmark::DoNotOptimize(vdc.init());
        state.PauseTiming();
        // Checked with the clock stopped, so the pass over all records does not count as
        // initialisation time.
        if (!vdc.all_opened()) state.SkipWithError("an SDB was left without its token");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Real time is used because the initialisation waits for the publisher's thread, and that waiting
// would not show up in this thread's CPU time.
BENCHMARK(BM_SubscriberInitAllTokensFromPublisher)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
