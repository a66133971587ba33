/* SPDX-License-Identifier: Apache-2.0 */
/*
 * sdb_store.h - an SDB's file: one LMDB environment per SDB below
 * <platform root>/sdb, shared by every process that opens it. LMDB keeps
 * no lock file of its own (MDB_NOLOCK): its writer lock and the readers'
 * snapshots are the stand-in's (sdb_access.h), and LMDB opens the data
 * file only through a descriptor the stand-in checked.
 *
 * Sub-databases:
 *   "meta"  key "m": state, instance, sequence, log floor, home VDC, URI;
 *           key "p": u32 node, u32 SAP (big-endian), the source address
 *           of the latest publish: the SDB's publisher, the only sender
 *           whose updates subscribers take (absent: never published)
 *   "rec"   the SDB's records, key -> value as written
 *   "log"   u64 sequence (big-endian) -> u32 opcode, u16 VDC, u16 n, n u32
 *           queues it reached when published, payload: the update
 *           notifications published, the latest `log_limit` (and up
 *           to a sixteenth more: the log is cut back in batches)
 *   "subs"  u32 queue (big-endian) -> u16 VDC: subscriptions that did not
 *           fit the table below, or were made before it existed
 *
 * The queues that opened the SDB (sdb_open subscribes the opener), which
 * get its updates whatever their options, are kept in the file's block of
 * the stand-in's own file (sdb_subs_file.h, sdb_subs.h), and in "subs"
 * beyond what fits there. "meta" key "t" names that block.
 *
 * meta, big-endian: u32 version 1, u32 state, u64 instance, u64 seq,
 * u64 floor, u16 home VDC, u16 0, u32 URI length, URI bytes. A file
 * without meta is no SDB. The floor is the sequence of the newest log
 * entry dropped: a token of a lower sequence has missed a notification
 * the log no longer holds.
 *
 * Commits are not synced (volatile storage): other processes see them at
 * once, a system crash may lose them. Pages are written through a shared
 * mapping (MDB_WRITEMAP) whose every block is reserved up front, so a full
 * file system fails a change instead of faulting. The file's block names
 * a commit under way (the txnid in the low 48 bits, the writer's mark
 * above), and the next writer checks the meta page of a writer stopped
 * there (write()); it also holds the mark of a write transaction under
 * way, which an open that subscribes without the write lock checks
 * (open()).
 *
 * A process opens the file read-only (MDB_RDONLY) and takes a writable
 * environment in its place only at its first write of the file (write()):
 * a process that only reads an SDB maps no write buffers and sizes and
 * reserves nothing. A new file is opened writable at once (LMDB's open
 * writes its meta pages).
 *
 * Not thread-safe: callers hold the SDB stand-in's mutex (sdb_proc.h).
 */
#ifndef PLATFORM_SRC_SDB_STORE_H
#define PLATFORM_SRC_SDB_STORE_H

#include <lmdb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sdb/sdb_area.h"
#include "sdb/sdb_subs.h"
#include "sdb/sdb_heads_file.h"
#include "sdb/sdb_subs_file.h"

namespace pf::sdb {

enum class State : uint32_t { none = 0, live = 1, destroyed = 2 };

struct Meta {
    State state = State::none;
    Token token;           /* current context, or the last one of a destroyed SDB */
    uint64_t floor = 0;
    uint16_t home_vdc = 0; /* VDC of the latest publish; 0 = never published */
    /* Source address of the queue that published last (the SDB's publisher); 0 = never published. */
    uint32_t pub_node = 0, pub_sap = 0;
};

struct LogEntry {
    uint64_t seq = 0;
    uint32_t opcode = 0;
    uint16_t vdc = 0;
    std::vector<uint32_t> reached; /* queues it went to live */
    std::vector<uint8_t> payload;
};

/* An SDB as a standby's copy takes it: meta, records, log (no subscriptions). */
struct Replica {
    Meta meta;
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> records;
    std::vector<LogEntry> log; /* `reached` left empty */
};

/*
 * Sends one logged entry again to the subscriber just added. Inside the
 * open's transaction. 0 when sent; otherwise the open fails with it and
 * nothing after it is sent.
 */
using ReplaySend = uint32_t (*)(void *ctx, const LogEntry &entry);

/* Longest key LMDB takes (its default build). */
constexpr uint32_t kMaxKey = 511;

struct StoreMemo;

class Store {
public:
    ~Store();

    /* Meta of the SDB; State::none when the file holds none. 0 or SDB_ERR_STORAGE. */
    uint32_t meta(Meta *out) noexcept;
    /*
     * The meta to judge a context of sequence `seq` by: as meta(), or
     * without reading the file when its head (sdb_heads_file.h) shows the
     * same instance, state and publisher as the meta read last and a
     * commit at or beyond `seq`; its sequence is then the head's (at most
     * the file's). Only instance, state, publisher and sequence are current.
     */
    uint32_t meta_for(uint64_t seq, Meta *out) noexcept;

