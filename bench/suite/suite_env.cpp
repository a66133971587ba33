// SPDX-License-Identifier: Apache-2.0
// The suite's environment: root, filed records, baseline stores, Redis server.
#include "suite.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lmdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#ifdef QORM_SUITE_HIREDIS
#include <hiredis/hiredis.h>
#endif

#include "platform/pss_testkit.h"
#include "qorm/qorm_sdb_open.h"

namespace suite {

// Holds what the benchmarks share: the run's directory, records filed in the process-wide
// registry, and LMDB, SQLite and Redis stores with the same put signature, so one can stand in for
// another. make_root comes before anything that builds a path from root(), and remove_root after
// the stores and the Redis server are done with their files. The constructors signal failure
// through ok(), which a caller checks before using the object. One Redis server, described by
// g_redis, serves the whole process: the first RedisStore starts it and later ones just connect.
const std::vector<int64_t> &record_counts() {
    static const std::vector<int64_t> counts{10, 30, 100, 256, 1000, 3000, 10000, 30000, 100000};
    return counts;
}

namespace {
std::string g_root;
}

const std::string &root() { return g_root; }

void make_root() {
    // tmpfs: the stores' writes reach memory only, as for every store compared.
    char templ[] = "/dev/shm/qorm_perf.XXXXXX";
    // mkdtemp fills in the X's in place, so the template is a writable array and holds the real
    // name afterwards.
    if (mkdtemp(templ) == nullptr) {
        char fallback[] = "/tmp/qorm_perf.XXXXXX";
        // The last resort is the shared /tmp itself, which is why remove_root refuses to delete
        // that path.
        g_root = mkdtemp(fallback) != nullptr ? fallback : "/tmp";
    } else {
        g_root = templ;
    }
    pf_set_root(g_root.c_str());
}

void remove_root() {
    if (g_root.empty() || g_root == "/tmp") return;
    std::error_code ignored;
    std::filesystem::remove_all(g_root, ignored);
}

namespace {
uint32_t count_visit(qorm_sdb_info_t *, uintptr_t arg) {
    ++*reinterpret_cast<size_t *>(arg);
    return 0;
}
}  // namespace

// The address of n travels through the walk's integer argument and count_visit turns it back into
// a pointer, adding one per record visited.
size_t registry_count() {
    size_t n = 0;
    qorm_sdb_walk_sharedb_free_db_key(qorm_sdb_sharedb, count_visit, reinterpret_cast<uintptr_t>(&n), 0);
    return n;
}

mts_msg_t fresh_handle() {
    mts_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.magic = MTS_MSG_MAGIC;
    return msg;
}

// Stops at the first record that cannot be built, leaving ok_ false. The object still exists then,
// so the destructor takes back the records filed up to that point.
FiledRecords::FiledRecords(uint16_t vdc, const std::string &prefix, size_t n, uint32_t first_opc,
                           uint32_t query_opc) {
    records_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char uri[96];
        // Five digits keep name order equal to index order up to index 99999, the last one at the
        // largest of record_counts().
        snprintf(uri, sizeof uri, "%s_%05zu", prefix.c_str(), i);
        // With first_opc 1000, record 5 gets update opcode 1005 and create/delete opcode 10001005.
        // The two ranges stay apart while n is at most 10000000.
        uint32_t opc = first_opc + static_cast<uint32_t>(i);
        qorm_sdb_desc_t desc{};
        desc.uri = uri;
        desc.num_up_opc = 1;
        desc.up_opc = &opc;
        // Create/delete opcodes of their own, clear of every update opcode
        // at any record count (a shared opcode would make the walk stop early).
        desc.cr_del_opc = first_opc + 10000000u + static_cast<uint32_t>(i);
        desc.vdc_id = vdc;
        desc.query_opc = query_opc;
        qorm_sdb_info_t *record = nullptr;
        if (qorm_sdb_info_constructor(&desc, &record) != 0) return;
        records_.push_back(record);
    }
    ok_ = true;
}

// Each record leaves the registry before it is destroyed, so that a later walk does not meet a
// dead pointer; one that was opened is closed before either step.
FiledRecords::~FiledRecords() {
    for (qorm_sdb_info_t *record : records_) {
        if ((record->db_flags & QORM_SDB_FLAG_OPENED) != 0) qorm_sdb_sharedb_close(record->sdb_uri, record);
        qorm_sdb_info_t *removed = nullptr;
        qorm_sdb_sharedb_remove(qorm_sdb_sharedb, record->sdb_uri, &removed);
        qorm_sdb_info_destroy(record);
    }
}

// ---- LMDB, as the stand-in's PSS opens it ----

