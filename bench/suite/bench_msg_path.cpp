// SPDX-License-Identifier: Apache-2.0
// Dispatch of an update, and the full per-message path of a TOKEN-mode
// subscriber (qorm_sdb_process_msg, qorm_sdb_msg_payload_get,
// qorm_pre_mts_drop writing the token to the tokens store) by the number of
// filed records, beside its baselines in the same run:
//   Floor   - a std::unordered_map from opcode to a handler that copies the
//             token out of the context area and writes it with one LMDB put;
//   Sqlite  - the library's path with the tokens store on an SQLite WAL table;
//   Redis   - the library's path with each token SET on a local Redis server.
// Every variant handles the same received notification, and every store
// holds one token per filed record, so only the work per message differs.
// Debug output is off, as in production.
#include <benchmark/benchmark.h>

#include <chrono>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/pss.h"
#include "platform/pss_testkit.h"
#include "platform/sdb.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "qorm/qorm_subscriber.h"
#include "child_process.h"
#include "suite.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define SUITE_CALLGRIND 1
#endif

namespace suite {
namespace {

constexpr uint32_t kFirstUpdateOpc = 100000;  // clear of the opcodes the library files by number
constexpr uint32_t kLatestFirstOpc = 200000;
constexpr uint32_t kQueryOpc = 77;
constexpr uint32_t kPubSap = 300;
constexpr uint32_t kSubSap = 400;

// One subscriber VDC as initialisation leaves it, with a publisher queue beside it.
struct SubscriberVdc {
    uint16_t vdc = 0;
    uint32_t pub_q = 0;
    uint32_t sub_q = 0;

    SubscriberVdc(uint16_t v, uint32_t flags) : vdc(v) {
        qorm_vdc_info_t &info = qorm_global_info[vdc];
        info.flags = flags;
        info.uuid = fu_global.uuid;
        info.mts_opt = 0xFFFF;
        info.is_subscriber_init_done = 1;
        create_pss2save_sdb_token(vdc, 0);
        pub_q = mts_queue_open(kPubSap, vdc, 0);
        sub_q = mts_queue_open(kSubSap, vdc, 0);
    }
    uint32_t tokens_pss() const { return qorm_global_info[vdc].tokens_pss; }
};

SubscriberVdc &token_vdc() {
    static SubscriberVdc s(kMsgVdc, QORM_SBCR_READ_TOKENS);
    return s;
}

SubscriberVdc &latest_vdc() {
    static SubscriberVdc s(kLatestVdc, QORM_SBCR_READ_LATEST);
    return s;
}

// n filed records of one VDC, one of them (the last the registry walk
// meets, or the first) live in the stand-in and registered, and one update
// of it received on the subscriber's queue.
class OneUpdate {
  public:
    OneUpdate(SubscriberVdc &s, size_t n, uint32_t first_opc, bool target_last)
        : s_(s), filed_((pf_set_vdc(s.vdc), s.vdc), s.vdc == kMsgVdc ? "bench_routes" : "latest_routes", n, first_opc,
                        kQueryOpc) {
        if (!filed_.ok() || registry_count() != n) {
            error_ = "records not filed, or records of another benchmark left filed";
            return;
        }
        target_ = target_last ? filed_.back() : filed_.at(0);
        qorm_sdb_subscriber_mts_opc_register(s.vdc, s.sub_q, &s.sub_q, 1, target_);
        // A LATEST reader's service registers its update opcodes itself.
        if (mts_options_get(s.sub_q, target_->up_opc[0]) == -1)
            mts_options_set(s.sub_q, target_->up_opc[0], MTS_OPT_REGISTERED | MTS_OPT_PERSISTENT);
        sdb_pub_create(target_->sdb_uri);  // live already after an earlier run: kept
        // Flag field with bit 0 clear: the service data follows the context area directly.
        const char data[] = "\0\0\0\0service data";
        int32_t receivers = 0;
        sdb_pub_publish(s.pub_q, target_->up_opc[0], target_->sdb_uri, data, sizeof data, &receivers);
        msg_ = fresh_handle();
        if (receivers != 1 || fu_mts_recv(s.sub_q, &msg_, nullptr) != 0) {
            error_ = "update not received";
            return;
        }
        received_ = true;
    }
    ~OneUpdate() {
        if (received_) fu_mts_drop(s_.sub_q, &msg_);
    }