    /* A new instance at sequence 0, records and log emptied. SDB_ERR_EXISTS when live. */
    uint32_t create(Token *out) noexcept;
    /* Destroyed: records and log dropped, last context kept. SDB_ERR_NOT_EXIST unless live. */
    uint32_t destroy() noexcept;

    /* A change of a live SDB (SDB_ERR_NOT_EXIST otherwise); the context moves on. */
    uint32_t put(const void *key, uint32_t klen, const void *val, uint32_t vlen) noexcept;
    uint32_t del(const void *key, uint32_t klen) noexcept; /* SDB_ERR_NO_RECORD when none */
    uint32_t get(const void *key, uint32_t klen, std::vector<uint8_t> *val) noexcept;

    /*
     * Publish, from the queue of address `from`, which becomes the SDB's
     * publisher: the context moves on to *token; the payload is the area
     * {uri, *token} followed by data[0..len); it is logged under the new
     * sequence with `opcode` and `vdc`, the log cut back to `log_limit`
     * entries once it holds a sixteenth more (so below 16 it holds
     * exactly `log_limit`), and returned in *payload. The queues it is to go to,
     * `planned` (those that registered its opcode) and the subscribers,
     * go into *targets and into the log entry, in the one transaction.
     * The caller sends only after the commit (a change is never announced
     * before it is stored), to exactly *targets, then settles what did
     * not arrive.
     */
    struct Publisher {
        uint32_t node = 0, sap = 0;
        bool known = false; /* false: the publisher stays as recorded */
    };
    uint32_t publish_to(uint32_t opcode, uint16_t vdc, Publisher from, const void *data, uint32_t len, uint32_t log_limit,
                        const std::vector<uint32_t> &planned, Token *token, std::vector<uint8_t> *payload,
                        std::vector<uint32_t> *targets) noexcept;

    /* After the send of entry `seq`: it keeps only the queues it reached; subscribers gone are dropped. */
    uint32_t settle(uint64_t seq, const std::vector<uint32_t> &reached, const std::vector<uint32_t> &gone) noexcept;

    /*
     * An open, in one transaction: read the meta, let `decide` choose from
     * it (a non-zero result ends the open with it, nothing changed), then
     * subscribe plan.queue (unless already recorded so) and, when
     * plan.replay, send it again each logged entry above plan.after_seq that
     * it has not had live, oldest first: a publish lands either before it
     * (replayed, or already delivered) or after it (delivered live), never
     * both. *m gets the meta read.
     */
    struct OpenPlan {
        uint32_t queue = 0; /* 0: subscribe nobody */
        uint16_t vdc = 0;
        bool replay = false;
        uint64_t after_seq = 0;
    };
    using OpenDecide = uint32_t (*)(void *ctx, const Meta &m, OpenPlan *plan);
    uint32_t open(OpenDecide decide, void *dctx, ReplaySend replay, void *rctx, Meta *m, uint32_t *replayed) noexcept;
    /* Forget a subscriber (0 also when it was none). */
    uint32_t unsubscribe(uint32_t queue) noexcept;
    /* The subscribers. */
    uint32_t subscribers(std::vector<uint32_t> *out) noexcept;
    /* The VDC `queue` is subscribed for; SDB_ERR_NO_RECORD when it is no subscriber. */
    uint32_t subscription_vdc(uint32_t queue, uint16_t *vdc) noexcept;

    /* Log entries of sequence above `seq`, oldest first. */
    uint32_t log_after(uint64_t seq, std::vector<LogEntry> *out) noexcept;
    /* Entries in the log. */
    uint32_t log_count(uint64_t *n) noexcept;

    /* Copies for the standby (sdb_replica.h): the whole SDB, in one read. */
    uint32_t replica_read(Replica *out) noexcept;
    /*
     * The changes of `instance` after `after_seq`, when the log holds every
     * one of them (SDB_ERR_NO_RECORD otherwise: a full copy is due); *m the meta.
     */
    uint32_t replica_changes(uint64_t instance, uint64_t after_seq, Meta *m, std::vector<LogEntry> *out) noexcept;
    /* The SDB becomes the copy (subscriptions kept). */
    uint32_t replica_replace(const Replica &r) noexcept;
    /* The next changes, ending at `after`; SDB_ERR_NO_RECORD unless they follow the current sequence. */
    uint32_t replica_append(const Meta &after, const std::vector<LogEntry> &entries) noexcept;

    const std::string &uri() const noexcept { return uri_; }
    /* Where the file's block lies: the stand-in's file and the block's byte offset in it. */
    void block_place(std::string *path, uint64_t *offset) const;

private:
    friend uint32_t store_for(const char *uri, bool create, Store **out, StoreMemo *memo) noexcept;
    Store() = default;

