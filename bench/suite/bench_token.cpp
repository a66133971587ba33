// SPDX-License-Identifier: Apache-2.0
// Tokens from publishers: one token query round trip to a fake publisher
// answering in its own thread, and subscriber initialisation of a TOKEN
// VDC with N SDBs, every token from the publisher (nothing stored) or every
// token from the tokens store (a restart).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/sdb.h"
#include "platform/sdb_peers.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "qorm/qorm_publisher.h"
#include "qorm/qorm_subscriber.h"
#include "suite.h"
#include "support/test_world.h"

namespace suite {
namespace {

// Times how a subscriber gets the tokens for its SDBs, either by one query to a publisher thread
// or by a whole initialisation over many SDBs. Every iteration first resets the records through
// forget with the clock paused, then times the library call that has to open them again. TokenVdc
// holds the records, queues and publisher of one VDC, and subscriber_init runs it for both sources
// of tokens. Both paths require the shared table to hold just their own records and stop with an
// error when registry_count says otherwise.
constexpr uint32_t kSap = 500;
constexpr uint32_t kPublisherSap = 600;
constexpr uint32_t kQueryOpc = 3000;
constexpr uint32_t kQueryFirstOpc = 300000;
constexpr uint32_t kInitFirstOpc = 400000;

// Forget what the record holds of its SDB: closed, no context, not queried.
// With `keep_stored` the tokens store keeps its token (the library's close
// would remove it), as after a restart.
void forget(qorm_sdb_info_t *r, bool keep_stored) {
    // Either close runs only on a record marked as opened, so forgetting a record twice closes it
    // once.
    if (keep_stored) {
        if ((r->db_flags & QORM_SDB_FLAG_OPENED) != 0) sdb_close(r->sdb_uri);
    } else if ((r->db_flags & QORM_SDB_FLAG_OPENED) != 0) {
        qorm_sdb_sharedb_close(r->sdb_uri, r);
    }
    // Pointer and length are cleared right after the free, so a later forget finds nothing to free
    // again.
    if (r->context != nullptr) mtrack_free(r->context);
    r->context = nullptr;
    r->context_len = 0;
    r->db_flags &= ~(QORM_SDB_FLAG_OPENED | QORM_SDB_FLAG_TOKEN_QUERIED);
}

// ---- one token query round trip ----

void BM_TokenQueryRoundTrip(benchmark::State &state) {
    pf_set_vdc(kQueryVdc);
    FiledRecords filed(kQueryVdc, "query_routes", 1, kQueryFirstOpc, kQueryOpc);
    // The query call below is given a queue and no record, so the run insists that its own record
    // is the only one filed.
    if (!filed.ok() || registry_count() != 1) {
        state.SkipWithError("record not filed, or records of another benchmark left filed");
        return;
    }
    qorm_sdb_info_t *r = filed.at(0);
    sdb_pub_create(r->sdb_uri);
    sdb_pub_write(r->sdb_uri, "k", 1, "v", 1);
    qorm_vdc_info_t &vdc = qorm_global_info[kQueryVdc];
    // These fields are filled in by hand because this benchmark calls the query function directly,
    // without going through qorm_sdb_subscriber_init.
    vdc.flags = QORM_SBCR_READ_TOKENS;
    vdc.uuid = fu_global.uuid;
    vdc.mts_opt = 0xFFFF;
    vdc.is_subscriber_init_done = 1;
    create_pss2save_sdb_token(kQueryVdc, 0);
    const uint32_t sdbq = mts_queue_open(kSap, kQueryVdc, 0);
    sdb_fake_pub_t *publisher = sdb_fake_pub_new(kPublisherSap, kQueryVdc, kQueryOpc);
    if (publisher == nullptr || sdb_fake_pub_start(publisher) != 0) {
        state.SkipWithError("fake publisher not started");
        sdb_fake_pub_free(publisher);
        mts_queue_close(sdbq);
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Passing false drops the stored token as well, so the timed query starts without one.
        forget(r, false);
        state.ResumeTiming();
        // Query sent, answer awaited, context applied, SDB opened, token stored.
        benchmark::DoNotOptimize(qorm_query_pblr_for_token(sdbq));
        // Success is judged by the record's flag; the return value is only kept from being
        // optimised away.
        if ((r->db_flags & QORM_SDB_FLAG_OPENED) == 0) {
            state.SkipWithError("the answer did not open the SDB");
            break;
        }
    }
    // The publisher goes first, before the record and the queue are closed.
    sdb_fake_pub_free(publisher);
    forget(r, false);
    mts_queue_close(sdbq);
    vdc.is_subscriber_init_done = 0;
    state.SetLabel("query, publisher thread answers, context applied, SDB opened, token stored");
    state.SetItemsProcessed(state.iterations());
}

// ---- subscriber initialisation with N SDBs ----

// N SDBs filed by publisher initialisation, live in the stand-in, and a
// publisher answering in its own thread, in a VDC of their own.
class TokenVdc {
  public:
    // Failures here do not throw: a record that is not found is left out of records_, and a
    // publisher that was not created stays null. Callers must check ok() before using the object.
    TokenVdc(uint16_t vdc, size_t n) : vdc_(vdc) {
        pf_set_vdc(vdc_);
        sdbq_ = mts_queue_open(kSap, vdc_, 0);
        other_q_ = mts_queue_open(kSap, vdc_, 0);
        // Sized up front because the descriptors keep pointers into uris and opcodes; growing
        // either vector afterwards would leave those pointers dangling.
        std::vector<std::string> uris(n);
        std::vector<uint32_t> opcodes(n);
        std::vector<qorm_sdb_desc_t> descs(n);
        for (size_t i = 0; i < n; ++i) {
            char uri[64];
            snprintf(uri, sizeof uri, "init_routes_%05zu", i);
            uris[i] = uri;
            // Each VDC has a block of 10000 opcodes, so VDCs do not overlap while n is at most
            // 10000: VDC 5 with i = 12 gives 450012.
            opcodes[i] = kInitFirstOpc + static_cast<uint32_t>(vdc_) * 10000u + static_cast<uint32_t>(i);
            descs[i] = qorm_sdb_desc_t{};
            descs[i].uri = uris[i].data();
            descs[i].num_up_opc = 1;
            descs[i].up_opc = &opcodes[i];
            descs[i].cr_del_opc = 2000;
            descs[i].vdc_id = vdc_;
            descs[i].query_opc = kQueryOpc;
        }
        qorm_sdb_pblr_init_arg_t publish{static_cast<uint32_t>(n), 0, 0, 0, descs.data()};
        qorm_sdb_publisher_lib_init(&publish);
        for (size_t i = 0; i < n; ++i) {
            qorm_sdb_info_t *r = nullptr;
            // The descriptors carry the partial name, while the table is searched by the full name
            // built from it and the VDC.
            const std::string full = qorm_sdb_get_name(vdc_, uris[i].c_str());
            qorm_sdb_sharedb_find(qorm_sdb_sharedb, full.c_str(), &r);
            if (r == nullptr) continue;
            records_.push_back(r);
            if (sdb_pub_create(full.c_str()) == 0) sdb_pub_write(full.c_str(), "k", 1, "v", 1);
        }
        publisher_ = sdb_fake_pub_new(kPublisherSap, vdc_, kQueryOpc);
        if (publisher_ != nullptr) sdb_fake_pub_start(publisher_);
    }

