// SPDX-License-Identifier: Apache-2.0
// The publisher's side of the SDB stand-in and its test hooks (sdb_publisher.h).
#include "platform/sdb_publisher.h"

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "core/callsite.h"
#include "link/repl_hook.h"
#include "mts/mts_backend.h"
#include "platform/fu.h"
#include "sdb/sdb_proc.h"
#include "sdb/sdb_store.h"

using pf::shown;
using namespace pf::sdb;

namespace {

// Upper bound that sdb_stub_set_log_limit accepts: 1u << 20 is 1,048,576 entries, and one more is
// refused.
constexpr uint32_t kMaxLogLimit = 1u << 20;

// The Store of a URI under the held mutex; `create` makes the file.
uint32_t store(const char *uri, bool create, Store **s) {
    // Entry points such as sdb_pub_create pass their URI on unchecked, so a null one turns into
    // SDB_ERR_INVALID here.
    if (uri == nullptr) return SDB_ERR_INVALID;
    return store_for(uri, create, s);
}

// A key must hold 1 to kMaxKey bytes. An empty key is refused, unlike an empty value, which
// sdb_pub_write accepts.
bool key_ok(const void *key, uint32_t klen) { return key != nullptr && klen != 0 && klen <= kMaxKey; }

// The area of the named SDBs as they are, into *out.
uint32_t build_area(const char *const *uris, uint32_t n, std::vector<uint8_t> *out) {
    // The caller holds mutex(), since stores are looked up and read below. A null list passes only
    // with n == 0; whether an empty area can be built is then for area_size to decide.
    if (n > SDB_AREA_MAX_ENTRIES || (n != 0 && uris == nullptr)) return SDB_ERR_INVALID;
    // Sized in full before the loop because each item keeps a pointer into it: growing it later
    // could move the bytes and leave earlier items dangling. Token i starts at i * SDB_TOKEN_LEN.
    std::vector<uint8_t> tokens(static_cast<size_t>(n) * SDB_TOKEN_LEN);
    std::vector<AreaItem> items(n);
    for (uint32_t i = 0; i < n; ++i) {
        Store *s = nullptr;
        uint32_t rc = store(uris[i], false, &s);
        Meta m;
        if (rc == 0) rc = s->meta(&m);
        if (rc != 0) return rc;
        // Only State::none is refused, so an SDB in another state that is not live still gets an
        // entry. sdb_pub_context is stricter and wants State::live.
        if (m.state == State::none) return SDB_ERR_NOT_EXIST;
        token_write(m.token, tokens.data() + static_cast<size_t>(i) * SDB_TOKEN_LEN);
        items[i] = AreaItem{s->uri(), tokens.data() + static_cast<size_t>(i) * SDB_TOKEN_LEN, SDB_TOKEN_LEN};
    }
    // Measured first so that the buffer is right before area_write fills it; a size of 0 means the
    // items make no valid area.
    const uint32_t size = area_size(items.data(), n);
    if (size == 0) return SDB_ERR_INVALID;
    out->resize(size);
    area_write(items.data(), n, out->data());
    return 0;
}

// A publish's lists and payload, kept per thread from one publish to the
// next so that a publish allocates nothing once they have grown. A publish
// made while one is under way on the thread (from a hook) uses its own.
struct PublishScratch {
    // The lists follow a publish in order: planned is what the backend names as receivers, targets
    // is what the store settles on, and reached and gone are what the send reports back.
    std::vector<uint32_t> planned, targets, reached, gone;
    std::vector<uint8_t> payload;
    bool busy = false;
};

// Holds the busy flag for the length of a scope, so the early returns of a publish clear it too.
// It marks whichever scratch was picked: a nested publish flags and clears its own spare, leaving
// the outer one's flag set.
class ScratchUse {
public:
    explicit ScratchUse(PublishScratch &s) : s_(s) { s_.busy = true; }
    ~ScratchUse() { s_.busy = false; }
    ScratchUse(const ScratchUse &) = delete;
    ScratchUse &operator=(const ScratchUse &) = delete;

private:
    PublishScratch &s_;
};

thread_local PublishScratch t_publish;

// The thread's lists, emptied, or `spare` when they are in use.
PublishScratch &scratch_for_publish(PublishScratch &spare) {
    // The choice is made before the caller sets busy through ScratchUse; in the other order the
    // thread's lists would look taken and the spare would be used every time. clear() empties a
    // vector but keeps its capacity, which is what saves the allocations.
    PublishScratch &s = t_publish.busy ? spare : t_publish;
    s.planned.clear();
    s.targets.clear();
    s.reached.clear();
    s.gone.clear();
    s.payload.clear();
    return s;
}

uint32_t copy_out(const std::vector<uint8_t> &bytes, uint8_t *buf, uint32_t cap, uint32_t *len) {
    *len = static_cast<uint32_t>(bytes.size());
    // The length is already stored when this fails, so a caller can pass a null buffer to learn
    // the size and call again. With 40 bytes to copy and cap 32, it gets 40 and SDB_ERR_TOO_BIG,
    // and nothing is written to buf.
    if (buf == nullptr || cap < bytes.size()) return SDB_ERR_TOO_BIG;
    memcpy(buf, bytes.data(), bytes.size());
    return 0;
}

// To whoever registered the opcode in the queue's VDC (unless `fanout` is
// off) and to `also` (the SDB's subscribers), once each.
int32_t send_to(uint32_t queue, uint32_t opcode, const std::vector<uint8_t> &payload,
                const std::vector<uint32_t> &also, std::vector<uint32_t> *reached, std::vector<uint32_t> *gone,
                bool fanout = true) {
    mts_msg_t h{};
    h.magic = MTS_MSG_MAGIC;
    pf::mts::Notice n;
    n.queue = queue;
    n.opcode = opcode;
    n.payload = payload.data();
    n.length = static_cast<uint32_t>(payload.size());
    n.fanout = fanout;
    // The notice only borrows the payload and the lists, so they must stay unchanged until
    // send_notify returns.
    n.also = also.data();
    n.n_also = static_cast<uint32_t>(also.size());
    n.reached = reached;
    n.gone = gone;
    return pf::mts::send_notify(n, &h);
}

uint32_t send(uint32_t queue, uint32_t opcode, const std::vector<uint8_t> &payload, int32_t *receivers,
              const std::vector<uint32_t> &subs = {}) {
    // Nobody asks here which queues were reached or gone, hence the two nulls; fanout keeps its
    // default of true.
    const int32_t n = send_to(queue, opcode, payload, subs, nullptr, nullptr);
    if (receivers != nullptr) *receivers = n;
    // Only a negative count is an error: a notification that finds no receiver returns 0. The raw
    // count goes to *receivers in both cases.
    return n < 0 ? SDB_ERR_SEND : 0;
}


}  // namespace