LmdbStore::LmdbStore(const std::string &file) {
    // A file left by an earlier run goes first, so the store starts empty.
    std::filesystem::remove(file);
    MDB_env *env = nullptr;
    if (mdb_env_create(&env) != 0) return;
    // 64 << 20 is 67108864 bytes (64 MiB), the most the store can grow to; a put beyond that
    // fails. The size is set before the open so that it holds for this mapping.
    mdb_env_set_mapsize(env, size_t{64} << 20);
    // MDB_NOLOCK leaves all locking to the caller: one writer at a time, and no reader alongside
    // it. With MDB_NOSYNC a commit does not wait for a flush.
    if (mdb_env_open(env, file.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_WRITEMAP | MDB_NOSYNC | MDB_NORDAHEAD,
                     0644) != 0) {
        mdb_env_close(env);
        return;
    }
    MDB_txn *txn = nullptr;
    MDB_dbi dbi = 0;
    // Committing the transaction that opened the database keeps its handle valid for the later
    // transactions in put.
    if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0 ||
        mdb_txn_commit(txn) != 0) {
        mdb_env_close(env);
        return;
    }
    // Set only once everything has succeeded, so ok() also vouches for dbi_.
    env_ = env;
    dbi_ = dbi;
}

LmdbStore::~LmdbStore() {
    if (env_ != nullptr) mdb_env_close(env_);
}

// Needs ok(). An existing key has its value replaced, so repeated updates of the same keys do not
// add entries.
bool LmdbStore::put(const void *key, uint32_t klen, const void *value, uint32_t vlen) {
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return false;
    MDB_val k{klen, const_cast<void *>(key)}, v{vlen, const_cast<void *>(value)};
    if (mdb_put(txn, dbi_, &k, &v, 0) != 0) {
        // Only a failed mdb_put needs the abort; mdb_txn_commit frees the transaction whether or
        // not it succeeds.
        mdb_txn_abort(txn);
        return false;
    }
    return mdb_txn_commit(txn) == 0;
}

// ---- SQLite WAL table ----

