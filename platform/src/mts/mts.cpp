// SPDX-License-Identifier: Apache-2.0
// Message transport stand-in: what a message says about itself, queue
// lookups and opcode options; test-made messages and queue VDCs.
#include "platform/mts.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/callsite.h"
#include "mts/msg_store.h"
#include "mts/mts_backend.h"
#include "platform/testkit.h"
#include "core/reset.h"

namespace {

using pf::mts::Backend;
using pf::mts::MessageInfo;

// VDCs set by tests for any queue number (pf_set_q_vdc); they win over
// the VDC an open queue serves. Never destroyed, like the backend.
struct QueueVdcs {
    std::mutex mu;
    std::unordered_map<uint32_t, uint16_t> map;
};

QueueVdcs *queue_vdcs() noexcept {
    try {
        static auto *m = new QueueVdcs;
        return m;
    } catch (...) {
        return nullptr;
    }
}

uint32_t token_of(const mts_msg_t *msg) { return msg != nullptr ? msg->rr_token : 0; }

// The last held message this thread described, by its handle's slot and
// generation. A service asks about one message several times in a row
// (opcode, payload, size, sender, ...): after the first, no lock and no
// lookup until some slot is released (pf::mts::release_epoch).
struct LastDescribed {
    uint64_t epoch = 0;  // 0: nothing kept (the epoch starts at 1)
    uint32_t buf_id = 0;
    uint32_t buf_gen = 0;
    MessageInfo info;
};
// Initial-exec: a few words, reached without a TLS lookup on every accessor call.
[[gnu::tls_model("initial-exec")]] thread_local LastDescribed t_last;

// The held message a handle names, as the backend describes it (null when
// none), kept for the next accessor call; `epoch` was read before asking.
[[gnu::noinline]] const MessageInfo *describe(const mts_msg_t *msg, uint64_t epoch) {
    LastDescribed &last = t_last;
    Backend *b = pf::mts::backend();
    MessageInfo info;
    if (b == nullptr || !b->info(msg, &info)) return nullptr;
    last.epoch = epoch;
    last.buf_id = msg->buf_id;
    last.buf_gen = msg->buf_gen;
    last.info = info;
    return &last.info;
}

// The description kept per thread, so each accessor reads only the field
// it answers with; valid until this thread's next call. Null when none.
// Inlined into each accessor: the message asked about again costs a few
// compares.
[[gnu::always_inline]] inline const MessageInfo *info_of(const mts_msg_t *msg) {
    if (msg == nullptr || msg->magic != MTS_MSG_MAGIC || msg->buf_id == 0) return nullptr;
    const LastDescribed &last = t_last;
    // Read before the backend is asked: a release meanwhile leaves the copy unused.
    const uint64_t epoch = pf::mts::release_epoch();
    if (last.epoch == epoch && last.buf_id == msg->buf_id && last.buf_gen == msg->buf_gen) [[likely]]
        return &last.info;
    return describe(msg, epoch);
}

}  // namespace

const pf::mts::MessageInfo *pf::mts::held_message(const mts_msg_t *msg) noexcept { return info_of(msg); }

namespace {

int32_t fail(uint32_t queue, int err) {
    if (Backend *b = pf::mts::backend()) b->set_error(queue, err);
    errno = err;
    return -1;
}

}  // namespace

void pf::reset_mts() noexcept {
    if (Backend *b = pf::mts::backend()) b->reset();
    if (QueueVdcs *v = queue_vdcs()) {
        std::lock_guard lock(v->mu);
        v->map.clear();
    }
}

