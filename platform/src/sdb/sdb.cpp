// SPDX-License-Identifier: Apache-2.0
// The SDB library stand-in: the calls subscribers and responders make (sdb.h).
#include "platform/sdb.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/callsite.h"
#include "mts/mts_backend.h"
#include "platform/fu.h"
#include "platform/sdb_peers.h"
#include "sdb/sdb_proc.h"
#include "sdb/sdb_store.h"

using pf::shown;
using namespace pf::sdb;

namespace {

// The entry list handed out by the get-context calls, per thread.
struct ContextList {
    std::vector<uint8_t> area; // a copy of the area: URIs and tokens point into it
    std::vector<sdb_context_entry_t> entries;
    std::vector<sdb_token_t> tokens;
    std::vector<uint32_t> uri_lens; // each entry's URI length, its NUL included
    uint32_t count = 0;             // entries of the area held; area empty: none held
    // What the process holds of each entry's SDB, as a refresh of the
    // area found it; good while Proc::forgotten is held_at - 1.
    std::vector<pf::sdb::Held *> held;
    uint64_t held_at = 0;
};
// Initial-exec: three vectors, reached without a TLS lookup on every call.
[[gnu::tls_model("initial-exec")]] thread_local ContextList t_list;

// The record handed out by sdb_read, per thread.
struct ReadResult {
    // The value last read. The store writes into this buffer, and datum below points at it.
    std::vector<uint8_t> bytes;
    sdb_datum_t datum{};
};
// Because each thread has its own record, the pointer sdb_read returns can be used after the mutex
// is released. The next sdb_read on the same thread may overwrite it.
thread_local ReadResult t_read;

// Read as the transport's accessors read it, once for payload and size.
const uint8_t *payload_of(const mts_msg_t *msg, uint32_t *size) {
    *size = 0;
    const pf::mts::MessageInfo *m = pf::mts::held_message(msg);
    if (m == nullptr || m->payload == nullptr) return nullptr;
    *size = m->size;
    return m->payload;
}

// The bound of a buffer whose length the caller does not know: the area's own.
uint32_t stated_bound(const void *buf) {
    // The length field is the 32-bit value at byte 4, so the caller's buffer must have at least
    // its first 8 bytes readable before anything about it has been checked.
    const auto *p = static_cast<const uint8_t *>(buf);
    const uint32_t stated = get32(p + 4);
    // A stated length above SDB_AREA_MAX becomes a bound of 0 rather than being clipped, so
    // area_check is not led to read past the limit on the word of the buffer itself.
    return stated <= SDB_AREA_MAX ? stated : 0;
}

// Whether `p` holds, within `bound`, the very bytes of the area the list
// was read from: then it reads the same (the area's length is among them).
bool same_area(const ContextList &l, const uint8_t *p, uint32_t bound) noexcept {
    const size_t n = l.area.size();
    return n != 0 && p != nullptr && bound >= n && memcmp(p, l.area.data(), n) == 0;
}

uint32_t get_context(const uint8_t *p, uint32_t bound, sdb_context_entry_t **entries, uint32_t *count,
                     uint32_t *ctx_len) noexcept {
    ContextList &l = t_list;
    // The list read last, asked again for the same bytes (the update
    // handler, the payload accessor and the save of one message): handed
    // out as it is, without reading the area again.
    if (same_area(l, p, bound)) {
        *entries = l.entries.data();
        *count = l.count;
        *ctx_len = static_cast<uint32_t>(l.area.size());
        return 0;
    }
    uint32_t total = 0, n = 0;
    const uint32_t rc = area_check(p, bound, &total, &n);
    if (rc != 0) return rc;
    try {
        // The caller may hand back bytes of the last list: those go through
        // a copy. Any other area is copied into the list's own buffer,
        // which keeps its room from call to call.
        const auto held = reinterpret_cast<uintptr_t>(l.area.data());
        const auto at = reinterpret_cast<uintptr_t>(p);
        if (held != 0 && at < held + l.area.capacity() && held < at + total) {
            std::vector<uint8_t> copy(p, p + total);
            l.area.swap(copy);
        } else {
            l.area.assign(p, p + total);
        }
        // Room kept from call to call: every field used is written below.
        const size_t room = n != 0 ? n : 1;
        if (l.entries.size() < room) {
            l.entries.resize(room);
            l.tokens.resize(room);
            l.uri_lens.resize(room);
        }
        if (n == 0) {
            l.entries[0] = sdb_context_entry_t{};
            l.tokens[0] = sdb_token_t{};
        }
    } catch (const std::bad_alloc &) {
        l.area.clear();
        return SDB_ERR_NO_MEMORY;
    }
    l.count = n;
    l.held_at = 0;
    AreaWalk walk(l.area.data());
    for (uint32_t i = 0; i < n; ++i) {
        const AreaEntry e = walk.next();
        l.uri_lens[i] = e.uri_len;
        l.tokens[i].len = e.token_len;
        l.tokens[i].bytes = l.area.data() + e.token;
        l.entries[i].reserved = e.offset;
        l.entries[i].uri = reinterpret_cast<const char *>(l.area.data() + e.uri);
        l.entries[i].token = &l.tokens[i];
    }
    *entries = l.entries.data();
    *count = n;
    *ctx_len = total;
    return 0;
}

// Runs before the arguments are checked, so each pointer may still be null here.
void zero_outputs(sdb_context_entry_t **entries, uint32_t *count, uint32_t *ctx_len) {
    if (entries != nullptr) *entries = nullptr;
    if (count != nullptr) *count = 0;
    if (ctx_len != nullptr) *ctx_len = 0;
}

// Whether token `t` of `uri` may become this process's context.
enum class Verdict { accept, stale, rejected };

// Who sent a notification, as the transport stamped it; queue 0: made by
// this process's test kit, which no peer reaches.
struct Sender {
    uint32_t node = 0, sap = 0, queue = 0;
};

// One of the queues this process's SDB library sends its replays and markers from.
bool own_sender(const Proc *pr, uint32_t queue) {
    for (const auto &[vdc, q] : pr->senders)
        if (q == queue) return true;
    return false;
}

// The sender of a held message; false when the handle names none.
bool sender_of(const mts_msg_t *msg, Sender *out) {
    const pf::mts::MessageInfo *m = pf::mts::held_message(msg);
    if (m == nullptr) return false;
    *out = Sender{m->src_node, m->src_sap, m->src_queue};
    return true;
}

// `uri` is the area's NUL-terminated URI; `held` what the process holds of
// it, or null; `from` the notification's sender, or null for an area
// given as a buffer.
Verdict judge(const Proc *pr, Held *held, std::string_view uri, const uint8_t *bytes, uint32_t len,
              const Sender *from, Token *t) {
    if (!token_read(bytes, len, t)) return Verdict::rejected;
    Store *s = nullptr;
    Meta m;
    if (store_for(uri.data(), false, &s, held != nullptr ? &held->store : nullptr) != 0 ||
        s->meta_for(t->seq, &m) != 0 || m.state == State::none)
        return Verdict::stale;
    // A context the SDB never issued (another instance, or beyond its last
    // commit) is nobody's: taken, it would skip every real update up to it.
    if (t->instance != m.token.instance || t->seq > m.token.seq) return Verdict::stale;
    // Updates come from the SDB's publisher, or again from this process's own replay queue.
    if (from != nullptr && from->queue != 0 && (m.pub_node != 0 || m.pub_sap != 0) &&
        !(from->node == m.pub_node && from->sap == m.pub_sap) && !own_sender(pr, from->queue))
        return Verdict::stale;
    if (held != nullptr && held->has_applied && t->instance == held->applied.instance)
        return t->seq >= held->applied.seq ? Verdict::accept : Verdict::stale;
    // Nothing held of this instance: only the SDB's current, live instance is taken.
    return m.state == State::live ? Verdict::accept : Verdict::stale;
}

// An answer to a token query is opened and saved as it stands: a context
// its SDB never issued (another instance, or beyond its last commit) would
// skip every real update up to it. Tokens not of our format are left to
// the open, which refuses them.
uint32_t issued_only(const sdb_context_entry_t *entries, uint32_t count) noexcept {
    std::lock_guard<std::mutex> lock(mutex());
    for (uint32_t i = 0; i < count; ++i) {
        const sdb_token_t *tk = entries[i].token;
        Token t;
        if (tk == nullptr || !token_read(tk->bytes, tk->len, &t)) continue;
        Store *s = nullptr;
        Meta m;
        if (store_for(entries[i].uri, false, &s) != 0 || s->meta(&m) != 0 || m.state == State::none) continue;
        if (t.instance != m.token.instance || t.seq > m.token.seq) return SDB_ERR_CONTEXT_STALE;
    }
    return 0;
}

uint32_t refresh(const uint8_t *p, uint32_t bound, const Sender *from = nullptr) noexcept {
    // The area the list was read from last is read there, checked already.
    ContextList &l = t_list;
    const bool listed = same_area(l, p, bound);
    uint32_t total = 0, n = 0;
    if (listed) {
        n = l.count;
    } else if (const uint32_t rc = area_check(p, bound, &total, &n); rc != 0) {
        return rc;
    }
    std::lock_guard<std::mutex> lock(mutex());
    Proc *pr = proc();
    if (pr == nullptr) return SDB_ERR_NO_MEMORY;
    bool accepted = false, stale = n == 0;
    AreaWalk walk(p);
    try {
        // The Held of each entry, as the last refresh of this list found it.
        const bool found_before = listed && l.held_at == pr->forgotten + 1 && l.held.size() >= n;
        if (listed && !found_before) {
            l.held.assign(n, nullptr);
            l.held_at = pr->forgotten + 1;
        }
        for (uint32_t i = 0; i < n; ++i) {
            AreaEntry e{};
            if (listed) {
                e.uri_len = l.uri_lens[i];
                e.token_len = l.tokens[i].len;
            } else {
                e = walk.next();
            }
            const uint8_t *uri_at = listed ? reinterpret_cast<const uint8_t *>(l.entries[i].uri) : p + e.uri;
            const uint8_t *token_at = listed ? l.tokens[i].bytes : p + e.token;
            // Found by the area's own bytes: a URI held already costs no string.
            const std::string_view uri(reinterpret_cast<const char *>(uri_at), e.uri_len - 1);
            Held *held = found_before ? l.held[i] : nullptr;
            if (held == nullptr) held = pr->sdbs.find(uri);
            Token t;
            switch (judge(pr, held, uri, token_at, e.token_len, from, &t)) {
            case Verdict::accept: {
                if (held == nullptr) held = &pr->sdbs.emplace(uri, Held{});
                held->has_applied = true;
                held->applied = t;
                accepted = true;
                break;
            }
            case Verdict::stale:
                stale = true;
                break;
            case Verdict::rejected:
                break;
            }
            if (listed) l.held[i] = held;
        }
    } catch (const std::bad_alloc &) {
        return SDB_ERR_NO_MEMORY;
    }
    if (accepted) return 0;
    return stale ? SDB_ERR_CONTEXT_STALE : SDB_ERR_CONTEXT_REJECTED;
}

// A resync marker: the process's context of each listed SDB it has open
// moves to the marker's, unless it is already past it.
uint32_t take_marker(const uint8_t *p, uint32_t bound, const Sender &from) noexcept {
    uint32_t total = 0, n = 0;
    const uint32_t rc = area_check(p, bound, &total, &n);
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(mutex());
    Proc *pr = proc();
    if (pr == nullptr) return SDB_ERR_NO_MEMORY;
    // A marker tells of an open of this process: another's is not ours to follow.
    if (from.queue != 0 && !own_sender(pr, from.queue)) return 0;
    AreaWalk walk(p);
    for (uint32_t i = 0; i < n; ++i) {
        const AreaEntry e = walk.next();
        Held *known = pr->sdbs.find(std::string_view(reinterpret_cast<const char *>(p + e.uri), e.uri_len - 1));
        Token t;
        if (known == nullptr || !known->open || !token_read(p + e.token, e.token_len, &t)) continue;
        Held &h = *known;
        ++h.markers;
        if (!h.has_applied || h.applied.instance != t.instance || h.applied.seq < t.seq) {
            h.has_applied = true;
            h.applied = t;
        }
    }
    return 0;
}

// The one-entry area of an SDB: its URI and context (the last one when destroyed).
uint32_t own_area(const char *uri, std::vector<uint8_t> *out, bool *live) {
    // Uses the store without locking, so the caller holds the mutex, as sdb_set_context does.
    Store *s = nullptr;
    uint32_t rc = store_for(uri, false, &s);
    if (rc != 0) return rc;
    Meta m;
    if ((rc = s->meta(&m)) != 0) return rc;
    // Only an SDB with no recorded state is refused. A destroyed one still has its last token, and
    // *live tells the two apart.
    if (m.state == State::none) return SDB_ERR_NOT_EXIST;
    *live = m.state == State::live;
    uint8_t tok[SDB_TOKEN_LEN];
    token_write(m.token, tok);
    const AreaItem item{s->uri(), tok, SDB_TOKEN_LEN};
    const uint32_t size = area_size(&item, 1);
    if (size == 0) return SDB_ERR_INVALID;
    try {
        out->resize(size);
    } catch (const std::bad_alloc &) {
        return SDB_ERR_NO_MEMORY;
    }
    area_write(&item, 1, out->data());
    return 0;
}

// Length of an SDB's own area: fixed by its URI, so it cannot go stale
// between sdb_get_context_len and sdb_set_context.
uint32_t own_area_len(const char *uri) {
    // Placeholder bytes: the result is a length, and a token has the same length whatever it
    // holds.
    uint8_t tok[SDB_TOKEN_LEN] = {};
    const AreaItem item{uri, tok, SDB_TOKEN_LEN};
    return area_size(&item, 1);
}

struct ReplayCtx {
    Proc *p;
    const uint32_t *to;  /* the queue the open subscribed */
    const uint16_t *vdc; /* the SDB's own VDC, as the open read it (0: not known) */
};

// A missed update, again, to the opener only: from the stand-in's queue of
// the SDB's own VDC, so the opener files it under that VDC. A send that
// does not reach the opener fails the open: a replay is never dropped.
uint32_t replay_one(void *ctx, const LogEntry &e) {
    auto *c = static_cast<ReplayCtx *>(ctx);
    uint16_t vdc = *c->vdc != 0 ? *c->vdc : e.vdc;
    if (vdc == 0) vdc = mts_get_q_vdc(*c->to);  // an old log without it: the opener's own
    if (vdc == 0) return SDB_ERR_SEND;
    uint32_t from = sender_locked(c->p, vdc);
    for (int attempt = 0; from != 0; ++attempt) {
        mts_msg_t h{};
        h.magic = MTS_MSG_MAGIC;
        pf::mts::Notice n;
        n.queue = from;
        n.opcode = e.opcode;
        n.payload = e.payload.data();
        n.length = static_cast<uint32_t>(e.payload.size());
        n.fanout = false;
        n.also = c->to;
        n.n_also = 1;
        const int32_t reached = pf::mts::send_notify(n, &h);
        if (reached >= 1) return 0;
        // Our queue went with a dead broker: a fresh one, once.
        if (reached >= 0 || attempt != 0) break;
        from = renew_sender_locked(c->p, vdc, from);
    }
    return SDB_ERR_SEND;
}

// What an open decides from the SDB's meta, inside its store transaction.
struct OpenCtx {
    Proc *p;
    const char *uri;
    bool token_mode;
    Token want;
    uint32_t queue = 0;
    uint16_t vdc = 0; /* the SDB's own: that of its publisher's queue */
    bool resumable = false;
};

// URI, NUL, token bytes: how a token answered "try again" is remembered.
std::string tried_key(const char *uri, const Token &t) {
    uint8_t tok[SDB_TOKEN_LEN];
    token_write(t, tok);
    // A C string cannot contain a NUL, so the one added below marks clearly where the URI ends and
    // two different pairs cannot give the same key.
    std::string key(uri);
    key.push_back('\0');
    key.append(reinterpret_cast<const char *>(tok), SDB_TOKEN_LEN);
    return key;
}

uint32_t decide_open(void *ctx, const Meta &m, Store::OpenPlan *plan) {
    auto *c = static_cast<OpenCtx *>(ctx);
    if (m.state != State::live) return SDB_ERR_NOT_EXIST;
    c->queue = opener_queue(m.home_vdc);
    c->vdc = m.home_vdc;
    c->resumable = c->token_mode && c->want.instance == m.token.instance && c->want.seq >= m.floor &&
                   c->want.seq <= m.token.seq;
    if (c->token_mode && !c->resumable && c->p->tried.size() < kTriedMax) {
        try {
            if (c->p->tried.insert(tried_key(c->uri, c->want)).second) return SDB_ERR_TRY_AGAIN;
        } catch (const std::bad_alloc &) {
            return SDB_ERR_NO_MEMORY;
        }
    }
    plan->queue = c->queue;
    plan->vdc = m.home_vdc;
    plan->replay = c->resumable;
    plan->after_seq = c->resumable ? c->want.seq : 0;
    return 0;
}

}  // namespace

