// The notification in hand (msg_in_hand.h).
#include "qorm_sdb/msg_in_hand.h"

#include <atomic>
#include <cstring>

namespace {

// Moves on with every message handled, refresh made elsewhere and SDB
// opened or closed: a verdict learnt before is not reused after.
std::atomic<uint64_t> g_moves{1};

// Longer areas (many entries) are not kept: they are read again.
constexpr uint32_t kAreaKept = 4096;

}  // namespace

// What was learnt of the message in hand, one per thread.
struct qorm_msg_hand {
    bool valid = false;
    mts_msg_t handle{};
    const void *payload = nullptr;
    uint32_t size = 0;
    uint32_t ctx_len = 0;
    uint32_t count = 0;
    bool has_first = false;
    const char *first_entry = nullptr;  // the first entry's URI as the SDB library handed it
    char first_uri[SDB_AREA_MAX_URI]{};
    uint8_t area[kAreaKept]{};  // the context area's bytes: a rewritten payload is another message
    bool has_record = false;
    qorm_sdb_info_t *record = nullptr;
    uint32_t find_rc = 0;
    uint64_t record_generation = 0;
    bool accepted = false;
    uint64_t accepted_at = 0;
};

namespace {

using InHand = qorm_msg_hand;
// Constant-initialised: reached without a first-use check on every call.
constinit thread_local InHand t_hand;

bool same_handle(const mts_msg_t &a, const mts_msg_t &b) {
    return a.magic == b.magic && a.buf_id == b.buf_id && a.buf_gen == b.buf_gen && a.opcode == b.opcode &&
           a.rr_token == b.rr_token && a.queue == b.queue && a.vdc == b.vdc;
}

bool same_bytes(const InHand &h, const void *payload, uint32_t size) {
    if (payload != h.payload || size != h.size || h.ctx_len > h.size) return false;
    return h.ctx_len == 0 || memcmp(payload, h.area, h.ctx_len) == 0;
}

int describe(const InHand &h, qorm_msg_in_hand_t *out) {
    out->ctx_len = h.ctx_len;
    out->count = h.count;
    out->first_uri = h.has_first ? h.first_uri : nullptr;
    out->has_record = h.has_record && h.record_generation == qorm_internal_sharedb_generation() ? 1 : 0;
    out->record = out->has_record != 0 ? h.record : nullptr;
    out->find_rc = out->has_record != 0 ? h.find_rc : 0;
    out->accepted = h.accepted && h.accepted_at == g_moves.load(std::memory_order_acquire) ? 1 : 0;
    return 1;
}

}  // namespace

extern "C" void qorm_internal_msg_moved_on(void) { g_moves.fetch_add(1, std::memory_order_acq_rel); }

extern "C" qorm_msg_hand_t *qorm_internal_msg_parsed(const mts_msg_t *msg, const sdb_context_entry_t *entries,
                                                     uint32_t count, uint32_t ctx_len) {
    InHand &h = t_hand;
    h.valid = false;
    h.has_record = false;
    h.accepted = false;
    if (msg == nullptr) return &h;
    const void *payload = mts_payload_get(msg);
    const uint32_t size = mts_payload_size(msg);
    if (payload == nullptr || ctx_len > size || ctx_len > kAreaKept) return &h;
    h.has_first = count != 0 && entries != nullptr && entries[0].uri != nullptr;
    h.first_entry = h.has_first ? entries[0].uri : nullptr;
    if (h.has_first) {
        const size_t len = strnlen(entries[0].uri, sizeof h.first_uri);
        if (len == sizeof h.first_uri) return &h;  // longer than a URI may be: not kept
        memcpy(h.first_uri, entries[0].uri, len + 1);
    }
    memcpy(h.area, payload, ctx_len);
    h.handle = *msg;
    h.payload = payload;
    h.size = size;
    h.ctx_len = ctx_len;
    h.count = count;
    h.valid = true;
    return &h;
}

extern "C" void qorm_internal_msg_refreshed(qorm_msg_hand_t *hand, const mts_msg_t *msg, uint32_t rc) {
    if (hand == nullptr) return;
    InHand &h = *hand;
    h.accepted = false;
    if (rc != 0 || msg == nullptr || !h.valid || !same_handle(h.handle, *msg)) return;
    h.accepted = true;
    h.accepted_at = g_moves.load(std::memory_order_acquire);
}

extern "C" void qorm_internal_msg_first_found(qorm_msg_hand_t *hand, const char *uri, qorm_sdb_info_t *record,
                                              uint32_t rc) {
    if (hand == nullptr) return;
    InHand &h = *hand;
    if (!h.valid || !h.has_first || uri != h.first_entry) return;
    h.has_record = true;
    h.record = record;
    h.find_rc = rc;
    h.record_generation = qorm_internal_sharedb_generation();
}

extern "C" int qorm_internal_msg_in_hand(const mts_msg_t *msg, qorm_msg_in_hand_t *out) {
    const InHand &h = t_hand;
    if (out == nullptr || !h.valid || msg == nullptr || !same_handle(h.handle, *msg)) return 0;
    if (!same_bytes(h, mts_payload_get(msg), mts_payload_size(msg))) return 0;
    return describe(h, out);
}

extern "C" int qorm_internal_msg_in_hand_at(const mts_msg_t *msg, const void *payload, uint32_t size,
                                            qorm_msg_in_hand_t *out) {
    const InHand &h = t_hand;
    if (out == nullptr || !h.valid || msg == nullptr || !same_handle(h.handle, *msg)) return 0;
    if (!same_bytes(h, payload, size)) return 0;
    return describe(h, out);
}
