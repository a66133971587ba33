// SPDX-License-Identifier: Apache-2.0
// SDB copies for the standby supervisor (sdb_replica.h).
#include "platform/sdb_replica.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/sdb_publisher.h"
#include "sdb/sdb_proc.h"
#include "sdb/sdb_store.h"

using namespace pf::sdb;

namespace {

// Frame: u8 kind, u16 URI length, URI, u32 state, u64 instance, u64 seq,
// u64 floor, u16 home VDC; full frames then u32 records {u32 klen, key,
// u32 vlen, value}; both then u32 entries {u64 seq, u32 opcode, u16 VDC,
// u32 length, payload}. Big-endian.
class Writer {
public:
    void u8(uint8_t v) { b_.push_back(v); }
    // Each wider writer splits its value high half first and ends here, so the byte order does not
    // depend on the host: u32(0x01020304) stores 01 02 03 04.
    void u16(uint16_t v) { u8(static_cast<uint8_t>(v >> 8)), u8(static_cast<uint8_t>(v)); }
    void u32(uint32_t v) { u16(static_cast<uint16_t>(v >> 16)), u16(static_cast<uint16_t>(v)); }
    void u64(uint64_t v) { u32(static_cast<uint32_t>(v >> 32)), u32(static_cast<uint32_t>(v)); }
    void bytes(const void *p, size_t n) { b_.insert(b_.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n); }
    std::vector<uint8_t> &out() { return b_; }

private:
    std::vector<uint8_t> b_;
};

// A cursor over bytes it does not own, so the buffer must outlive it. A getter that returns false
// may already have moved on (u32 can take its first half and fail on the second), so a caller has
// to give up at the first false.
class Reader {
public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool u8(uint8_t *v) { return take(1) && (*v = p_[at_ - 1], true); }
    bool u16(uint16_t *v) {
        if (!take(2)) return false;
        *v = static_cast<uint16_t>(p_[at_ - 2] << 8 | p_[at_ - 1]);
        return true;
    }
    bool u32(uint32_t *v) {
        uint16_t a, b;
        if (!u16(&a) || !u16(&b)) return false;
        *v = static_cast<uint32_t>(a) << 16 | b;
        return true;
    }
    bool u64(uint64_t *v) {
        uint32_t a, b;
        if (!u32(&a) || !u32(&b)) return false;
        *v = static_cast<uint64_t>(a) << 32 | b;
        return true;
    }
    bool bytes(size_t n, std::vector<uint8_t> *out) {
        // The length is checked against what is left before anything is copied, so an oversized
        // length from the frame allocates nothing.
        if (!take(n)) return false;
        out->assign(p_ + at_ - n, p_ + at_);
        return true;
    }
    bool done() const { return at_ == n_; }

private:
    bool take(size_t k) {
        // at_ never passes n_, so this subtraction cannot wrap, whereas at_ + k could. With 10
        // bytes left, k = 0xFFFFFFFF is simply refused.
        if (n_ - at_ < k) return false;
        at_ += k;
        return true;
    }
    const uint8_t *p_;
    size_t n_, at_ = 0;
};

struct Frame {
    uint32_t kind = 0;
    std::string uri;
    Replica r;
};

// Fields carry no tags, so the order and widths here must stay in step with parse().
void write_head(Writer &w, uint32_t kind, const std::string &uri, const Meta &m) {
    w.u8(static_cast<uint8_t>(kind));
    w.u16(static_cast<uint16_t>(uri.size()));
    w.bytes(uri.data(), uri.size());
    w.u32(static_cast<uint32_t>(m.state));
    w.u64(m.token.instance);
    w.u64(m.token.seq);
    w.u64(m.floor);
    w.u16(m.home_vdc);
}

// The queues in e.reached are left out: they belong to this host, and the receiving Store logs
// each entry with an empty list.
void write_log(Writer &w, const std::vector<LogEntry> &log) {
    w.u32(static_cast<uint32_t>(log.size()));
    for (const LogEntry &e : log) {
        w.u64(e.seq);
        w.u32(e.opcode);
        w.u16(e.vdc);
        w.u32(static_cast<uint32_t>(e.payload.size()));
        w.bytes(e.payload.data(), e.payload.size());
    }
}

uint32_t hand_out(std::vector<uint8_t> &bytes, uint8_t **frame, size_t *len) {
    // malloc(0) may return null, which would read as out of memory, hence at least one byte. The
    // caller owns the block and gives it back through sdb_replica_free.
    auto *p = static_cast<uint8_t *>(malloc(bytes.empty() ? 1 : bytes.size()));
    if (p == nullptr) return SDB_ERR_NO_MEMORY;
    memcpy(p, bytes.data(), bytes.size());
    *frame = p;
    *len = bytes.size();
    return 0;
}

// Parses a frame; `head_only` stops after the meta. False when malformed.
bool parse(const uint8_t *p, size_t n, Frame *f, bool head_only, uint32_t *changes) {
    Reader r(p, n);
    uint8_t kind;
    uint16_t ulen;
    uint32_t state;
    Meta &m = f->r.meta;
    std::vector<uint8_t> uri;
    // The checks run in frame order and stop at the first failure. A NUL inside the URI is refused
    // because the name is later passed on as a C string, which would end there and name another
    // SDB.
    if (!r.u8(&kind) || (kind != SDB_REPLICA_CHANGES && kind != SDB_REPLICA_FULL) || !r.u16(&ulen) || ulen == 0 ||
        ulen >= SDB_AREA_MAX_URI || !r.bytes(ulen, &uri) || memchr(uri.data(), 0, uri.size()) != nullptr ||
        !r.u32(&state) || state < 1 || state > 2 || !r.u64(&m.token.instance) || !r.u64(&m.token.seq) ||
        !r.u64(&m.floor) || !r.u16(&m.home_vdc))
        return false;
    f->kind = kind;
    f->uri.assign(uri.begin(), uri.end());
    m.state = static_cast<State>(state);
    if (kind == SDB_REPLICA_FULL) {
        uint32_t nrec;
        if (!r.u32(&nrec)) return false;
        // The count is not used to reserve memory. A record takes at least 9 bytes (two lengths
        // and a key of one byte or more), so an inflated count soon runs out of input and fails.
        for (uint32_t i = 0; i < nrec; ++i) {
            uint32_t kl, vl;
            std::vector<uint8_t> k, v;
            if (!r.u32(&kl) || kl == 0 || kl > kMaxKey || !r.bytes(kl, &k) || !r.u32(&vl) || !r.bytes(vl, &v))
                return false;
            // With head_only the records are still walked and checked, just not kept: the log
            // behind them can only be found through their lengths.
            if (!head_only) f->r.records.emplace_back(std::move(k), std::move(v));
        }
    }
    uint32_t nlog;
    if (!r.u32(&nlog)) return false;
    *changes = nlog;
    // Starting at 0 also refuses an entry of sequence 0. With the meta at 7, entries 5, 6, 7 pass,
    // while 5, 5 or an 8 fail. A gap such as 5, 7 passes here and is left to replica_append to
    // refuse.
    uint64_t last = 0;
    for (uint32_t i = 0; i < nlog; ++i) {
        LogEntry e;
        uint32_t pl;
        if (!r.u64(&e.seq) || !r.u32(&e.opcode) || !r.u16(&e.vdc) || !r.u32(&pl) || !r.bytes(pl, &e.payload))
            return false;
        // Entries rise and none lies beyond the meta's sequence.
        if (e.seq <= last || e.seq > m.token.seq) return false;
        last = e.seq;
        if (!head_only) f->r.log.push_back(std::move(e));
    }
    // Bytes left over after the last entry make the frame malformed too.
    return r.done();
}

// Reports where the local copy stands, not where the frame would take it. Without a store, or when
// its meta cannot be read, state, instance and seq keep the zeros the caller set.
void position(Store *s, const std::string &uri, uint32_t kind, uint32_t changes, sdb_replica_pos_t *pos) {
    pos->kind = kind;
    snprintf(pos->uri, sizeof pos->uri, "%s", uri.c_str());
    pos->changes = changes;
    Meta m;
    if (s != nullptr && s->meta(&m) == 0) {
        pos->state = static_cast<uint32_t>(m.state);
        pos->instance = m.token.instance;
        pos->seq = m.token.seq;
    }
}

}  // namespace

