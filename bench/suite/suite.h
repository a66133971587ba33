/* SPDX-License-Identifier: Apache-2.0 */
// Shared pieces of the performance suite: the platform root on tmpfs, SDB
// records filed for one run of a benchmark, the token stores the baselines
// write to, and the Redis server the Redis baseline talks to.
//
// The library's state is process-wide and never reset, so every benchmark
// removes what it filed before it returns: the walks of the per-message
// path must meet only the records its own run filed.
#ifndef QORM_BENCH_SUITE_H
#define QORM_BENCH_SUITE_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mts.h"
#include "qorm/qorm.h"

struct MDB_env;
struct sqlite3;
struct sqlite3_stmt;

namespace suite {

// VDCs of the families, kept apart so no family's notifications or records
// reach another's queues.
constexpr uint16_t kMsgVdc = 2;      // TOKEN-mode per-message path and dispatch
constexpr uint16_t kLatestVdc = 3;   // LATEST-mode dispatch
constexpr uint16_t kQueryVdc = 4;    // token query round trip
constexpr uint16_t kInitVdcBase = 5; // subscriber init: one VDC per size (5, 6, 7)

// Filed-record counts of the per-message path (the plot's x axis).
const std::vector<int64_t> &record_counts();

// The directory below which the stand-in keeps its files in this run (tmpfs).
const std::string &root();
void make_root();
void remove_root();

// Records filed in the shared-database registry right now.
size_t registry_count();

// A prepared handle (MTS_MSG_MAGIC, the rest zero).
mts_msg_t fresh_handle();

// n records filed for VDC `vdc`, named "<prefix>_<index, 5 digits>", so the
// walk meets them in index order; record i has update opcode first_opc + i.
// Removed from the registry and destroyed with the object.
class FiledRecords {
  public:
    FiledRecords(uint16_t vdc, const std::string &prefix, size_t n, uint32_t first_opc, uint32_t query_opc);
    ~FiledRecords();
    FiledRecords(const FiledRecords &) = delete;
    FiledRecords &operator=(const FiledRecords &) = delete;

    bool ok() const { return ok_; }
    size_t size() const { return records_.size(); }
    qorm_sdb_info_t *at(size_t i) const { return records_[i]; }
    qorm_sdb_info_t *back() const { return records_.back(); }

  private:
    std::vector<qorm_sdb_info_t *> records_;
    bool ok_ = false;
};

// ---- the tokens store behind the library's per-message path ----
//
// The suite defines pss2_store itself (store_redirect.cpp): a call on the
// chosen handle goes to the SQLite or Redis store given while a redirect
// is on, and every other call to the stand-in's own pss2_store. So the
// baselines run the library's code unchanged; only the store differs.
class SqliteStore;
class RedisStore;
void redirect_tokens_store(uint32_t handle, SqliteStore *sqlite, RedisStore *redis);
void stop_redirect();
// pss2_store calls that reached the redirect target since it was set.
uint64_t redirected_stores();

// An LMDB environment opened as the stand-in's PSS opens its stores
// (single file, no lock file, write map, no sync) on tmpfs.
class LmdbStore {
  public:
    explicit LmdbStore(const std::string &file);
    ~LmdbStore();
    LmdbStore(const LmdbStore &) = delete;
    LmdbStore &operator=(const LmdbStore &) = delete;
    bool ok() const { return env_ != nullptr; }
    // One committed transaction writing key -> value.
    bool put(const void *key, uint32_t klen, const void *value, uint32_t vlen);

  private:
    MDB_env *env_ = nullptr;
    unsigned dbi_ = 0;
};

// A tokens table in an SQLite database in WAL mode, synchronous=NORMAL.
class SqliteStore {
  public:
    explicit SqliteStore(const std::string &file);
    ~SqliteStore();
    SqliteStore(const SqliteStore &) = delete;
    SqliteStore &operator=(const SqliteStore &) = delete;
    bool ok() const { return insert_ != nullptr; }
    // One INSERT OR REPLACE, its own committed transaction.
    bool put(const void *key, uint32_t klen, const void *value, uint32_t vlen);
    bool get(const void *key, uint32_t klen);

  private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    sqlite3_stmt *select_ = nullptr;
};

// A connection to the suite's own Redis server on loopback. The server is
// started on first use (a free port, no persistence) and stopped at exit;
// when it cannot be, reason() says why and the Redis baselines skip.
class RedisStore {
  public:
    RedisStore();
    ~RedisStore();
    RedisStore(const RedisStore &) = delete;
    RedisStore &operator=(const RedisStore &) = delete;
    bool ok() const { return ctx_ != nullptr; }
    const std::string &reason() const { return reason_; }
    // SET key value, waiting for the server's answer.
    bool put(const void *key, uint32_t klen, const void *value, uint32_t vlen);
    bool get(const void *key, uint32_t klen);

  private:
    void *ctx_ = nullptr;
    std::string reason_;
};
void stop_redis_server();

// The suite's own name, for child processes (argv[0] resolved at start).
const std::string &self_exe();

// Entry of a child process of the cross-process benchmarks (roles in
// child_process.h); -1 when argv names no child role.
int xproc_child_main(int argc, char **argv);

}  // namespace suite

#endif