    const char *error() const { return error_; }
    mts_msg_t *msg() { return &msg_; }
    const FiledRecords &filed() const { return filed_; }
    qorm_sdb_info_t *target() const { return target_; }

    template <class Put>
    bool prefill(Put &&put) const;
    bool prefill_pss() const;

  private:
    SubscriberVdc &s_;
    FiledRecords filed_;
    qorm_sdb_info_t *target_ = nullptr;
    mts_msg_t msg_{};
    bool received_ = false;
    const char *error_ = nullptr;
};

// A token stored for every filed record, as a store holds after a while.
template <class Put>
bool prefill_records(const FiledRecords &filed, Put &&put) {
    uint8_t token[SDB_TOKEN_LEN] = {1};
    for (size_t i = 0; i < filed.size(); ++i) {
        const qorm_sdb_info_t *r = filed.at(i);
        if (!put(r->pss_key, r->pss_key_size, token, static_cast<uint32_t>(sizeof token))) return false;
    }
    return true;
}

bool prefill_pss(const FiledRecords &filed, uint32_t handle) {
    return prefill_records(filed, [handle](const void *k, uint32_t kl, const void *v, uint32_t vl) {
        const pss2_datum_t key{k, kl}, value{v, vl};
        return pss2_store(handle, &key, &value) == 0;
    });
}

// The live SDBs: spread evenly over the filed records, so the registry
// meets them anywhere in its order.
std::vector<size_t> spread_over(size_t records, size_t live) {
    std::vector<size_t> out;
    for (size_t i = 0; i < live; ++i) out.push_back(i * records / live + (records / live) / 2);
    return out;
}

// n filed records of the TOKEN VDC, k of them live in the stand-in and
// registered, and one update of each live SDB received and held on the
// subscriber's queue: a device's shape, where updates arrive for many
// SDBs in turn.
class SpreadUpdates {
  public:
    SpreadUpdates(SubscriberVdc &s, size_t n, size_t k)
        : s_(s), filed_((pf_set_vdc(s.vdc), s.vdc), "bench_routes", n, kFirstUpdateOpc, kQueryOpc) {
        if (!filed_.ok() || registry_count() != n || k == 0 || k > n) {
            error_ = "records not filed, or records of another benchmark left filed";
            return;
        }
        const char data[] = "\0\0\0\0service data";
        for (size_t i : spread_over(n, k)) {
            qorm_sdb_info_t *r = filed_.at(i);
            qorm_sdb_subscriber_mts_opc_register(s.vdc, s.sub_q, &s.sub_q, 1, r);
            sdb_pub_create(r->sdb_uri);  // live already after an earlier run: kept
            int32_t receivers = 0;
            sdb_pub_publish(s.pub_q, r->up_opc[0], r->sdb_uri, data, sizeof data, &receivers);
            if (receivers != 1) {
                error_ = "update not published to the subscriber";
                return;
            }
        }
        msgs_.assign(k, fresh_handle());
        for (mts_msg_t &m : msgs_) {
            if (fu_mts_recv(s.sub_q, &m, nullptr) != 0) {
                error_ = "update not received";
                return;
            }
            ++held_;
        }
    }
    ~SpreadUpdates() {
        for (size_t i = 0; i < held_; ++i) fu_mts_drop(s_.sub_q, &msgs_[i]);
    }
    SpreadUpdates(const SpreadUpdates &) = delete;
    SpreadUpdates &operator=(const SpreadUpdates &) = delete;

    const char *error() const { return error_; }
    const FiledRecords &filed() const { return filed_; }
    std::vector<mts_msg_t *> msgs() {
        std::vector<mts_msg_t *> out;
        for (mts_msg_t &m : msgs_) out.push_back(&m);
        return out;
    }