extern "C" {

uint32_t sdb_open(const char *uri, uint32_t mode, uint32_t uuid, const sdb_open_opt_t *opt, uint32_t flags) {
    PF_CALL_SITE site("sdb_open");
    site.record("uri=%s, mode=%u, uuid=%u, opt=%s, flags=%u", shown(uri), mode, uuid,
                opt == nullptr ? "null" : "token", flags);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (uri == nullptr || mode != SDB_OPEN_SUBSCRIBE || flags != 0) return SDB_ERR_INVALID;
    Token want;
    bool want_ok = true;
    if (opt != nullptr) {
        if (opt->type != SDB_OPEN_OPT_TOKEN || opt->token == nullptr) return SDB_ERR_INVALID;
        const sdb_token_t *tk = opt->token;
        if (tk->len != 0 && tk->bytes == nullptr) return SDB_ERR_INVALID;
        // Read once, here: the caller's record is not looked at again.
        want_ok = token_read(tk->bytes, tk->len, &want);
    }

    std::vector<Outgoing> out;
    {
        std::lock_guard<std::mutex> lock(mutex());
        Proc *p = proc();
        if (p == nullptr) return SDB_ERR_NO_MEMORY;
        Held *known = p->sdbs.find(std::string_view(uri));
        StoreMemo memo = known != nullptr ? known->store : StoreMemo{};
        Store *s = nullptr;
        uint32_t rc = store_for(uri, false, &s, &memo);
        if (rc == SDB_ERR_INVALID) return rc;
        if (known != nullptr && known->open) return SDB_ERR_ALREADY_OPEN;
        if (!want_ok) return SDB_ERR_CONTEXT_REJECTED;
        if (rc != 0) return rc;

        // The meta is read, the opener subscribed and its missed updates
        // replayed in one store transaction.
        OpenCtx oc{p, uri, opt != nullptr, want};
        ReplayCtx ctx{p, &oc.queue, &oc.vdc};
        Meta m;
        uint32_t replayed = 0;
        rc = s->open(decide_open, &oc, replay_one, &ctx, &m, &replayed);
        if (rc != 0) return rc;

        Held h;
        h.open = true;
        h.uuid = uuid;
        h.token_mode = opt != nullptr;
        h.has_applied = true;
        h.applied = m.token;
        // The opener's queue gets the SDB's updates from now on; a resumed
        // open also got, once each, those it missed since its token.
        h.queue = oc.queue;
        h.redelivered = replayed;
        h.store = memo;
        try {
            if (opt != nullptr) {
                if (oc.resumable) {
                    h.applied = want;
                } else {
                    h.resynced = true;
                    uint8_t tok[SDB_TOKEN_LEN];
                    token_write(m.token, tok);
                    const AreaItem item{s->uri(), tok, SDB_TOKEN_LEN};
                    Outgoing marker{m.home_vdc, SDB_OPC_RESYNC, std::vector<uint8_t>(area_size(&item, 1))};
                    area_write(&item, 1, marker.payload.data());
                    out.push_back(std::move(marker));
                }
            }
            if (known != nullptr)
                *known = h;
            else
                p->sdbs.emplace(uri, h);
        } catch (const std::bad_alloc &) {
            return SDB_ERR_NO_MEMORY;
        }
    }
    // Sent once the open is on record, so that their refresh finds it.
    send_all(out);
    return 0;
}

uint32_t sdb_close(const char *uri) {
    PF_CALL_SITE site("sdb_close");
    site.record("uri=%s", shown(uri));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (uri == nullptr) return SDB_ERR_INVALID;
    std::lock_guard<std::mutex> lock(mutex());
    Proc *p = proc();
    if (p == nullptr) return SDB_ERR_NO_MEMORY;
    Held *known = p->sdbs.find(std::string_view(uri));
    if (known == nullptr || !known->open) return SDB_ERR_NOT_OPEN;
    if (known->queue != 0) {
        Store *s = nullptr;
        if (store_for(uri, false, &s, &known->store) == 0) s->unsubscribe(known->queue);
    }
    // Nothing of the open is kept but where its file is.
    Held closed;
    closed.store = known->store;
    *known = closed;
    return 0;
}

const sdb_datum_t *sdb_read(const char *uri, const sdb_datum_t *key, uint32_t *result) {
    if (result != nullptr) *result = 0;
    PF_CALL_SITE site("sdb_read");
    site.record("uri=%s, klen=%u", shown(uri), key != nullptr ? key->len : 0u);
    if (auto a = site.enter()) {
        if (result != nullptr) *result = static_cast<uint32_t>(*a);
        return nullptr;
    }
    if (result == nullptr) return nullptr;
    if (uri == nullptr || key == nullptr || key->len == 0 || key->len > kMaxKey || key->data == nullptr) {
        *result = SDB_ERR_INVALID;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex());
    Proc *p = proc();
    if (p == nullptr) {
        *result = SDB_ERR_NO_MEMORY;
        return nullptr;
    }
    Held *known = p->sdbs.find(std::string_view(uri));
    if (known == nullptr || !known->open) {
        *result = SDB_ERR_NOT_OPEN;
        return nullptr;
    }
    Store *s = nullptr;
    uint32_t rc = store_for(uri, false, &s, &known->store);
    if (rc == 0) rc = s->get(key->data, key->len, &t_read.bytes);
    if (rc != 0) {
        *result = rc;
        return nullptr;
    }
    // Never a null pointer, also for an empty value.
    t_read.datum.data = t_read.bytes.empty() ? static_cast<const void *>(&t_read.datum) : t_read.bytes.data();
    t_read.datum.len = static_cast<uint32_t>(t_read.bytes.size());
    return &t_read.datum;
}

uint32_t sdb_dispatch(const mts_msg_t *msg) {
    PF_CALL_SITE site("sdb_dispatch");
    site.record("msg=%p", static_cast<const void *>(msg));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (msg == nullptr) return SDB_ERR_INVALID;
    const uint32_t opc = mts_opc_get(msg);
    if (opc < SDB_OPC_FIRST || opc > SDB_OPC_LAST) return SDB_DISPATCH_NOT_SDB;
    if (opc == SDB_OPC_PEER_WAKE) return 0;
    if (opc != SDB_OPC_RESYNC) return SDB_ERR_INVALID;
    uint32_t size = 0;
    const uint8_t *p = payload_of(msg, &size);
    Sender from;
    if (!sender_of(msg, &from)) return SDB_ERR_INVALID;
    return take_marker(p, size, from);
}

uint32_t sdb_get_context(const mts_msg_t *msg, sdb_context_entry_t **entries, uint32_t *count, uint32_t *ctx_len) {
    zero_outputs(entries, count, ctx_len);
    PF_CALL_SITE site("sdb_get_context");
    site.record("msg=%p", static_cast<const void *>(msg));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (msg == nullptr || entries == nullptr || count == nullptr || ctx_len == nullptr) return SDB_ERR_INVALID;
    // The held message looked up once, for its payload and its kind.
    const pf::mts::MessageInfo *m = pf::mts::held_message(msg);
    const uint8_t *p = m != nullptr ? m->payload : nullptr;
    const uint32_t size = p != nullptr ? m->size : 0;
    uint32_t rc = get_context(p, size, entries, count, ctx_len);
    if (rc == 0 && m != nullptr && m->kind == pf::mts::Kind::response) rc = issued_only(*entries, *count);
    if (rc != 0) zero_outputs(entries, count, ctx_len);
    return rc;
}

uint32_t sdb_get_context_buf(const void *buf, sdb_context_entry_t **entries, uint32_t *count, uint32_t *ctx_len) {
    zero_outputs(entries, count, ctx_len);
    PF_CALL_SITE site("sdb_get_context_buf");
    site.record("buf=%p", buf);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (buf == nullptr || entries == nullptr || count == nullptr || ctx_len == nullptr) return SDB_ERR_INVALID;
    // No length comes with the buffer, so the bound is the one the area states about itself. Where
    // the caller knows the length, sdb_get_context_buf_n bounds the check by that instead.
    const uint32_t rc = get_context(static_cast<const uint8_t *>(buf), stated_bound(buf), entries, count, ctx_len);
    if (rc != 0) zero_outputs(entries, count, ctx_len);
    return rc;
}

uint32_t sdb_get_context_buf_n(const void *buf, uint32_t buf_len, sdb_context_entry_t **entries, uint32_t *count,
                               uint32_t *ctx_len) {
    zero_outputs(entries, count, ctx_len);
    PF_CALL_SITE site("sdb_get_context_buf_n");
    site.record("buf=%p, len=%u", buf, buf_len);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    // A null buffer is let through only with length 0. It is then up to area_check to judge the
    // empty area.
    if (entries == nullptr || count == nullptr || ctx_len == nullptr || (buf == nullptr && buf_len != 0))
        return SDB_ERR_INVALID;
    const uint32_t rc = get_context(static_cast<const uint8_t *>(buf), buf_len, entries, count, ctx_len);
    if (rc != 0) zero_outputs(entries, count, ctx_len);
    return rc;
}

uint32_t sdb_refresh_context(const mts_msg_t *msg) {
    PF_CALL_SITE site("sdb_refresh_context");
    site.record("msg=%p", static_cast<const void *>(msg));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (msg == nullptr) return SDB_ERR_INVALID;
    uint32_t size = 0;
    const uint8_t *p = payload_of(msg, &size);
    Sender from;
    if (!sender_of(msg, &from)) return p == nullptr ? SDB_ERR_BAD_AREA : SDB_ERR_INVALID;
    return refresh(p, size, &from);
}

uint32_t sdb_refresh_context_buf(const void *buf) {
    PF_CALL_SITE site("sdb_refresh_context_buf");
    site.record("buf=%p", buf);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (buf == nullptr) return SDB_ERR_INVALID;
    return refresh(static_cast<const uint8_t *>(buf), stated_bound(buf));
}

uint32_t sdb_refresh_context_buf_n(const void *buf, uint32_t buf_len) {
    PF_CALL_SITE site("sdb_refresh_context_buf_n");
    site.record("buf=%p, len=%u", buf, buf_len);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (buf == nullptr && buf_len != 0) return SDB_ERR_INVALID;
    return refresh(static_cast<const uint8_t *>(buf), buf_len);
}

uint32_t sdb_get_context_len(const char *uri, uint32_t *len) {
    if (len != nullptr) *len = 0;
    PF_CALL_SITE site("sdb_get_context_len");
    site.record("uri=%s", shown(uri));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (uri == nullptr || len == nullptr) return SDB_ERR_INVALID;
    std::lock_guard<std::mutex> lock(mutex());
    Store *s = nullptr;
    uint32_t rc = store_for(uri, false, &s);
    Meta m;
    if (rc == 0) rc = s->meta(&m);
    if (rc != 0) return rc;
    // Only a live SDB has a length here. For a destroyed one, the call below gives it.
    if (m.state != State::live) return SDB_ERR_NOT_EXIST;
    *len = own_area_len(uri);
    return 0;
}

// The result is the length itself, so 0 stands for a null URI, a store that cannot be read and an
// SDB with no recorded state alike. A live SDB gets its length too.
uint32_t sdb_get_context_len_for_destroyed_sdb(const char *uri) {
    PF_CALL_SITE site("sdb_get_context_len_for_destroyed_sdb");
    site.record("uri=%s", shown(uri));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (uri == nullptr) return 0;
    std::lock_guard<std::mutex> lock(mutex());
    Store *s = nullptr;
    Meta m;
    if (store_for(uri, false, &s) != 0 || s->meta(&m) != 0 || m.state == State::none) return 0;
    return own_area_len(uri);
}

// Writes the SDB's one-entry area into buf, which must have room for the length the two calls
// above report, as no size is passed in. On an error buf is left untouched.
uint32_t sdb_set_context(const char *uri, void *buf) {
    PF_CALL_SITE site("sdb_set_context");
    site.record("uri=%s, buf=%p", shown(uri), buf);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (uri == nullptr || buf == nullptr) return SDB_ERR_INVALID;
    std::vector<uint8_t> area;
    bool live = false;
    {
        std::lock_guard<std::mutex> lock(mutex());
        const uint32_t rc = own_area(uri, &area, &live);
        if (rc != 0) return rc;
    }
    // Copies from a local vector, so the mutex need not be held while the caller's memory is
    // written.
    memcpy(buf, area.data(), area.size());
    return 0;
}

}  // extern "C"
