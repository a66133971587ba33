// SPDX-License-Identifier: Apache-2.0
// The SDB stand-in's per-process state and the queues it sends from.
#include "sdb/sdb_proc.h"

#include "mts/mts_backend.h"
#include "platform/fu.h"
#include "platform/mts_service.h"
#include "sdb/sdb_store.h"

namespace pf::sdb {

std::mutex &mutex() noexcept {
    // Never destroyed: peers' threads and other libraries' destructors may still call in.
    static std::mutex *m = new std::mutex;
    return *m;
}

Proc *proc() noexcept {
    try {
        static Proc *p = new Proc;
        return p;
    } catch (...) {
        return nullptr;
    }
}

namespace {

// The queue for `vdc`, opening one when there is none or `stale` is it.
uint32_t sender(uint16_t vdc, uint32_t stale) noexcept {
    std::lock_guard<std::mutex> lock(mutex());
    Proc *p = proc();
    if (p == nullptr) return 0;
    return renew_sender_locked(p, vdc, stale);
}

}  // namespace

uint32_t renew_sender_locked(Proc *p, uint16_t vdc, uint32_t stale) noexcept {
    auto it = p->senders.find(vdc);
    if (it != p->senders.end() && it->second == stale) {
        // Closed, not just forgotten: the transport keeps what it knows of a queue until then.
        if (stale != 0) mts_queue_close(stale);
        p->senders.erase(it);
    }
    return sender_locked(p, vdc);
}

uint32_t sender_locked(Proc *p, uint16_t vdc) noexcept {
    auto it = p->senders.find(vdc);
    if (it != p->senders.end()) return it->second;
    const uint32_t q = mts_queue_open(kStandinSap, vdc, 0);
    if (q == 0) return 0;
    try {
        p->senders[vdc] = q;
    } catch (...) {
        mts_queue_close(q);
        return 0;
    }
    return q;
}

uint32_t opener_queue(uint16_t vdc) noexcept {
    pf::mts::Backend *b = pf::mts::backend();
    if (b == nullptr) return 0;
    const uint32_t q = b->local_for(vdc, fu_global.sap, kStandinSap);
    return q == pf::mts::kNoQueue ? 0 : q;
}

uint32_t send_all(const std::vector<Outgoing> &out) noexcept {
    uint32_t sent = 0;
    for (const Outgoing &o : out) {
        const uint16_t vdc = o.vdc != 0 ? o.vdc : 1;
        uint32_t q = sender(vdc, 0);
        for (int attempt = 0; q != 0 && attempt < 2; ++attempt) {
            mts_msg_t h{};
            h.magic = MTS_MSG_MAGIC;
            const int32_t n = fu_mts_send_notify(q, o.opcode, o.payload.data(), static_cast<uint32_t>(o.payload.size()), &h);
            if (n >= 0) {
                ++sent;
                break;
            }
            // The transport was reset under us: a fresh queue, once.
            q = sender(vdc, q);
        }
    }
    return sent;
}

void reset_proc() noexcept {
    std::map<uint16_t, uint32_t> senders;
    {
        std::lock_guard<std::mutex> lock(mutex());
        forget_stores();
        if (Proc *p = proc()) {
            senders.swap(p->senders);
            p->sdbs.clear();
            ++p->forgotten;
            p->tried.clear();
            p->log_limit = kDefaultLogLimit;
        }
    }
    for (const auto &[vdc, q] : senders) mts_queue_close(q);
}

}  // namespace pf::sdb