  private:
    SubscriberVdc &s_;
    FiledRecords filed_;
    std::vector<mts_msg_t> msgs_;
    size_t held_ = 0;
    const char *error_ = nullptr;
};

template <class Put>
bool OneUpdate::prefill(Put &&put) const {
    return prefill_records(filed_, put);
}
bool OneUpdate::prefill_pss() const { return suite::prefill_pss(filed_, s_.tokens_pss()); }

void label(benchmark::State &state, const char *what) {
    state.SetLabel(what);
    state.counters["records"] = static_cast<double>(state.range(0));
}

// ---- dispatch only ----

void dispatch(benchmark::State &state, SubscriberVdc &s, uint32_t first_opc, const char *what) {
    OneUpdate u(s, static_cast<size_t>(state.range(0)), first_opc, true);
    if (u.error() != nullptr) {
        state.SkipWithError(u.error());
        return;
    }
    const uint32_t s_q = s.sub_q;
    mts_msg_t *msg = u.msg();
    for (auto _ : state) benchmark::DoNotOptimize(qorm_sdb_process_msg(s_q, msg));
    if (s.vdc == kMsgVdc && u.target()->context == nullptr) state.SkipWithError("context not taken over");
    label(state, what);
    state.SetItemsProcessed(state.iterations());
}

void BM_DispatchUpdate_Latest(benchmark::State &state) {
    dispatch(state, latest_vdc(), kLatestFirstOpc, "LATEST VDC: sdb_dispatch, update handler");
}
void BM_DispatchUpdate_Token(benchmark::State &state) {
    dispatch(state, token_vdc(), kFirstUpdateOpc, "TOKEN VDC: sdb_dispatch, update handler, context copied");
}

// ---- the full per-message path ----

enum class Variant { library, sqlite, redis };

void msg_path(benchmark::State &state, Variant variant) {
    SubscriberVdc &s = token_vdc();
    const bool target_last = state.range(1) != 0;
    OneUpdate u(s, static_cast<size_t>(state.range(0)), kFirstUpdateOpc, target_last);
    if (u.error() != nullptr) {
        state.SkipWithError(u.error());
        return;
    }
    SqliteStore *sqlite = nullptr;
    RedisStore *redis = nullptr;
    static SqliteStore *sqlite_store = nullptr;
    static RedisStore *redis_store = nullptr;
    bool filled = false;
    switch (variant) {
    case Variant::library:
        filled = u.prefill_pss();
        break;
    case Variant::sqlite:
        if (sqlite_store == nullptr) sqlite_store = new SqliteStore(root() + "/tokens.sqlite");
        sqlite = sqlite_store;
        filled = sqlite->ok() && u.prefill([sqlite](const void *k, uint32_t kl, const void *v, uint32_t vl) {
            return sqlite->put(k, kl, v, vl);
        });
        break;
    case Variant::redis:
        if (redis_store == nullptr) redis_store = new RedisStore;
        redis = redis_store;
        if (!redis->ok()) {
            state.SkipWithError(("Redis baseline skipped: " + redis->reason()).c_str());
            return;
        }
        filled = u.prefill([redis](const void *k, uint32_t kl, const void *v, uint32_t vl) {
            return redis->put(k, kl, v, vl);
        });
        break;
    }
    if (!filled) {
        state.SkipWithError("tokens store could not be filled");
        return;
    }
    redirect_tokens_store(s.tokens_pss(), sqlite, redis);
    const uint32_t stores_before = pf_calls("pss2_store");
    const uint32_t s_q = s.sub_q;
    mts_msg_t *msg = u.msg();
    // The same notification each time: the SDB library confirms a context it holds already.
    for (auto _ : state) {
        benchmark::DoNotOptimize(qorm_sdb_process_msg(s_q, msg));
        benchmark::DoNotOptimize(qorm_sdb_msg_payload_get(msg));
        benchmark::DoNotOptimize(qorm_pre_mts_drop(s_q, msg));
    }
    const uint64_t stored = variant == Variant::library ? pf_calls("pss2_store") - stores_before : redirected_stores();
    stop_redirect();
    if (stored != static_cast<uint64_t>(state.iterations())) state.SkipWithError("token not stored each time");
    label(state, variant == Variant::library ? "library, tokens store on PSS (LMDB)"
                 : variant == Variant::sqlite ? "library path, tokens store on SQLite WAL"
                                              : "library path, tokens SET on Redis (loopback)");
    state.counters["match_last"] = target_last ? 1 : 0;
    state.SetItemsProcessed(state.iterations());
}

void BM_MsgPath_Library(benchmark::State &state) { msg_path(state, Variant::library); }
void BM_MsgPath_Sqlite(benchmark::State &state) { msg_path(state, Variant::sqlite); }
void BM_MsgPath_Redis(benchmark::State &state) { msg_path(state, Variant::redis); }

// ---- the floor ----

struct FloorSdb {
    std::string key;  // the tokens-store key, 'e' + URI + NUL as the library's
    uint8_t token[SDB_AREA_MAX_TOKEN];
    uint32_t token_len = 0;
};

using FloorHandler = bool (*)(FloorSdb &, const uint8_t *payload, uint32_t size, LmdbStore &);

uint32_t be16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// Copy the first entry's token out of the context area, reading nothing
// beyond the payload, and write it.
bool floor_update(FloorSdb &sdb, const uint8_t *p, uint32_t size, LmdbStore &store) {
    if (p == nullptr || size < SDB_AREA_HEADER || be32(p) != SDB_AREA_MAGIC) return false;
    const uint32_t length = be32(p + 4);
    if (length > size || be32(p + 8) == 0 || length < SDB_AREA_HEADER + 4) return false;
    const uint32_t uri_len = be16(p + 12);
    if (SDB_AREA_HEADER + 2 + uri_len + 2 > length) return false;
    const uint8_t *t = p + SDB_AREA_HEADER + 2 + uri_len;
    const uint32_t token_len = be16(t);
    if (token_len > sizeof sdb.token || static_cast<uint32_t>(t + 2 + token_len - p) > length) return false;
    memcpy(sdb.token, t + 2, token_len);
    sdb.token_len = token_len;
    return store.put(sdb.key.data(), static_cast<uint32_t>(sdb.key.size()), sdb.token, sdb.token_len);
}

// The floor's routes for the records of one update: opcode to handler and
// SDB, its store filled with one token per record.
class FloorPath {
public:
    explicit FloorPath(const FiledRecords &filed) {
        static LmdbStore *store = nullptr;
        if (store == nullptr) store = new LmdbStore(root() + "/floor_tokens.mdb");
        store_ = store;
        if (!store_->ok()) {
            error_ = "LMDB store not opened";
            return;
        }
        const size_t n = filed.size();
        sdbs_.resize(n);
        routes_.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const qorm_sdb_info_t *r = filed.at(i);
            sdbs_[i].key.assign(r->pss_key, r->pss_key_size);
            routes_.emplace(r->up_opc[0], std::make_pair(&floor_update, &sdbs_[i]));
        }
        if (!prefill_records(filed, [this](const void *k, uint32_t kl, const void *v, uint32_t vl) {
                return store_->put(k, kl, v, vl);
            }))
            error_ = "LMDB store could not be filled";
    }

