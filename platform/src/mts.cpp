// Message transport stand-in, first form: messages made by tests, source
// addresses and queue VDCs.
#include "platform/mts.h"

#include <cstring>
#include <unordered_map>

#include "callsite.h"
#include "msg_store.h"
#include "platform/testkit.h"
#include "reset.h"

namespace {

// Keeps two process-wide tables for tests, one of made messages and one of queue VDCs, and answers
// transport queries from them. pf_msg_make files a message and fills the handle that mts_saddr_get
// later looks up, while pf_set_q_vdc writes the entry that mts_get_q_vdc reads. reset_mts empties
// both. Either table pointer can be null, so it is tested before use.
constexpr uint32_t kErrInvalid = 22;   // EINVAL: null argument
constexpr uint32_t kErrNoMessage = 2;  // ENOENT: unknown or stale handle
constexpr uint32_t kErrNoMemory = 12;  // ENOMEM

// Never destroyed, like the message store.
std::unordered_map<uint32_t, uint16_t> *queue_vdcs() noexcept {
    try {
        // A throw from new leaves the static uninitialized, so the next call tries the allocation
        // again.
        static auto *m = new std::unordered_map<uint32_t, uint16_t>;
        return m;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void pf::reset_mts() noexcept {
    if (pf::MessageStore *store = pf::message_store()) store->clear();
    if (auto *m = queue_vdcs()) m->clear();
}

extern "C" {

uint32_t mts_saddr_get(const mts_msg_t *msg, mts_addr_t *addr) {
    // Cleared before the call site is entered, so a scripted answer or a failed lookup leaves node
    // 0 and SAP 0 instead of the caller's old bytes.
    if (addr != nullptr) memset(addr, 0, sizeof *addr);
    static constinit pf::CallSite site("mts_saddr_get");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (msg == nullptr || addr == nullptr) return kErrInvalid;
    pf::MessageStore *store = pf::message_store();
    const pf::Message *m = store != nullptr ? store->find(msg) : nullptr;
    if (m == nullptr) return kErrNoMessage;
    addr->node = m->src_node;
    addr->sap = m->src_sap;
    return 0;
}

uint16_t mts_get_q_vdc(uint32_t queue) {
    static constinit pf::CallSite site("mts_get_q_vdc");
    if (auto a = site.enter()) return static_cast<uint16_t>(*a);
    auto *m = queue_vdcs();
    if (m == nullptr) return 0;
    auto it = m->find(queue);
    // A queue with no entry and a queue set to VDC 0 give the same answer.
    return it != m->end() ? it->second : 0;
}

void pf_set_q_vdc(uint32_t queue, uint16_t vdc) {
    auto *m = queue_vdcs();
    if (m == nullptr) return;
    try {
        (*m)[queue] = vdc;
    } catch (...) {
    }
}

uint32_t pf_msg_make(mts_msg_t *msg, uint32_t opcode, const void *payload, uint32_t length, uint32_t src_node,
                     uint32_t src_sap, uint8_t vdc) {
    if (msg == nullptr || (payload == nullptr && length != 0)) return kErrInvalid;
    pf::MessageStore *store = pf::message_store();
    if (store == nullptr) return kErrNoMemory;
    try {
        pf::Message m;
        m.opcode = opcode;
        const auto *bytes = static_cast<const unsigned char *>(payload);
        // The bytes are copied, so the caller may reuse its buffer afterwards; with length 0 the
        // pointer is not read.
        if (length != 0) m.payload.assign(bytes, bytes + length);
        m.src_node = src_node;
        m.src_sap = src_sap;
        m.vdc = vdc;
        store->make(std::move(m), msg);
        return 0;
    } catch (...) {
        return kErrNoMemory;
    }
}

void pf_msg_free(mts_msg_t *msg) {
    if (pf::MessageStore *store = pf::message_store()) store->release(msg);
}

}  // extern "C"