SqliteStore::SqliteStore(const std::string &file) {
    // The side files go with the database, so no old log meets a new file, and CREATE TABLE below
    // finds no table in its way.
    for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) return;
    if (sqlite3_exec(db_,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE tokens(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return;
    sqlite3_prepare_v2(db_, "SELECT v FROM tokens WHERE k = ?", -1, &select_, nullptr);
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO tokens(k, v) VALUES(?, ?)", -1, &insert_, nullptr);
}

// Statements are finalized first because sqlite3_close refuses a connection that still has some.
// Null pointers are accepted by these calls, so a half-built store is handled too.
SqliteStore::~SqliteStore() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
}

// SQLITE_STATIC binds without copying, so key and value must stay valid until the step is done.
// Outside an explicit transaction the step commits by itself.
bool SqliteStore::put(const void *key, uint32_t klen, const void *value, uint32_t vlen) {
    sqlite3_bind_blob(insert_, 1, key, static_cast<int>(klen), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 2, value, static_cast<int>(vlen), SQLITE_STATIC);
    const int rc = sqlite3_step(insert_);
    // The reset makes the statement ready for the next bind; rc is taken before it because the
    // result wanted is that of the step.
    sqlite3_reset(insert_);
    return rc == SQLITE_DONE;
}

bool SqliteStore::get(const void *key, uint32_t klen) {
    sqlite3_bind_blob(select_, 1, key, static_cast<int>(klen), SQLITE_STATIC);
    const int rc = sqlite3_step(select_);
    // Keeps the compiler from dropping the column read. The pointer is good only until the reset.
    // A missing key gives SQLITE_DONE and so false.
    if (rc == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_blob(select_, 0));
    sqlite3_reset(select_);
    return rc == SQLITE_ROW;
}

// ---- Redis on loopback ----

namespace {

struct RedisServer {
    pid_t pid = -1;
    int port = 0;
    // Set by the first attempt and not cleared, so a failed start is not repeated, with its wait
    // of up to 5 s, for each later RedisStore.
    bool tried = false;
    std::string reason;
};
RedisServer g_redis;

// PATH is searched before the appended defaults. "/a::/b" is tried as /a and /b, the empty entry
// being skipped; an unset PATH leaves just the defaults. Returns an empty string when nothing
// executable is found.
std::string find_in_path(const char *name) {
    std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    path += ":/usr/bin:/usr/sbin:/usr/local/bin";
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = path.find(':', start);
        const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

// A port nobody listens on now (the kernel's choice for an ephemeral bind).
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // The port in a is still 0, which asks the kernel to choose; getsockname then tells which one.
    // The socket is closed before returning so that the server can bind the port itself. A result
    // of 0 means failure.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

#ifdef QORM_SUITE_HIREDIS
bool start_redis_server() {
    if (g_redis.tried) return g_redis.pid > 0;
    g_redis.tried = true;
    const std::string exe = find_in_path("redis-server");
    if (exe.empty()) {
        g_redis.reason = "redis-server not installed";
        return false;
    }
    g_redis.port = free_port();
    if (g_redis.port == 0) {
        g_redis.reason = "no free loopback port";
        return false;
    }
    const std::string port = std::to_string(g_redis.port);
    const std::string log = root() + "/redis.log";
    const pid_t pid = fork();
    if (pid < 0) {
        g_redis.reason = "fork failed";
        return false;
    }
    if (pid == 0) {
        // The server goes with the suite, however the suite ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        // Staying in the foreground keeps pid that of the server itself, which the waitpid and
        // kill calls rely on.
        execl(exe.c_str(), exe.c_str(), "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
              "--appendonly", "no", "--dir", root().c_str(), "--logfile", log.c_str(), "--daemonize", "no",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    g_redis.pid = pid;
    // Ready once it answers PING.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Catches a server that ended early, including a failed exec (status 127). It is reaped
        // here, so pid goes back to -1 and stop_redis_server will not wait for it.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            g_redis.pid = -1;
            g_redis.reason = "redis-server exited at start (see its log)";
            return false;
        }
        timeval tv{0, 200000};
        redisContext *c = redisConnectWithTimeout("127.0.0.1", g_redis.port, tv);
        // A refused connection is normal while the server starts. hiredis then returns a context
        // with err set, which still has to be freed before the next try.
        if (c != nullptr && c->err == 0) {
            auto *reply = static_cast<redisReply *>(redisCommand(c, "PING"));
            const bool up = reply != nullptr && reply->type == REDIS_REPLY_STATUS;
            if (reply != nullptr) freeReplyObject(reply);
            redisFree(c);
            if (up) return true;
        } else if (c != nullptr) {
            redisFree(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_redis.reason = "redis-server did not answer within 5 s";
    stop_redis_server();
    return false;
}
#endif

}  // namespace

// Waits for the server to exit, so its files are no longer in use when remove_root runs. Does
// nothing when no server runs. Since tried stays set, a RedisStore made afterwards does not start
// another.
void stop_redis_server() {
    if (g_redis.pid <= 0) return;
    kill(g_redis.pid, SIGTERM);
    int status = 0;
    waitpid(g_redis.pid, &status, 0);
    g_redis.pid = -1;
}

RedisStore::RedisStore() {
#ifdef QORM_SUITE_HIREDIS
    if (!start_redis_server()) {
        reason_ = g_redis.reason;
        return;
    }
    // Connecting may take up to 2 s; ctx_ is set only for a working connection, so ok() follows
    // from it.
    timeval tv{2, 0};
    redisContext *c = redisConnectWithTimeout("127.0.0.1", g_redis.port, tv);
    if (c == nullptr || c->err != 0) {
        reason_ = "cannot connect to the suite's redis-server";
        if (c != nullptr) redisFree(c);
        return;
    }
    ctx_ = c;
#else
    reason_ = "built without hiredis (libhiredis-dev)";
#endif
}

RedisStore::~RedisStore() {
#ifdef QORM_SUITE_HIREDIS
    if (ctx_ != nullptr) redisFree(static_cast<redisContext *>(ctx_));
#endif
}

bool RedisStore::put(const void *key, uint32_t klen, const void *value, uint32_t vlen) {
#ifdef QORM_SUITE_HIREDIS
    // %b takes a pointer and a size_t, so keys and values may contain zero bytes. The casts matter
    // because variadic arguments are not converted to the type the format expects.
    auto *reply = static_cast<redisReply *>(redisCommand(static_cast<redisContext *>(ctx_), "SET %b %b", key,
                                                         static_cast<size_t>(klen), value, static_cast<size_t>(vlen)));
    const bool ok = reply != nullptr && reply->type == REDIS_REPLY_STATUS;
    if (reply != nullptr) freeReplyObject(reply);
    return ok;
#else
    (void)key, (void)klen, (void)value, (void)vlen;
    return false;
#endif
}

bool RedisStore::get(const void *key, uint32_t klen) {
#ifdef QORM_SUITE_HIREDIS
    auto *reply = static_cast<redisReply *>(
        redisCommand(static_cast<redisContext *>(ctx_), "GET %b", key, static_cast<size_t>(klen)));
    // A missing key comes back as a nil reply and counts as false, like an error reply or a broken
    // connection, where reply is null.
    const bool ok = reply != nullptr && reply->type == REDIS_REPLY_STRING;
    if (reply != nullptr) freeReplyObject(reply);
    return ok;
#else
    (void)key, (void)klen;
    return false;
#endif
}

// Resolved at the first call and kept. readlink writes no terminator, hence the explicit length.
// On failure the name is empty and the exec in spawn_child fails.
const std::string &self_exe() {
    static const std::string exe = [] {
        char buf[4096];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }();
    return exe;
}

}  // namespace suite