extern "C" {

// Succeeds only if the log holds every step after after_seq. At sequence 7 with after_seq 5,
// entries 6 and 7 are sent; had 6 been a put, which moves the sequence without logging, the result
// is SDB_ERR_NO_RECORD. An after_seq of 7 gives a valid frame with no entries.
uint32_t sdb_replica_changes(const char *uri, uint64_t instance, uint64_t after_seq, uint8_t **frame, size_t *len) {
    if (frame != nullptr) *frame = nullptr;
    if (len != nullptr) *len = 0;
    if (uri == nullptr || frame == nullptr || len == nullptr) return SDB_ERR_INVALID;
    try {
        std::vector<LogEntry> log;
        Meta m;
        std::string name;
        {
            // Held only while the store is looked up and read. Encoding works on copies, the name
            // included, so s is not used after the lock goes.
            std::lock_guard<std::mutex> lock(mutex());
            Store *s = nullptr;
            uint32_t rc = store_for(uri, false, &s);
            if (rc == 0) rc = s->replica_changes(instance, after_seq, &m, &log);
            if (rc != 0) return rc;
            name = s->uri();
        }
        Writer w;
        write_head(w, SDB_REPLICA_CHANGES, name, m);
        write_log(w, log);
        return hand_out(w.out(), frame, len);
    } catch (const std::bad_alloc &) {
        return SDB_ERR_NO_MEMORY;
    }
}

uint32_t sdb_replica_full(const char *uri, uint8_t **frame, size_t *len) {
    if (frame != nullptr) *frame = nullptr;
    if (len != nullptr) *len = 0;
    if (uri == nullptr || frame == nullptr || len == nullptr) return SDB_ERR_INVALID;
    try {
        Replica r;
        std::string name;
        {
            std::lock_guard<std::mutex> lock(mutex());
            Store *s = nullptr;
            uint32_t rc = store_for(uri, false, &s);
            if (rc == 0) rc = s->replica_read(&r);
            if (rc != 0) return rc;
            // A file whose meta was never written reads without error as State::none. A destroyed
            // SDB does get a frame, so its copy becomes destroyed as well.
            if (r.meta.state == State::none) return SDB_ERR_NOT_EXIST;
            name = s->uri();
        }
        Writer w;
        write_head(w, SDB_REPLICA_FULL, name, r.meta);
        w.u32(static_cast<uint32_t>(r.records.size()));
        for (const auto &[k, v] : r.records) {
            w.u32(static_cast<uint32_t>(k.size()));
            w.bytes(k.data(), k.size());
            w.u32(static_cast<uint32_t>(v.size()));
            w.bytes(v.data(), v.size());
        }
        write_log(w, r.log);
        return hand_out(w.out(), frame, len);
    } catch (const std::bad_alloc &) {
        return SDB_ERR_NO_MEMORY;
    }
}

// Touches no store and takes no lock: the position is the one the frame itself carries, unlike the
// one sdb_replica_apply reports.
uint32_t sdb_replica_peek(const uint8_t *frame, size_t len, sdb_replica_pos_t *pos) {
    if (pos != nullptr) memset(pos, 0, sizeof *pos);
    if (frame == nullptr || pos == nullptr) return SDB_ERR_INVALID;
    try {
        Frame f;
        uint32_t changes = 0;
        if (!parse(frame, len, &f, true, &changes)) return SDB_ERR_BAD_AREA;
        pos->kind = f.kind;
        snprintf(pos->uri, sizeof pos->uri, "%s", f.uri.c_str());
        pos->state = static_cast<uint32_t>(f.r.meta.state);
        pos->instance = f.r.meta.token.instance;
        pos->seq = f.r.meta.token.seq;
        pos->changes = changes;
        return 0;
    } catch (const std::bad_alloc &) {
        return SDB_ERR_NO_MEMORY;
    }
}

uint32_t sdb_replica_apply(const uint8_t *frame, size_t len, sdb_replica_pos_t *pos) {
    if (pos != nullptr) memset(pos, 0, sizeof *pos);
    if (frame == nullptr || pos == nullptr) return SDB_ERR_INVALID;
    try {
        Frame f;
        uint32_t changes = 0;
        // The whole frame is parsed before the lock is taken or a store opened, so a malformed one
        // changes nothing.
        if (!parse(frame, len, &f, false, &changes)) return SDB_ERR_BAD_AREA;
        std::lock_guard<std::mutex> lock(mutex());
        Store *s = nullptr;
        // Only a full frame may create the file; changes need a copy to build on.
        uint32_t rc = store_for(f.uri.c_str(), f.kind == SDB_REPLICA_FULL, &s);
        if (rc == SDB_ERR_NOT_EXIST) {
            position(nullptr, f.uri, f.kind, changes, pos);
            return SDB_ERR_NO_RECORD;
        }
        if (rc != 0) return rc;
        if (f.kind == SDB_REPLICA_FULL) {
            // Old contents are dropped and new ones written in one transaction, so a failure
            // leaves the previous copy in place.
            rc = s->replica_replace(f.r);
        } else if (f.r.log.empty()) {
            // Nothing new: in order only when the copy is there already.
            Meta m;
            rc = s->meta(&m);
            if (rc == 0 && !(m.state == f.r.meta.state && m.token.instance == f.r.meta.token.instance &&
                             m.token.seq == f.r.meta.token.seq))
                rc = SDB_ERR_NO_RECORD;
        } else {
            // Entries must start right after the copy's own sequence: a copy at 5 takes 6 and 7,
            // but a copy at 6 or 7 refuses them, and the aborted transaction leaves it unchanged.
            rc = s->replica_append(f.r.meta, f.r.log);
        }
        // Filled in after a refusal too, so the caller learns the sequence the copy is really at.
        position(s, f.uri, f.kind, changes, pos);
        return rc;
    } catch (const std::bad_alloc &) {
        return SDB_ERR_NO_MEMORY;
    }
}

// Pairs with the malloc in hand_out; a null frame is fine.
void sdb_replica_free(uint8_t *frame) { free(frame); }

}  // extern "C"