    template <class F>
    uint32_t write(F &&f) noexcept;
    template <class F>
    uint32_t read(F &&f) noexcept;
    int adopt_map() noexcept;
    /* The writable environment in place of the read-only one (before a write). */
    uint32_t make_writable() noexcept;
    /* A read snapshot (sdb_access.h): put in the process's slot, and whether it stayed whole. */
    int publish_snapshot(SubsFile *f, uint32_t block, const uint64_t *lock, uint32_t *count) noexcept;
    static bool snapshot_whole(const uint64_t *lock, uint32_t count) noexcept;
    static void clear_snapshot(SubsFile *f) noexcept;
    uint32_t attach(SubsFile *blocks, HeadsFile *heads, bool make) noexcept;
    /* What a write transaction changed of the meta, for the file's head. */
    void stage(const Meta &g, bool identity) noexcept;
    uint64_t head_before_commit() noexcept;
    void head_after_commit(uint64_t left) noexcept;
    void drop_reader() noexcept;
    bool repair_torn_meta(uint64_t txnid) noexcept;
    int meta_at(MDB_txn *t, uint64_t seen, Meta *g) noexcept;
    uint64_t committed() const noexcept;
    bool still_at(uint64_t txnid) const noexcept;
    /* Subscriptions, inside a transaction (a write one for a change). */
    int subscribe_in(MDB_txn *t, uint32_t queue, uint16_t vdc, bool *added) noexcept;
    int unsubscribe_in(MDB_txn *t, uint32_t queue) noexcept;
    int subscribers_in(MDB_txn *t, std::vector<uint32_t> *out); /* throws bad_alloc */

    /* What a context's judgement reads (meta_for), in one cache line: a
       process holding many SDBs finds each one's line cold. */
    alignas(64) uint64_t *head_ = nullptr; /* the file's head (sdb_heads_file.h); null: none */
    uint64_t head_count_ = 0;              /* the head's identity count head_meta_ was read under, 0: none */
    Meta head_meta_;

    /* What a look at the kept meta reads, in one cache line too. */
    alignas(64) uint64_t kept_at_ = 0; /* the meta as read at commit kept_at_ (0: none kept) */
    Meta kept_;
    uint64_t *pending_ = nullptr; /* in the file's block: txnid of a commit under way, 0 = none */
    /* Beside it in the block: the newest commit finished, 0 = none (null without a block). */
    uint64_t *finished() const noexcept {
        return pending_ != nullptr ? pending_ + (SubsFile::kFinishedAt - SubsFile::kPendingAt) / sizeof(uint64_t)
                                   : nullptr;
    }

    MDB_env *env_ = nullptr;
    bool writable_ = false;     /* env_ opened for writing (else MDB_RDONLY) */
    MDB_txn *reader_ = nullptr; /* read transaction kept reset between reads */
    MDB_dbi meta_ = 0, rec_ = 0, log_ = 0, subs_ = 0;
    size_t map_size_ = 0;
    uint8_t *metas_ = nullptr;    /* LMDB's two meta pages, mapped only to repair a torn one */
    SubsFile *blocks_ = nullptr;  /* the stand-in's own file (sdb_subs_file.h) */
    uint8_t *block_ = nullptr;    /* and the file's block in it */
    uint64_t *active_ = nullptr;  /* in it: the mark of a write transaction under way, 0 = none */
    uint64_t *lock_ = nullptr;    /* and the writer lock and commit count (sdb_access.h) */
    uint32_t block_no_ = SubsFile::kAnyBlock; /* the block's number + 1, as readers name it */
    SubsTable table_;             /* and the subscriptions */
    Meta staged_meta_;            /* the meta the write transaction under way stores */
    bool staged_ = false;         /* whether it stores one */
    bool staged_identity_ = false; /* and changes who the SDB is with it */
    uint64_t head_last_ = 0;      /* the head as this process stored it last, 0: to be read */
    std::string uri_;
};

/*
 * The process's Store of `uri` (opened once, kept until sdb_forget_stores).
 * Without `create` a missing file is SDB_ERR_NOT_EXIST and nothing is
 * made; with it the file and its directories are made. SDB_ERR_INVALID for
 * a URI that is no valid name, SDB_ERR_STORAGE, SDB_ERR_NO_MEMORY.
 */
uint32_t store_for(const char *uri, bool create, Store **out) noexcept;

/*
 * An earlier answer of store_for for one URI, kept by the caller: used
 * again until the process's Stores are forgotten, the process forks or the
 * platform root changes.
 */
struct StoreMemo {
    Store *store = nullptr;
    uint64_t gen = 0;
};
uint32_t store_for(const char *uri, bool create, Store **out, StoreMemo *memo) noexcept;

/* Close every Store of the process (reset). */
void forget_stores() noexcept;

}  // namespace pf::sdb

#endif