    const char *error() const { return error_; }

    // One message: true when its token was written. Kept out of line, so
    // an instruction count can take exactly this call.
    __attribute__((noinline)) bool handle(mts_msg_t *msg) {
        const uint32_t opc = mts_opc_get(msg);
        const auto *payload = static_cast<const uint8_t *>(mts_payload_get(msg));
        const uint32_t size = mts_payload_size(msg);
        const auto it = routes_.find(opc);
        return it != routes_.end() && it->second.first(*it->second.second, payload, size, *store_);
    }

private:
    LmdbStore *store_ = nullptr;
    const char *error_ = nullptr;
    std::vector<FloorSdb> sdbs_;
    std::unordered_map<uint32_t, std::pair<FloorHandler, FloorSdb *>> routes_;
};

void BM_MsgPath_Floor(benchmark::State &state) {
    SubscriberVdc &s = token_vdc();
    const bool target_last = state.range(1) != 0;
    OneUpdate u(s, static_cast<size_t>(state.range(0)), kFirstUpdateOpc, target_last);
    if (u.error() != nullptr) {
        state.SkipWithError(u.error());
        return;
    }
    FloorPath floor(u.filed());
    if (floor.error() != nullptr) {
        state.SkipWithError(floor.error());
        return;
    }
    mts_msg_t *msg = u.msg();
    uint64_t stored = 0;
    for (auto _ : state)
        if (floor.handle(msg)) ++stored;
    if (stored != static_cast<uint64_t>(state.iterations())) state.SkipWithError("token not stored each time");
    label(state, "floor: unordered_map dispatch, token copy, one LMDB put");
    state.counters["match_last"] = target_last ? 1 : 0;
    state.SetItemsProcessed(state.iterations());
}

// The library's whole path for one message, as a service runs it. Kept
// out of line, so an instruction count can take exactly this call.
__attribute__((noinline)) void library_message(uint32_t queue, mts_msg_t *msg) {
    benchmark::DoNotOptimize(qorm_sdb_process_msg(queue, msg));
    benchmark::DoNotOptimize(qorm_sdb_msg_payload_get(msg));
    benchmark::DoNotOptimize(qorm_pre_mts_drop(queue, msg));
}

// The library and the floor in turns on the same notifications (taken
// round robin), a batch of each per iteration, so a slow spell of the
// machine falls on both alike: the ratio of their sums is the one the
// per-message aim is judged by.
void paired(benchmark::State &state, SubscriberVdc &s, const FiledRecords &filed, const std::vector<mts_msg_t *> &msgs,
            const char *what) {
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 64;
    if (!prefill_pss(filed, s.tokens_pss())) {
        state.SkipWithError("tokens store could not be filled");
        return;
    }
    FloorPath floor(filed);
    if (floor.error() != nullptr) {
        state.SkipWithError(floor.error());
        return;
    }
    const uint32_t stores_before = pf_calls("pss2_store");
    const uint32_t s_q = s.sub_q;
    const size_t k = msgs.size();
    size_t next_lib = 0, next_floor = 0;
    uint64_t floor_stored = 0;
    Clock::duration library{}, baseline{};
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            library_message(s_q, msgs[next_lib]);
            if (++next_lib == k) next_lib = 0;
        }
        const Clock::time_point t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            if (floor.handle(msgs[next_floor])) ++floor_stored;
            if (++next_floor == k) next_floor = 0;
        }
        const Clock::time_point t2 = Clock::now();
        library += t1 - t0;
        baseline += t2 - t1;
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const uint64_t messages = static_cast<uint64_t>(state.iterations()) * kBatch;
    if (pf_calls("pss2_store") - stores_before != messages || floor_stored != messages)
        state.SkipWithError("token not stored each time");
    const double lib_ns = std::chrono::duration<double, std::nano>(library).count() / static_cast<double>(messages);
    const double floor_ns = std::chrono::duration<double, std::nano>(baseline).count() / static_cast<double>(messages);
    state.counters["library_ns"] = lib_ns;
    state.counters["floor_ns"] = floor_ns;
    state.counters["library_over_floor"] = floor_ns > 0 ? lib_ns / floor_ns : 0;
    state.SetLabel(what);
    state.SetItemsProcessed(static_cast<int64_t>(messages) * 2);
}