    ~TokenVdc() {
        sdb_fake_pub_free(publisher_);
        for (qorm_sdb_info_t *r : records_) {
            forget(r, false);
            qorm_sdb_info_t *removed = nullptr;
            // Removal must come before destruction: it reads the record's URI, and the table must
            // not keep a pointer to a destroyed record.
            qorm_sdb_sharedb_remove(qorm_sdb_sharedb, r->sdb_uri, &removed);
            qorm_sdb_info_destroy(r);
        }
        // Drops the tokens store too, so the next TokenVdc on this VDC does not begin with tokens
        // from this one.
        qorm_destroy_tokens_pss(vdc_);
        qorm_global_info[vdc_].is_subscriber_init_done = 0;
        mts_queue_close(sdbq_);
        mts_queue_close(other_q_);
    }

    // Comparing records_ alone would miss leftovers: with n = 10, ten records found but twelve
    // filed is a failure.
    bool ok(size_t n) const { return publisher_ != nullptr && records_.size() == n && registry_count() == n; }

    // The VDC's init flag is reset along with the records, so the next init() does not find the
    // VDC marked as done.
    void forget_all(bool keep_stored) {
        for (qorm_sdb_info_t *r : records_) forget(r, keep_stored);
        qorm_global_info[vdc_].is_subscriber_init_done = 0;
    }