extern "C" {

uint32_t sdb_pub_create(const char *uri) {
    PF_CALL_SITE site("sdb_pub_create");
    site.record("uri=%s", shown(uri));
    // When enter() yields a value, that value is the call's result and the store is left
    // untouched. The other entry points that use a call site do the same.
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    std::lock_guard<std::mutex> lock(mutex());
    Store *s = nullptr;
    uint32_t rc = store(uri, true, &s);
    Token t;
    if (rc == 0) rc = s->create(&t);
    // Reported only once the store has taken the change, with the new token's instance and seq.
    // Destroy, write and delete make no token here and pass 0, 0 and false instead.
    if (rc == 0) pf::link::committed(uri, t.instance, t.seq, true);
    return rc;
}

uint32_t sdb_pub_destroy(const char *uri) {
    PF_CALL_SITE site("sdb_pub_destroy");
    site.record("uri=%s", shown(uri));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    std::lock_guard<std::mutex> lock(mutex());
    Store *s = nullptr;
    // With create off, destroying an unknown URI does not make a file for it first.
    uint32_t rc = store(uri, false, &s);
    if (rc == 0) rc = s->destroy();
    if (rc == 0) pf::link::committed(uri, 0, 0, false);
    return rc;
}

uint32_t sdb_pub_write(const char *uri, const void *key, uint32_t klen, const void *value, uint32_t vlen) {
    PF_CALL_SITE site("sdb_pub_write");
    site.record("uri=%s, klen=%u, vlen=%u", shown(uri), klen, vlen);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (!key_ok(key, klen) || (value == nullptr && vlen != 0)) return SDB_ERR_INVALID;
    std::lock_guard<std::mutex> lock(mutex());
    Store *s = nullptr;
    uint32_t rc = store(uri, false, &s);
    // A null value with vlen 0 is a valid empty value; put is then handed the address of this
    // byte, so it never sees a null pointer.
    static const uint8_t empty = 0;
    if (rc == 0) rc = s->put(key, klen, value != nullptr ? value : &empty, vlen);
    if (rc == 0) pf::link::committed(uri, 0, 0, false);
    return rc;
}

uint32_t sdb_pub_delete(const char *uri, const void *key, uint32_t klen) {
    PF_CALL_SITE site("sdb_pub_delete");
    site.record("uri=%s, klen=%u", shown(uri), klen);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (!key_ok(key, klen)) return SDB_ERR_INVALID;
    std::lock_guard<std::mutex> lock(mutex());
    Store *s = nullptr;
    uint32_t rc = store(uri, false, &s);
    if (rc == 0) rc = s->del(key, klen);
    if (rc == 0) pf::link::committed(uri, 0, 0, false);
    return rc;
}

uint32_t sdb_pub_context(const char *uri, uint8_t *token, uint32_t cap, uint32_t *len) {
    // Cleared ahead of the call site, so *len is defined even when enter() ends the call.
    if (len != nullptr) *len = 0;
    PF_CALL_SITE site("sdb_pub_context");
    site.record("uri=%s", shown(uri));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (len == nullptr) return SDB_ERR_INVALID;
    std::lock_guard<std::mutex> lock(mutex());
    Store *s = nullptr;
    uint32_t rc = store(uri, false, &s);
    Meta m;
    if (rc == 0) rc = s->meta(&m);
    if (rc != 0) return rc;
    if (m.state != State::live) return SDB_ERR_NOT_EXIST;
    *len = SDB_TOKEN_LEN;
    // *len already holds SDB_TOKEN_LEN, so a call with a null token serves to ask for the size.
    if (token == nullptr || cap < SDB_TOKEN_LEN) return SDB_ERR_TOO_BIG;
    token_write(m.token, token);
    return 0;
}

uint32_t sdb_area_build(const sdb_area_item_t *items, uint32_t n, uint8_t *buf, uint32_t cap, uint32_t *len) {
    if (len != nullptr) *len = 0;
    PF_CALL_SITE site("sdb_area_build");
    site.record("n=%u, cap=%u", n, cap);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (len == nullptr || n > SDB_AREA_MAX_ENTRIES || (n != 0 && items == nullptr)) return SDB_ERR_INVALID;
    try {
        // No mutex is taken: this works on the caller's items alone and touches no store. A failed
        // allocation becomes SDB_ERR_NO_MEMORY, so no bad_alloc crosses the C interface.
        std::vector<AreaItem> v(n);
        for (uint32_t i = 0; i < n; ++i) {
            if (items[i].uri == nullptr) return SDB_ERR_INVALID;
            // strnlen bounds the read, so at most SDB_AREA_MAX_URI bytes of a URI are looked at
            // even when no NUL comes.
            v[i] = AreaItem{std::string_view(items[i].uri, strnlen(items[i].uri, SDB_AREA_MAX_URI)), items[i].token,
                            items[i].token_len};
        }
        const uint32_t size = area_size(v.data(), n);
        if (size == 0) return SDB_ERR_INVALID;
        *len = size;
        if (buf == nullptr || cap < size) return SDB_ERR_TOO_BIG;
        area_write(v.data(), n, buf);
        return 0;
    } catch (const std::bad_alloc &) {
        return SDB_ERR_NO_MEMORY;
    }
}

uint32_t sdb_pub_area(const char *const *uris, uint32_t n, uint8_t *buf, uint32_t cap, uint32_t *len) {
    if (len != nullptr) *len = 0;
    PF_CALL_SITE site("sdb_pub_area");
    site.record("n=%u, cap=%u", n, cap);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (len == nullptr) return SDB_ERR_INVALID;
    try {
        std::vector<uint8_t> area;
        uint32_t rc;
        {
            // The lock covers only the building; the area is a local copy by the time it goes to
            // the caller's buffer.
            std::lock_guard<std::mutex> lock(mutex());
            rc = build_area(uris, n, &area);
        }
        return rc != 0 ? rc : copy_out(area, buf, cap, len);
    } catch (const std::bad_alloc &) {
        return SDB_ERR_NO_MEMORY;
    }
}

uint32_t sdb_pub_publish(uint32_t queue, uint32_t opcode, const char *uri, const void *data, uint32_t len,
                         int32_t *receivers) {
    if (receivers != nullptr) *receivers = 0;
    PF_CALL_SITE site("sdb_pub_publish");
    site.record("q=%u, opc=%u, uri=%s, len=%u", queue, opcode, shown(uri), len);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (data == nullptr && len != 0) return SDB_ERR_INVALID;
    const uint16_t vdc = mts_get_q_vdc(queue);
    // A change is logged with the VDC it is for, replayed for it later: a
    // queue the transport cannot place stores nothing.
    if (vdc == 0) return SDB_ERR_SEND;
    // Whom it goes to is fixed with the change, in one store transaction,
    // and only the stored change is sent: an open resuming meanwhile
    // replays it exactly when its queue is not among them, and a kill
    // before the send leaves it for the restarted publisher's resend.
    PublishScratch own_scratch;
    PublishScratch &w = scratch_for_publish(own_scratch);
    const ScratchUse in_use(w);
    std::vector<uint32_t> &planned = w.planned, &targets = w.targets, &reached = w.reached, &gone = w.gone;
    pf::mts::Backend *b = pf::mts::backend();
    // Asked before mutex() is taken. Without a backend, or when it fails, the list is emptied and
    // the publish still goes on to the store.
    if (b == nullptr || b->receivers(queue, opcode, &planned) != 0) planned.clear();
    // The queue's address as the transport stamps it: subscribers take updates from it alone.
    // (A queue that is not open sends nothing: the publisher stays who it was.)
    pf::mts::QueueConfig from;
    // When this is false, the node and sap in `from` mean nothing, and publish_to is told so
    // through the last field of Publisher.
    const bool known = b != nullptr && b->config(queue, &from);
    std::vector<uint8_t> &payload = w.payload;
    Store *s = nullptr;
    Token t;
    {
        std::lock_guard<std::mutex> lock(mutex());
        Proc *p = proc();
        if (p == nullptr) return SDB_ERR_NO_MEMORY;
        uint32_t rc = store(uri, false, &s);
        // One call stores the change and fills the token, the payload to send and the final
        // targets. If it fails the function returns before the send, so subscribers never see a
        // change that was not stored.
        if (rc == 0) rc = s->publish_to(opcode, vdc, Store::Publisher{from.node, from.sap, known}, data, len, p->log_limit, planned, &t, &payload, &targets);
        if (rc != 0) return rc;
    }
    // Fan-out is off because targets is already final: a queue that registered the opcode after
    // the change was stored would otherwise get it without being on the list.
    const int32_t n = send_to(queue, opcode, payload, targets, &reached, &gone, false);
    // The mutex was released for the send and is retaken only if the outcome differs from the
    // plan. With 3 targets, 3 reached and none gone there is nothing to correct; with 2 reached,
    // settle amends the record for this seq.
    if (reached.size() != targets.size() || !gone.empty()) {
        std::lock_guard<std::mutex> lock(mutex());
        s->settle(t.seq, reached, gone);
    }
    if (receivers != nullptr) *receivers = n;
    // The standby's copy: a synchronous one is there before the publish returns.
    pf::link::committed(uri, t.instance, t.seq, true);
    // SDB_ERR_SEND does not undo the change: it is stored and was passed to the link above.
    // Sending it again is a job for sdb_pub_resend, as a second publish would store another
    // change.
    return n < 0 ? SDB_ERR_SEND : 0;
}

uint32_t sdb_pub_resend(uint32_t queue, const char *uri, uint64_t after_seq, uint32_t *sent) {
    if (sent != nullptr) *sent = 0;
    PF_CALL_SITE site("sdb_pub_resend");
    site.record("q=%u, uri=%s, after=%llu", queue, shown(uri), static_cast<unsigned long long>(after_seq));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    std::vector<LogEntry> entries;
    std::vector<uint32_t> subs;
    {
        std::lock_guard<std::mutex> lock(mutex());
        Store *s = nullptr;
        uint32_t rc = store(uri, false, &s);
        Meta m;
        if (rc == 0) rc = s->meta(&m);
        if (rc == 0 && m.state != State::live) rc = SDB_ERR_NOT_EXIST;
        // The entries and subscribers are copied out under the mutex so that the sends below run
        // without it.
        if (rc == 0) rc = s->log_after(after_seq, &entries);
        if (rc == 0) rc = s->subscribers(&subs);
        if (rc != 0) return rc;
    }
    for (const LogEntry &e : entries) {
        const uint32_t rc = send(queue, e.opcode, e.payload, nullptr, subs);
        // Stops at the first failure, leaving *sent at the number that went out. If the third of
        // five entries fails, *sent is 2 and the last two are not tried.
        if (rc != 0) return rc;
        if (sent != nullptr) ++*sent;
    }
    return 0;
}

uint32_t sdb_pub_announce(uint32_t queue, uint32_t opcode, const char *uri, const void *tlv, uint32_t tlv_len,
                          int32_t *receivers) {
    if (receivers != nullptr) *receivers = 0;
    PF_CALL_SITE site("sdb_pub_announce");
    site.record("q=%u, opc=%u, uri=%s, tlv_len=%u", queue, opcode, shown(uri), tlv_len);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (tlv == nullptr && tlv_len != 0) return SDB_ERR_INVALID;
    try {
        std::vector<uint8_t> area;
        std::vector<uint32_t> subs;
        {
            std::lock_guard<std::mutex> lock(mutex());
            // Token and subscribers are read under one hold of the mutex, so no other thread's
            // publish can fall between them.
            const uint32_t rc = build_area(&uri, 1, &area);
            if (rc != 0) return rc;
            Store *s = nullptr;
            if (store(uri, false, &s) == 0) s->subscribers(&subs);
        }
        // Keeps the combined length within uint32_t. With a 100-byte area, tlv_len may be at most
        // UINT32_MAX - 100.
        if (tlv_len > UINT32_MAX - area.size()) return SDB_ERR_TOO_BIG;
        std::vector<uint8_t> payload(static_cast<const uint8_t *>(tlv), static_cast<const uint8_t *>(tlv) + tlv_len);
        // The caller's TLV bytes come first and the area follows directly after them.
        payload.insert(payload.end(), area.begin(), area.end());
        return send(queue, opcode, payload, receivers, subs);
    } catch (const std::bad_alloc &) {
        return SDB_ERR_NO_MEMORY;
    }
}

uint32_t sdb_pub_get_info(const char *uri, sdb_pub_info_t *info) {
    if (info != nullptr) memset(info, 0, sizeof *info);
    PF_CALL_SITE site("sdb_pub_get_info");
    site.record("uri=%s", shown(uri));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (info == nullptr) return SDB_ERR_INVALID;
    std::lock_guard<std::mutex> lock(mutex());
    Store *s = nullptr;
    uint32_t rc = store(uri, false, &s);
    // An SDB that does not exist is an answer, not an error: the caller gets 0 and the zeroed
    // info. Other store errors are returned.
    if (rc == SDB_ERR_NOT_EXIST) return 0;
    Meta m;
    uint64_t n = 0;
    if (rc == 0) rc = s->meta(&m);
    if (rc == 0) rc = s->log_count(&n);
    if (rc != 0) return rc;
    info->state = static_cast<uint32_t>(m.state);
    info->instance = m.token.instance;
    info->seq = m.token.seq;
    info->floor = m.floor;
    info->log_count = n;
    return 0;
}

uint32_t sdb_stub_open_info(const char *uri, sdb_stub_open_info_t *info) {
    if (info != nullptr) memset(info, 0, sizeof *info);
    if (uri == nullptr || info == nullptr) return SDB_ERR_INVALID;
    std::lock_guard<std::mutex> lock(mutex());
    Proc *p = proc();
    if (p == nullptr) return SDB_ERR_NO_MEMORY;
    Held *known = p->sdbs.find(std::string_view(uri));
    // Reads this process's own record, not the store. A URI it holds nothing for gives 0 with info
    // all zero.
    if (known == nullptr) return 0;
    const Held &h = *known;
    info->open = h.open;
    info->token_mode = h.token_mode;
    info->resynced = h.resynced;
    info->redelivered = h.redelivered;
    info->markers = h.markers;
    info->has_context = h.has_applied;
    // Without an applied context these bytes stay zero, so has_context must be checked before they
    // are used.
    if (h.has_applied) token_write(h.applied, info->context);
    return 0;
}

uint32_t sdb_stub_subscription_vdc(const char *uri, uint32_t queue, uint16_t *vdc) {
    if (vdc != nullptr) *vdc = 0;
    if (uri == nullptr || vdc == nullptr || queue == 0) return SDB_ERR_INVALID;
    std::lock_guard<std::mutex> lock(mutex());
    Store *s = nullptr;
    const uint32_t rc = store(uri, false, &s);
    return rc != 0 ? rc : s->subscription_vdc(queue, vdc);
}

uint32_t sdb_stub_subscription_block(const char *uri, char *path, uint32_t size, uint64_t *offset) {
    // Outputs are emptied before the arguments are judged, so a refused call still leaves a
    // terminated path and a zero offset wherever those pointers were given.
    if (path != nullptr && size != 0) path[0] = '\0';
    if (offset != nullptr) *offset = 0;
    if (uri == nullptr || path == nullptr || size == 0 || offset == nullptr) return SDB_ERR_INVALID;
    std::lock_guard<std::mutex> lock(mutex());
    Store *s = nullptr;
    const uint32_t rc = store(uri, false, &s);
    if (rc != 0) return rc;
    try {
        std::string where;
        s->block_place(&where, offset);
        // The terminating NUL needs room as well: a size of 10 takes a path of up to 9 characters.
        // A longer one is refused, not cut.
        if (where.size() >= size) return SDB_ERR_INVALID;
        memcpy(path, where.c_str(), where.size() + 1);
    } catch (const std::bad_alloc &) {
        return SDB_ERR_NO_MEMORY;
    }
    return 0;
}

uint32_t sdb_stub_set_log_limit(uint32_t entries) {
    if (entries == 0 || entries > kMaxLogLimit) return SDB_ERR_INVALID;
    std::lock_guard<std::mutex> lock(mutex());
    Proc *p = proc();
    if (p == nullptr) return SDB_ERR_NO_MEMORY;
    // sdb_pub_publish reads this at each call, so the new limit counts from the next publish in
    // this process; no log is trimmed here. reset_proc puts the default back.
    p->log_limit = entries;
    return 0;
}

// reset_proc locks mutex() itself, and std::mutex is not recursive, so this must not be called
// with it held.
void sdb_stub_reset(void) { reset_proc(); }

}  // extern "C"