void BM_MsgPath_Paired(benchmark::State &state) {
    SubscriberVdc &s = token_vdc();
    const bool target_last = state.range(1) != 0;
    OneUpdate u(s, static_cast<size_t>(state.range(0)), kFirstUpdateOpc, target_last);
    if (u.error() != nullptr) {
        state.SkipWithError(u.error());
        return;
    }
    paired(state, s, u.filed(), {u.msg()}, "library and floor in turns, 64 messages each per iteration");
    state.counters["match_last"] = target_last ? 1 : 0;
}

// Updates spread round robin over `live` SDBs of `records` filed, the
// library and the floor in turns: the per-message aim at a device's shape.
void BM_MsgPath_Spread(benchmark::State &state) {
    SubscriberVdc &s = token_vdc();
    SpreadUpdates u(s, static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    if (u.error() != nullptr) {
        state.SkipWithError(u.error());
        return;
    }
    paired(state, s, u.filed(), u.msgs(),
           "updates round robin over the live SDBs; library and floor in turns, 64 messages each per iteration");
    state.counters["records"] = static_cast<double>(state.range(0));
    state.counters["live"] = static_cast<double>(state.range(1));
}

// ---- the publisher's side of one update ----

// What the stand-in's publisher pays per update (sdb_pub_publish: context
// moved on, change log written, notification sent to one receiver), with
// the receiver taking the copy off its queue; the cross-process run's
// publisher does the same.
void BM_PublishUpdate(benchmark::State &state) {
    SubscriberVdc &s = token_vdc();
    OneUpdate u(s, 1, kFirstUpdateOpc + 90000, true);
    if (u.error() != nullptr) {
        state.SkipWithError(u.error());
        return;
    }
    qorm_sdb_info_t *target = u.target();
    char data[64] = {};
    mts_msg_t got = fresh_handle();
    for (auto _ : state) {
        int32_t receivers = 0;
        sdb_pub_publish(s.pub_q, target->up_opc[0], target->sdb_uri, data, sizeof data, &receivers);
        if (receivers != 1 || fu_mts_recv(s.sub_q, &got, nullptr) != 0) {
            state.SkipWithError("update not delivered");
            break;
        }
        fu_mts_drop(s.sub_q, &got);
    }
    state.SetLabel("sdb_pub_publish to one receiver, receive and drop");
    state.SetItemsProcessed(state.iterations());
}

void counts_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"records", "match_last"});
    for (int64_t n : record_counts()) b->Args({n, 1});
    // Where the walk meets the matching record: first instead of last.
    b->Args({256, 0});
    b->Args({10000, 0});
}