    // Returns 0 on success. The helper is not given a VDC, so it is set afterwards; the queue and
    // suffix passed to it are members and outlive the call.
    uint32_t init() {
        qorm_sdb_sbcr_init_arg_t a = qt::subscriber_arg(QORM_SBCR_READ_TOKENS, suffix_, 77, &other_q_, 1, sdbq_);
        a.vdc_id = vdc_;
        return qorm_sdb_subscriber_init(&a);
    }

    // True for an empty list as well; ok(n) rules that case out beforehand.
    bool all_opened() const {
        for (const qorm_sdb_info_t *r : records_)
            if ((r->db_flags & QORM_SDB_FLAG_OPENED) == 0 || r->context == nullptr) return false;
        return true;
    }

    uint32_t queries() const { return sdb_fake_pub_query_count(publisher_); }

  private:
    uint16_t vdc_;
    uint32_t sdbq_ = 0;
    uint32_t other_q_ = 0;
    char suffix_[4] = "svc";
    std::vector<qorm_sdb_info_t *> records_;
    sdb_fake_pub_t *publisher_ = nullptr;
};

void subscriber_init(benchmark::State &state, bool from_store) {
    const size_t n = static_cast<size_t>(state.range(0));
    // One VDC per size: 10 SDBs use the base, 100 the base plus 1 and 1000 the base plus 2.
    const uint16_t vdc = static_cast<uint16_t>(kInitVdcBase + (n <= 10 ? 0 : n <= 100 ? 1 : 2));
    TokenVdc v(vdc, n);
    if (!v.ok(n)) {
        state.SkipWithError("SDBs not filed, or records of another benchmark left filed");
        return;
    }
    // A first initialisation stores every token; a restart finds them there.
    if (from_store && (v.init() != 0 || !v.all_opened())) {
        state.SkipWithError("first initialisation failed");
        return;
    }
    // Read after the optional first initialisation, so its queries stay out of the counter.
    const uint32_t queries_before = v.queries();
    for (auto _ : state) {
        state.PauseTiming();
        v.forget_all(from_store);
        state.ResumeTiming();
        benchmark::DoNotOptimize(v.init());
        state.PauseTiming();
        // Checked with the clock paused, since the walk grows with the number of SDBs.
        if (!v.all_opened()) state.SkipWithError("an SDB was left without its token");
        state.ResumeTiming();
    }
    // An average per iteration: 30 queries over 3 iterations give 10, and 0 means no timed init
    // had to ask the publisher.
    state.counters["queries_per_init"] =
        static_cast<double>(v.queries() - queries_before) / static_cast<double>(state.iterations());
    state.counters["sdbs"] = static_cast<double>(n);
    state.SetLabel(from_store ? "every token read from the tokens store" : "every token queried from the publisher");
    // Items are SDBs, not initialisations: 5 iterations over 100 SDBs count as 500.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SubscriberInit_FromPublisher(benchmark::State &state) { subscriber_init(state, false); }
void BM_SubscriberInit_FromStore(benchmark::State &state) { subscriber_init(state, true); }

}  // namespace

// Real time, because the publisher answers in another thread whose work the benchmark thread's CPU
// time would not show.
BENCHMARK(BM_TokenQueryRoundTrip)->UseRealTime();
// The sizes match the VDC choice in subscriber_init; an added size such as 50 would share a VDC
// with 100.
BENCHMARK(BM_SubscriberInit_FromPublisher)->ArgName("sdbs")->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubscriberInit_FromStore)->ArgName("sdbs")->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace suite