extern "C" {

uint32_t mts_saddr_get(const mts_msg_t *msg, mts_addr_t *addr) {
    if (addr != nullptr) memset(addr, 0, sizeof *addr);
    PF_CALL_SITE site("mts_saddr_get");
    site.record("tok=%u", token_of(msg));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (msg == nullptr || addr == nullptr) return EINVAL;
    const MessageInfo *m = info_of(msg);
    if (m == nullptr) return ENOENT;
    addr->node = m->src_node;
    addr->sap = m->src_sap;
    return 0;
}

uint16_t mts_get_q_vdc(uint32_t queue) {
    PF_CALL_SITE site("mts_get_q_vdc");
    site.record("q=%u", queue);
    if (auto a = site.enter()) return static_cast<uint16_t>(*a);
    if (QueueVdcs *v = queue_vdcs()) {
        std::lock_guard lock(v->mu);
        auto it = v->map.find(queue);
        if (it != v->map.end()) return it->second;
    }
    pf::mts::QueueConfig config;
    Backend *b = pf::mts::backend();
    return b != nullptr && b->config(queue, &config) ? config.vdc : 0;
}

uint32_t mts_opc_get(const mts_msg_t *msg) {
    PF_CALL_SITE site("mts_opc_get");
    site.record("tok=%u", token_of(msg));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    const MessageInfo *m = info_of(msg);
    return m != nullptr ? m->opcode : 0;
}

void *mts_payload_get(const mts_msg_t *msg) {
    PF_CALL_SITE site("mts_payload_get");
    site.record("tok=%u", token_of(msg));
    if (auto a = site.enter()) return reinterpret_cast<void *>(static_cast<uintptr_t>(*a));
    const MessageInfo *m = info_of(msg);
    return m != nullptr ? m->payload : nullptr;
}

uint32_t mts_payload_size(const mts_msg_t *msg) {
    PF_CALL_SITE site("mts_payload_size");
    site.record("tok=%u", token_of(msg));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    const MessageInfo *m = info_of(msg);
    return m != nullptr ? m->size : 0;
}

uint32_t mts_is_reject(const mts_msg_t *msg) {
    PF_CALL_SITE site("mts_is_reject");
    site.record("tok=%u", token_of(msg));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    const MessageInfo *m = info_of(msg);
    return m != nullptr && m->reject ? 1 : 0;
}

uint32_t mts_sync_event_get(const mts_msg_t *msg) {
    PF_CALL_SITE site("mts_sync_event_get");
    site.record("tok=%u", token_of(msg));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    const MessageInfo *m = info_of(msg);
    return m != nullptr && m->kind == pf::mts::Kind::response ? 1 : 0;
}

uint32_t mts_rr_token_get(const mts_msg_t *msg) {
    PF_CALL_SITE site("mts_rr_token_get");
    site.record("tok=%u", token_of(msg));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (msg == nullptr || msg->magic != MTS_MSG_MAGIC) return 0;
    // A sent handle names no held message: its token is in the handle.
    if (msg->buf_id == 0) return msg->rr_token;
    const MessageInfo *m = info_of(msg);
    return m != nullptr ? m->token : 0;
}

int32_t mts_errno_get(uint32_t queue) {
    PF_CALL_SITE site("mts_errno_get");
    site.record("q=%u", queue);
    if (auto a = site.enter()) return static_cast<int32_t>(*a);
    Backend *b = pf::mts::backend();
    return b != nullptr ? b->error(queue) : ENOMEM;
}

uint32_t mts_get_vdc_q(uint32_t queue, uint8_t vdc_minus_1) {
    PF_CALL_SITE site("mts_get_vdc_q");
    site.record("q=%u, vdc_minus_1=%u", queue, vdc_minus_1);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    Backend *b = pf::mts::backend();
    pf::mts::QueueConfig config;
    if (b == nullptr || !b->config(queue, &config)) return pf::mts::kNoQueue;
    return b->find(config.sap, static_cast<uint16_t>(vdc_minus_1 + 1u));
}

int16_t mts_options_get(uint32_t queue, uint32_t opcode) {
    PF_CALL_SITE site("mts_options_get");
    site.record("q=%u, opc=%u", queue, opcode);
    if (auto a = site.enter()) return static_cast<int16_t>(*a);
    Backend *b = pf::mts::backend();
    int16_t options = -1;
    if (b == nullptr) return -1;
    if (const int err = b->options_get(queue, opcode, &options); err != 0) {
        errno = err;
        return -1;
    }
    return options;
}

int32_t mts_options_set(uint32_t queue, uint32_t opcode, int16_t options) {
    PF_CALL_SITE site("mts_options_set");
    site.record("q=%u, opc=%u, opt=%d", queue, opcode, options);
    if (auto a = site.enter()) return static_cast<int32_t>(*a);
    Backend *b = pf::mts::backend();
    if (b == nullptr) return fail(queue, ENOMEM);
    if (const int err = b->options_set(queue, opcode, options); err != 0) return fail(queue, err);
    return 0;
}

void pf_set_q_vdc(uint32_t queue, uint16_t vdc) {
    QueueVdcs *v = queue_vdcs();
    if (v == nullptr) return;
    std::lock_guard lock(v->mu);
    try {
        v->map[queue] = vdc;
    } catch (...) {
    }
}

uint32_t pf_msg_make(mts_msg_t *msg, uint32_t opcode, const void *payload, uint32_t length, uint32_t src_node,
                     uint32_t src_sap, uint8_t vdc) {
    if (msg == nullptr || (payload == nullptr && length != 0)) return EINVAL;
    Backend *b = pf::mts::backend();
    if (b == nullptr) return ENOMEM;
    MessageInfo m;
    m.opcode = opcode;
    m.payload = static_cast<unsigned char *>(const_cast<void *>(payload));
    m.size = length;
    m.src_node = src_node;
    m.src_sap = src_sap;
    m.vdc = vdc;
    return static_cast<uint32_t>(b->inject(m, msg));
}

void pf_msg_free(mts_msg_t *msg) {
    Backend *b = pf::mts::backend();
    if (msg != nullptr && b != nullptr) b->drop(msg);
}

}  // extern "C"