// SQLite: up to 10,000 records (filling its store costs a commit a token).
void sqlite_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"records", "match_last"});
    for (int64_t n : record_counts())
        if (n <= 10000) b->Args({n, 1});
}

void redis_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"records", "match_last"});
    for (int64_t n : {10, 256, 1000, 10000}) b->Args({n, 1});
}

}  // namespace

BENCHMARK(BM_DispatchUpdate_Latest)->ArgName("records")->Arg(10)->Arg(256)->Arg(10000);
BENCHMARK(BM_DispatchUpdate_Token)->ArgName("records")->Arg(10)->Arg(256)->Arg(10000);
BENCHMARK(BM_MsgPath_Floor)->Apply(counts_args);
BENCHMARK(BM_MsgPath_Library)->Apply(counts_args);
BENCHMARK(BM_MsgPath_Paired)->ArgNames({"records", "match_last"})->Args({256, 1})->Args({10000, 1})->UseManualTime();
BENCHMARK(BM_MsgPath_Spread)
    ->ArgNames({"records", "live"})
    ->Args({10000, 1})
    ->Args({10000, 64})
    ->Args({10000, 256})
    ->Args({10000, 1000})
    ->UseManualTime();
BENCHMARK(BM_MsgPath_Sqlite)->Apply(sqlite_args);
BENCHMARK(BM_MsgPath_Redis)->Apply(redis_args);
BENCHMARK(BM_PublishUpdate);

// Instructions per message, the library's path and the floor's, for
// updates spread over live SDBs: run under callgrind with collection off
// at the start (scripts/bench does), each path's messages collected and
// dumped on their own ("library records=N live=K messages=M", "floor
// ..."), after one untimed pass over every notification. Arguments:
// records, messages per count, then the live counts.
int icount_main(const std::vector<std::string> &args) {
#ifdef SUITE_CALLGRIND
    if (args.size() < 3) return 2;
    const size_t records = strtoull(args[0].c_str(), nullptr, 10);
    const size_t messages = strtoull(args[1].c_str(), nullptr, 10);
    if (records == 0 || messages == 0) return 2;
    if (!RUNNING_ON_VALGRIND) {
        fprintf(stderr, "icount: run under valgrind --tool=callgrind --collect-atstart=no\n");
        return 3;
    }
    make_root();
    pf_set_srv_type(3);
    int rc = 0;
    for (size_t a = 2; a < args.size() && rc == 0; ++a) {
        const size_t live = strtoull(args[a].c_str(), nullptr, 10);
        SubscriberVdc &s = token_vdc();
        SpreadUpdates u(s, records, live);
        if (u.error() != nullptr || !prefill_pss(u.filed(), s.tokens_pss())) {
            fprintf(stderr, "icount: %s\n", u.error() != nullptr ? u.error() : "tokens store not filled");
            rc = 1;
            break;
        }
        FloorPath floor(u.filed());
        const std::vector<mts_msg_t *> msgs = u.msgs();
        for (mts_msg_t *m : msgs) {
            library_message(s.sub_q, m);
            floor.handle(m);
        }
        char what[96];
        CALLGRIND_TOGGLE_COLLECT;
        for (size_t i = 0; i < messages; ++i) library_message(s.sub_q, msgs[i % msgs.size()]);
        CALLGRIND_TOGGLE_COLLECT;
        snprintf(what, sizeof what, "library records=%zu live=%zu messages=%zu", records, live, messages);
        CALLGRIND_DUMP_STATS_AT(what);
        CALLGRIND_TOGGLE_COLLECT;
        for (size_t i = 0; i < messages; ++i) floor.handle(msgs[i % msgs.size()]);
        CALLGRIND_TOGGLE_COLLECT;
        snprintf(what, sizeof what, "floor records=%zu live=%zu messages=%zu", records, live, messages);
        CALLGRIND_DUMP_STATS_AT(what);
    }
    pf_pss_close_all();
    remove_root();
    return rc;
#else
    (void)args;
    fprintf(stderr, "icount: built without valgrind/callgrind.h\n");
    return 3;
#endif
}

}  // namespace suite
