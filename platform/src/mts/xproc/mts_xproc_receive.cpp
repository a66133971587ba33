// SPDX-License-Identifier: Apache-2.0
// The cross-process transport's receiving side: the slots senders write
// into, the checks every frame passes before it is taken, waiting for
// deliveries, and the messages held (mts_xproc_client.h).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "core/root.h"
#include "mts/xproc/mts_xproc_client.h"

namespace pf::mts::xproc {

uint32_t XProc::pending(uint32_t queue) noexcept {
    std::lock_guard lock(mu_);
    settle();
    Own *q = own(queue);
    if (q == nullptr) q = orphan(queue);
    if (q != nullptr) {
        drain(*q);
        return static_cast<uint32_t>(q->waiting.size());
    }
    return foreign_pending(queue);
}

int XProc::receive(uint32_t queue, const Selector &sel, const Clock::time_point *deadline,
            mts_msg_t *handle) noexcept {
    std::unique_lock lock(mu_);
    settle();
    int short_of = 0;
    // Rings of the bell that brought nothing: a peer ringing it in a loop
    // would otherwise cost the waiting receiver a whole CPU.
    uint32_t empty_rings = 0;
    bool rung = false;
    for (;;) {
        Own *q = own(queue);
        if (q == nullptr && (q = orphan(queue)) == nullptr) return EBADF;
        const bool orphaned = q->orphan_until != Clock::time_point{};
        // Read before looking: whatever is delivered after it moves it.
        QueueHead *h = q->head;
        Bell *bell = q->bell;
        const uint32_t seen = bell->events.load(std::memory_order_seq_cst);
        const size_t before = q->waiting.size();
        drain(*q);
        empty_rings = rung && q->waiting.size() == before ? empty_rings + 1 : 0;
        if (take(*q, sel, handle)) return 0;
        // A sender's slot could not be mapped for want of descriptors: the
        // queue and its link stay, each wake-up slice tries again, and a
        // receive that gets nothing says so instead of timing out.
        if (q->short_of != 0) short_of = std::exchange(q->short_of, 0);
        if (orphaned && Clock::now() >= q->orphan_until) {
            drop_own(orphans_, orphans_.find(queue));
            return EBADF;
        }
        if (deadline == nullptr) return EAGAIN;
        if (Clock::now() >= *deadline) return short_of != 0 ? short_of : ETIMEDOUT;
        // A close meanwhile must not unmap the words we wait on.
        const MappingPtr keep = q->map, keep_bell = q->bell_map;
        // A spin on the only CPU we may use keeps the sender off it.
        const bool alone = own_cpus(Clock::now()) <= 1;
        const std::chrono::nanoseconds spin = alone ? std::chrono::nanoseconds{0} : kSpin;
        lock.unlock();
        // In slices: a peer may have eaten the wakeup, or the broker died.
        Clock::time_point until = std::min(*deadline, Clock::now() + std::chrono::milliseconds(kWakeSliceMs));
        if (orphaned) until = std::min(until, q->orphan_until);
        if (empty_rings >= kEmptyRingsBeforePause) {
            // Rung in a loop for nothing: look again after a pause, deaf to the
            // bell, that doubles up to kEmptyRingPause (what comes meanwhile
            // waits at most that long).
            const uint32_t steps = std::min<uint32_t>(empty_rings - kEmptyRingsBeforePause, 4);
            const auto pause = std::min<Clock::duration>(kEmptyRingPause / (1u << (4 - steps)), until - Clock::now());
            if (pause > Clock::duration::zero()) std::this_thread::sleep_for(pause);
            rung = true;
        } else {
            wait_for_event(h, bell, seen, until, spin, alone);
            rung = bell->events.load(std::memory_order_relaxed) != seen;
        }
        lock.lock();
        settle();
    }
}

int XProc::drop(const mts_msg_t *handle) noexcept {
    std::lock_guard lock(mu_);
    MessageStore::Slot *s = store_.held(handle);
    if (s == nullptr) return ENOENT;
    Own *q = own(s->owner);
    if (q == nullptr) q = orphan(s->owner);
    store_.release(store_.index_of(s));
    if (q != nullptr) {
        --q->held;
        publish_inside(*q);
    }
    return 0;
}

bool XProc::info(const mts_msg_t *handle, MessageInfo *out) noexcept {
    std::lock_guard lock(mu_);
    MessageStore::Slot *s = store_.held(handle);
    if (s == nullptr) return false;
    s->msg.describe(out);
    return true;
}

int XProc::inject(const MessageInfo &info, mts_msg_t *handle) noexcept {
    std::lock_guard lock(mu_);
    try {
        const uint32_t index = store_.add(Message::made(info, next_token()), MessageStore::State::held, 0);
        store_.hand_out(index, 0, handle);
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

void XProc::wait_for_event(QueueHead *h, Bell *bell, uint32_t seen, Clock::time_point deadline,
                           std::chrono::nanoseconds spin, bool yield) noexcept {
    // A sender that keeps up is met spinning; a quiet queue sleeps on the futex.
    if (spin > std::chrono::nanoseconds{0}) {
        const Clock::time_point spin_end = std::min(deadline, Clock::now() + spin);
        do {
            for (int i = 0; i < 64; ++i) {
                if (bell->events.load(std::memory_order_acquire) != seen) return;
                cpu_relax();
            }
        } while (Clock::now() < spin_end);
    }
    // Counted before the last look: a sender that moves the bell after it sees us and wakes us.
    h->waiters.fetch_add(1, std::memory_order_seq_cst);
    const bool sleep = bell->events.load(std::memory_order_seq_cst) == seen;
    if (sleep) futex_wait_until(&bell->events, seen, deadline);
    h->waiters.fetch_sub(1, std::memory_order_seq_cst);
    // Woken on a CPU we share with the sender: it goes on first, so the next look finds many frames.
    if (sleep && yield && bell->events.load(std::memory_order_relaxed) != seen) sched_yield();
}

unsigned XProc::own_cpus(Clock::time_point now) noexcept {
    if (cpus_ == 0 || now - cpus_checked_ >= kCpusRecheck) {
        cpu_set_t set;
        CPU_ZERO(&set);
        // More CPUs than a cpu_set_t holds fail: that is many.
        cpus_ = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 2u;
        cpus_checked_ = now;
    }
    return cpus_;
}

Own *XProc::own(uint32_t handle) noexcept {
    auto it = own_.find(handle);
    return it != own_.end() ? it->second.get() : nullptr;
}

bool XProc::take(Own &q, const Selector &sel, mts_msg_t *handle) noexcept {
    auto it = std::find_if(q.waiting.begin(), q.waiting.end(),
                           [&](uint32_t index) { return passes(store_.slot(index).msg, sel); });
    if (it == q.waiting.end()) return false;
    const uint32_t index = *it;
    if (it == q.waiting.begin())
        q.waiting.pop_front();
    else
        q.waiting.erase(it);
    ++q.held;
    store_.hand_out(index, q.handle, handle);
    publish_inside(q);
    return true;
}

void XProc::drain(Own &q) noexcept {
    const bool live = q.orphan_until == Clock::time_point{};
    if (live && (!q.slots_known || dir_.queues[q.record].slots_gen.load(std::memory_order_acquire) != q.slots_gen))
        rescan(q);
    bool retired = false;
    for (const uint32_t s : q.active) {
        drain_slot(q, s);
        // A dead broker's queue gives nothing back: there is no broker to take it.
        if (live && q.in[s].dead && used_up(q.in[s])) retired = retire(q, s);
    }
    if (retired)
        q.active.erase(std::remove_if(q.active.begin(), q.active.end(), [&](uint32_t s) { return q.in[s].map == nullptr; }),
                       q.active.end());
    publish_inside(q);
}

bool XProc::used_up(const InSlot &in) noexcept {
    return in.broken || in.map == nullptr || in.shm->frames.load(std::memory_order_acquire) == in.consumed;
}

void XProc::rescan(Own &q) noexcept {
    uint32_t client[kSlots], state[kSlots], gen = 0;
    bool mine = false;
    if (!dir_.read([&] {
            const DirQueue &d = dir_.queues[q.record];
            gen = d.slots_gen.load(std::memory_order_relaxed);
            mine = d.handle.load(std::memory_order_relaxed) == q.handle;
            for (uint32_t s = 0; s < kSlots; ++s) {
                client[s] = d.slots[s].client.load(std::memory_order_relaxed);
                state[s] = d.slots[s].state.load(std::memory_order_relaxed);
            }
        }) ||
        !mine)
        return;
    q.slots_gen = gen;
    q.slots_known = true;
    q.active.clear();
    uint32_t nslots = q.head->nslots.load(std::memory_order_relaxed);
    for (uint32_t s = 0; s < kSlots; ++s) {
        if (q.in == nullptr) {
            // Most queues hear from their own process only: no slots' state until another sends.
            if (state[s] == kSlotFree) continue;
            q.in.reset(new (std::nothrow) InSlot[kSlots]);
            if (q.in == nullptr) {
                q.slots_known = false;
                return;
            }
        }
        InSlot &in = q.in[s];
        if (state[s] == kSlotFree || in.client != client[s]) in = InSlot{};
        if (state[s] == kSlotFree) continue;
        if (in.map == nullptr && !map_slot(q, s, client[s])) {
            q.slots_known = false;  // try again at the next look
            continue;
        }
        if (s >= nslots) q.head->nslots.store(nslots = s + 1, std::memory_order_release);
        if (state[s] == kSlotDead) {
            in.dead = true;
            drain_slot(q, s);
            if (used_up(in)) {
                if (!retire(q, s)) q.slots_known = false;
                continue;
            }
            // Frames its sender was told went through wait for room here, like a live sender's.
        }
        try {
            q.active.push_back(s);
        } catch (...) {
            q.slots_known = false;
        }
    }
}

bool XProc::map_slot(Own &q, uint32_t s, uint32_t client) noexcept {
    Reply rp;
    int fd = -1;
    const int sent = rpc(Op::slot, q.handle, s, 0, 0, &rp, &fd);
    if (sent == EMFILE || sent == ENFILE || (sent == 0 && (rp.err == EMFILE || rp.err == ENFILE))) {
        q.short_of = sent != 0 ? sent : rp.err;
        return false;
    }
    if (sent != 0 || rp.err != 0 || rp.a != client || fd < 0 || !size_is(fd, kSlotBytes)) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    MappingPtr map = map_shared(fd, 0, kSlotBytes, PROT_READ);
    ::close(fd);
    if (map == nullptr) return false;
    InSlot &in = q.in[s];
    in.client = client;
    in.shm = reinterpret_cast<const SlotShm *>(map->base);
    in.ring = map->base + kSlotHeadBytes;
    in.map = std::move(map);
    return true;
}

bool XProc::retire(Own &q, uint32_t s) noexcept {
    // Its view goes back to zero first: the slot's next sender starts from there.
    SlotView &v = q.views[s];
    v.broken.store(0, std::memory_order_relaxed);
    v.seen.store(0, std::memory_order_relaxed);
    v.consumed.store(0, std::memory_order_relaxed);
    v.head.store(0, std::memory_order_release);
    q.in[s] = InSlot{};
    Reply rp;
    rpc(Op::retire, q.handle, s, 0, 0, &rp, nullptr);
    return true;
}

void XProc::drain_slot(Own &q, uint32_t s) noexcept {
    InSlot &in = q.in[s];
    if (in.broken) return;
    SlotView &v = q.views[s];
    const uint64_t frames = in.shm->frames.load(std::memory_order_acquire);
    if (frames == in.consumed) return;
    const uint64_t tail = in.shm->tail.load(std::memory_order_relaxed);
    // Never more than the depth in this process, whatever a peer published.
    const uint64_t mine = q.waiting.size() + q.held;
    const uint64_t room = mine < q.config.depth ? q.config.depth - mine : 0;
    const bool ok = take_ring(in.ring, frames, tail, &in.head, &in.consumed, room,
                              [&](const FrameHead &f, const unsigned char *payload) {
                                  if (!source_ok(q, in, f)) return false;
                                  // A copy that cannot be made is lost, not kept; one not
                                  // for this queue is passed over alone.
                                  if (served(q, in, f)) enqueue(q, f, payload);
                                  return true;
                              });
    // Counted inside before it stops counting in the ring: senders never see less than there is.
    publish_inside(q);
    if (!ok) {
        // What is unread is dropped and the slot counts for nothing from now on.
        in.broken = true;
        v.broken.store(1, std::memory_order_release);
        return;
    }
    v.seen.store(frames, std::memory_order_relaxed);
    v.head.store(in.head, std::memory_order_release);
    v.consumed.store(in.consumed, std::memory_order_release);
}

bool XProc::served(Own &q, const InSlot &in, const FrameHead &f) noexcept {
    // A response is taken only as the answer of a queue its request
    // reached: a token is easy to guess, a true source is not.
    if ((f.tag & kTagKindMask) != static_cast<uint32_t>(Kind::notify)) return q.asked.answers(f);
    if (is_share_notice(f) && !from_vdc_manager(f)) return false;
    if (f.vdc == q.config.vdc && f.vdc == f.src_vdc) return true;
    // A dead broker's queue goes by the shares as they were last read.
    if (q.orphan_until == Clock::time_point{} && !refresh_grants()) return false;
    bool every = false;
    for (const Source &s : in.sources)
        if (s.handle == f.src) every = (s.flags & kQueueEveryVdc) != 0;
    return frame_served(q.config, f, every, grants_);
}

bool XProc::from_vdc_manager(const FrameHead &f) noexcept {
    // The configuration as the device's owner wrote it, as the broker takes it for shares.
    const int rfd = open_root(platform_root(), false);
    if (rfd < 0) return false;
    const device::Config &device = device::current(rfd, &device_);
    ::close(rfd);
    return device.vdc_manager != device::kNoSap && f.sap == device.vdc_manager;
}

bool XProc::source_ok(const Own &q, InSlot &in, const FrameHead &f) noexcept {
    for (const Source &s : in.sources)
        if (s.handle == f.src) return s.node == f.node && s.sap == f.sap && s.vdc == f.src_vdc;
    Found found;
    if (q.orphan_until != Clock::time_point{}) {
        // Its broker's directory, as it was left.
        if (old_dir_map_ == nullptr || (!lookup_in(old_dir_, f.src, &found) && !lookup_closed(old_dir_, f.src, &found)))
            return false;
    } else if (!lookup(f.src, &found) && (!connect() || !lookup_closed(dir_, f.src, &found))) {
        return false;
    }
    if (!source_matches(f, in.client, found.owner, found.node, found.sap, found.vdc)) return false;
    const Source s{f.src, f.node, f.sap, f.src_vdc, found.flags};
    try {
        if (in.sources.size() >= 64) in.sources.clear();
        in.sources.push_back(s);
    } catch (...) {
    }
    return true;
}

}  // namespace pf::mts::xproc
