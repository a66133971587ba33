// SPDX-License-Identifier: Apache-2.0
// The cross-process transport's sending side: receiver lists from the
// directory, frames written into this process's slot of each receiving
// queue, deliveries to queues of this process (mts_xproc_client.h).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mts/xproc/mts_xproc_client.h"

namespace pf::mts::xproc {

// Turns a notification or response from a queue of this process into a stamped frame and delivers
// it to its receivers: through the message store for a queue here, through this process's ring for
// one elsewhere. Receiver lists come from a cache that is emptied when the directory's generation
// moves. A remote delivery attaches to the queue once, then checks ring space and occupancy,
// writes the frame and publishes it by moving a counter. The public calls take mu_ and run
// settle() before touching this shared state; the helpers take no lock themselves.
int XProc::notify(const Notice &n, mts_msg_t *sent, int32_t *receivers) noexcept {
    *receivers = -1;
    std::lock_guard lock(mu_);
    settle();
    Own *from = own(n.queue);
    // The early returns leave *receivers at -1, which sets them apart from a send that ran and
    // reached 0 queues.
    if (from == nullptr) return EBADF;
    // The shares as they stand, for the VDC check; also lets go of channels to queues closed since.
    if (!refresh_grants()) return ENOMEM;
    // A VDC of 0, or one the sending queue does not serve under grants_, falls back to the queue's
    // own VDC without an error.
    const uint16_t vdc =
        n.vdc != 0 && serves_vdc(from->config, n.vdc, grants_) ? n.vdc : from->config.vdc;
    const std::vector<Dest> *dests = nullptr;
    // dests points into fanout_, so nothing called while delivering may clear that cache. Without
    // a fan-out it stays null and must not be read.
    if (n.fanout && (dests = fanout(from->config.vdc, vdc, n.opcode)) == nullptr) return ENOMEM;
    const uint32_t token = next_token();
    const FrameHead f = stamped(*from, n.queue, n.opcode, token, Kind::notify, false, n.length, vdc);
    int err = 0;
    int32_t count = 0;
    auto give = [&](uint32_t handle, bool local) {
        const int e = local ? deliver_local(handle, f, n.payload) : deliver_remote(handle, f, n.payload);
        if (e == EHOSTUNREACH || e == EBADF) {
            // Only handles named in also are reported as gone; one that came from the fan-out
            // alone is not.
            if (n.gone != nullptr && std::find(n.also, n.also + n.n_also, handle) != n.also + n.n_also) {
                try {
                    n.gone->push_back(handle);
                } catch (...) {
                }
            }
        }
        if (e == 0) {
            ++count;
            if (!local) from->asked.remember(token, handle);
            if (n.reached != nullptr) {
                try {
                    n.reached->push_back(handle);
                } catch (...) {
                    // The message is already delivered and counted; the error says that the
                    // reached list is incomplete.
                    if (err == 0) err = ENOMEM;
                }
            }
        } else if (e == ENOBUFS) {
            // A full receiver outranks other errors, which otherwise keep the first one: EMFILE
            // then ENOBUFS gives ENOBUFS, and so does the reverse order.
            err = ENOBUFS;
        } else if (e != EHOSTUNREACH && err == 0) {  // a receiver gone meanwhile is no failure
            err = e;
        }
    };
    if (n.fanout)
        for (const Dest &d : *dests)
            if (d.handle != n.queue) give(d.handle, d.local);
    for (uint32_t i = 0; i < n.n_also; ++i) {
        const uint32_t h = n.also[i];
        // A handle listed twice is served at its first place: for {7, 9, 7} the last entry is
        // found in the range before it and skipped.
        if (h == n.queue || std::find(n.also, n.also + i, h) != n.also + i) continue;
        // What the fan-out covered is not tried again, even when that delivery failed.
        if (n.fanout && std::any_of(dests->begin(), dests->end(), [h](const Dest &d) { return d.handle == h; }))
            continue;
        give(h, own(h) != nullptr);
    }
    if (sent != nullptr) fill_sent(sent, n.opcode, token, n.queue, vdc);
    *receivers = count;
    // An error does not mean that nothing was sent: with three receivers and one of them full,
    // this is ENOBUFS with *receivers at 2.
    return err;
}

// Uses the same cached list as a fan-out on the queue's own VDC, and copies the handles out
// because the cached list can go as soon as the lock is released.
int XProc::receivers(uint32_t queue, uint32_t opcode, std::vector<uint32_t> *out) noexcept {
    std::lock_guard lock(mu_);
    settle();
    const Own *from = own(queue);
    if (from == nullptr) return EBADF;
    const std::vector<Dest> *dests = fanout(from->config.vdc, from->config.vdc, opcode);
    if (dests == nullptr) return ENOMEM;
    try {
        // Cleared only once there is a list, so earlier failures leave the caller's vector as it
        // was; a failed push_back leaves part of the new one.
        out->clear();
        for (const Dest &d : *dests)
            if (d.handle != queue) out->push_back(d.handle);
    } catch (...) {
        return ENOMEM;
    }
    return 0;
}

// Sends the answer under the request's own opcode and token. The request must still be held in
// store_ and must not itself be a response.
int XProc::respond(uint32_t queue, const mts_msg_t *request, const void *payload, uint32_t length,
            bool reject) noexcept {
    std::lock_guard lock(mu_);
    settle();
    const Own *from = own(queue);
    if (from == nullptr) return EBADF;
    const MessageStore::Slot *req = store_.held(request);
    if (req == nullptr) return ENOENT;
    if (req->msg.kind == Kind::response) return EINVAL;
    // Copied out: deliveries below may move the store's slots.
    const uint32_t opcode = req->msg.opcode, token = req->msg.token;
    uint32_t to = req->msg.src_queue;
    // A request without a source queue is answered by address instead, to a queue with the same
    // node and sap.
    if (to == 0) to = find_by_address(req->msg.src_node, req->msg.src_sap);
    if (to == 0) return EHOSTUNREACH;
    const FrameHead f = stamped(*from, queue, opcode, token, Kind::response, reject, length, from->config.vdc);
    if (own(to) != nullptr) return deliver_local(to, f, payload);
    Found found;
    // The directory is asked first because channel() would return a cached ring even to a queue
    // that has closed, and this path does not sweep the channels beforehand.
    if (!lookup(to, &found)) return EHOSTUNREACH;
    return deliver_remote(to, f, payload);
}

bool XProc::refresh_grants() noexcept {
    if (!connect()) return false;
    // Loaded before the read: if the directory moves in between, the result is filed under the
    // older generation and the next call reads again.
    const uint32_t gen = dir_.head->gen.load(std::memory_order_acquire);
    if (fanout_valid_ && gen == fanout_gen_) return true;
    Grants g;
    // Read into a local that starts empty on each pass, so a failed read leaves grants_ and the
    // cached lists untouched.
    if (!dir_.read([&] {
            g = Grants{};
            dir_.read_grants(&g);
        }))
        return false;
    grants_ = g;
    fanout_.clear();
    fanout_gen_ = gen;
    fanout_valid_ = true;
    sweep_channels();
    return true;
}

const std::vector<Dest> *XProc::fanout(uint16_t from_vdc, uint16_t vdc, uint32_t opcode) noexcept {
    if (!refresh_grants()) return nullptr;
    const bool behalf = vdc != from_vdc;
    // The top bit keeps sending from a VDC apart from sending on its behalf: for VDC 3 the keys
    // are 3 << 32 | opcode and 1 << 48 | 3 << 32 | opcode.
    const uint64_t key = uint64_t{behalf} << 48 | uint64_t{behalf ? vdc : from_vdc} << 32 | opcode;
    if (auto it = fanout_.find(key); it != fanout_.end()) return &it->second;
    try {
        std::vector<Dest> list;
        const bool ok = dir_.read([&] {
            list.clear();
            const uint32_t hw = std::min(dir_.head->hw.load(std::memory_order_relaxed), kMaxQueues);
            for (uint32_t i = 0; i < hw; ++i) {
                const DirQueue &d = dir_.queues[i];
                const uint32_t h = d.handle.load(std::memory_order_relaxed);
                if (h == 0) continue;
                QueueConfig to;
                to.vdc = static_cast<uint16_t>(d.vdc.load(std::memory_order_relaxed));
                to.every_vdc = (d.flags.load(std::memory_order_relaxed) & kQueueEveryVdc) != 0;
                if (!reaches(from_vdc, vdc, to, grants_)) continue;
                const int16_t options = dir_.option(i, opcode);
                // -1 must be tested by itself: it has all bits set, so the registered bit alone
                // would pass it.
                if (options == -1 || (options & MTS_OPT_REGISTERED) == 0) continue;
                list.push_back(Dest{h, i, d.depth.load(std::memory_order_relaxed),
                                    d.owner.load(std::memory_order_relaxed) == client_});
            }
        });
        if (!ok) return nullptr;
        std::sort(list.begin(), list.end(), [](const Dest &a, const Dest &b) { return a.handle < b.handle; });
        // Bounds the cache by dropping all of it, which also ends the life of list pointers
        // returned earlier.
        if (fanout_.size() >= 4096) fanout_.clear();
        return &fanout_.emplace(key, std::move(list)).first->second;
    } catch (...) {
        return nullptr;
    }
}

// Compares handles, not just whether the record is in use, so a record taken over by another queue
// also drops the old channel. Needs a bound dir_.
void XProc::sweep_channels() noexcept {
    for (auto it = out_.begin(); it != out_.end();)
        it = dir_.queues[it->second->record].handle.load(std::memory_order_relaxed) == it->first ? std::next(it)
                                                                                                 : out_.erase(it);
    for (auto it = peek_.begin(); it != peek_.end();)
        it = dir_.queues[it->second.first].handle.load(std::memory_order_relaxed) == it->first ? std::next(it)
                                                                                               : peek_.erase(it);
}

// Leaves length and seq at zero: they depend on the ring and are set in deliver_remote for each
// receiver.
FrameHead XProc::stamped(const Own &from, uint32_t queue, uint32_t opcode, uint32_t token, Kind kind, bool reject,
                         uint32_t size, uint16_t vdc) {
    FrameHead f{};
    f.tag = kFrameMagic | static_cast<uint32_t>(kind) | (reject ? kTagReject : 0);
    f.src = queue;
    f.opcode = opcode;
    f.token = token;
    f.node = from.config.node;
    f.sap = from.config.sap;
    f.vdc = vdc;
    f.src_vdc = from.config.vdc;
    f.size = size;
    return f;
}

void XProc::fill_message(const FrameHead &f, const unsigned char *payload, Message *out) {
    Message &m = *out;
    m.opcode = f.opcode;
    m.token = f.token;
    m.src_node = f.node;
    m.src_sap = f.sap;
    m.src_queue = f.src;
    // Frames count VDCs from 1 and messages from 0, so that 1 to 256 fits eight bits as 0 to 255.
    m.vdc = static_cast<uint8_t>(f.vdc - 1);
    m.kind = (f.tag & kTagKindMask) == static_cast<uint32_t>(Kind::response) ? Kind::response : Kind::notify;
    m.reject = (f.tag & kTagReject) != 0;
    m.payload.assign(payload, payload + f.size);
}

// Guards the unsigned subtraction and caps the result: published 10, consumed 7, depth 2 gives 2,
// while published 5, consumed 7 gives 0 instead of a huge number.
uint64_t XProc::counted(uint64_t published, uint64_t consumed, uint32_t depth) noexcept {
    return published > consumed ? std::min<uint64_t>(published - consumed, depth) : 0;
}

uint64_t XProc::occupancy(const Out &o) noexcept {
    const QueueHead &h = *o.head;
    // Our consumed count first: the owner raises `inside` before it, so
    // frames of ours it has taken are then counted inside, never missed.
    const uint64_t ours = counted(o.frames, o.views[o.slot].consumed.load(std::memory_order_acquire), o.depth);
    uint64_t sum = h.inside.load(std::memory_order_acquire);
    // The count comes from shared memory, so it is clamped before it indexes views.
    const uint32_t n = std::min(h.nslots.load(std::memory_order_acquire), kSlots);
    for (uint32_t i = 0; i < n; ++i) {
        const SlotView &v = o.views[i];
        if (i == o.slot || v.broken.load(std::memory_order_relaxed) != 0) continue;
        // Other senders count as the owner last saw them, so frames it has not looked at yet are
        // missing here.
        sum += counted(v.seen.load(std::memory_order_relaxed), v.consumed.load(std::memory_order_relaxed), o.depth);
    }
    return sum + ours;
}

// Reads each sender's live frame counter, so frames still undrained in the rings are included.
uint64_t XProc::occupancy(const Own &q) noexcept {
    uint64_t sum = q.waiting.size() + q.held;
    for (const uint32_t s : q.active) {
        const InSlot &in = q.in[s];
        if (in.broken) continue;
        sum += counted(in.shm->frames.load(std::memory_order_seq_cst), in.consumed, q.config.depth);
    }
    return sum;
}

void XProc::publish_inside(Own &q) noexcept {
    // Senders read these at every send: a store of what is there already would only move the line.
    const uint64_t waiting = q.waiting.size(), inside = waiting + q.held;
    if (q.head->waiting.load(std::memory_order_relaxed) != waiting)
        q.head->waiting.store(waiting, std::memory_order_relaxed);
    // Released: what it counts was taken off the rings before, and the
    // rings' consumed counts move after it (drain_slot).
    if (q.head->inside.load(std::memory_order_relaxed) != inside)
        q.head->inside.store(inside, std::memory_order_release);
}

void XProc::wake(const QueueHead *h, Bell *bell) noexcept {
    // The event moves before waiters is read, while a receiver raises waiters before it checks the
    // event again. With both sequentially consistent, at least one side sees the other and no
    // wakeup is lost.
    bell->events.fetch_add(1, std::memory_order_seq_cst);
    if (h->waiters.load(std::memory_order_seq_cst) != 0) futex_wake_all(&bell->events);
}

int XProc::deliver_local(uint32_t handle, const FrameHead &f, const void *payload) noexcept {
    Own *to = own(handle);
    if (to == nullptr) return EHOSTUNREACH;
    // Depth is a hard count: with depth 4, an occupancy of 3 lets one more in and 4 is refused.
    if (occupancy(*to) >= to->config.depth) return ENOBUFS;
    if (!enqueue(*to, f, static_cast<const unsigned char *>(payload))) return ENOMEM;
    publish_inside(*to);
    wake(to->head, to->bell);
    return 0;
}

bool XProc::enqueue(Own &q, const FrameHead &f, const unsigned char *payload) noexcept {
    try {
        const uint32_t index = store_.emplace(MessageStore::State::waiting, q.handle,
                                              [&](Message &m) { fill_message(f, payload, &m); });
        try {
            q.waiting.push_back(index);
        } catch (...) {
            // Without this the slot would stay taken in the store with no queue listing it.
            store_.release(index);
            throw;
        }
        return true;
    } catch (...) {
        return false;
    }
}

int XProc::deliver_remote(uint32_t handle, const FrameHead &head, const void *payload) noexcept {
    int err = 0;
    Out *o = channel(handle, &err);
    if (o == nullptr) return err;
    // Once broken, a channel stays so and its queue is reported as full, not as gone.
    if (o->broken) return ENOBUFS;
    const SlotView &v = o->views[o->slot];
    if (v.broken.load(std::memory_order_relaxed) != 0) {
        o->broken = true;  // the owner refused what we wrote: nothing more is read there
        return ENOBUFS;
    }
    const uint32_t length = frame_length(head.size);
    // Bytes before this position have been read by the owner and may be overwritten; the acquire
    // pairs with its release store in drain_slot.
    const uint64_t consumed = v.head.load(std::memory_order_acquire);
    if (consumed > o->tail || o->tail - consumed > kRingBytes) {
        o->broken = true;  // the owner's counters make no sense: stop writing there
        return ENOBUFS;
    }
    const uint64_t at = o->tail & kRingMask;
    // A frame is never split across the end of the ring. Were the ring 4096 bytes, a 200-byte
    // frame at offset 4000 would get a pad of 96 and start at 0, needing 296 free bytes.
    const uint64_t pad = at + length > kRingBytes ? kRingBytes - at : 0;
    if (o->tail + pad + length - consumed > kRingBytes) return ENOBUFS;
    if (occupancy(*o) >= o->depth) return ENOBUFS;
    // Nothing is visible until `frames` moves.
    unsigned char *ring = o->ring;
    if (pad != 0) {
        // Tells the reader how far to skip. It takes two 32-bit words, so the pad must never be
        // shorter than that.
        const uint32_t marker[2] = {kFrameMagic | kKindPad, static_cast<uint32_t>(pad)};
        memcpy(ring + at, marker, sizeof marker);
    }
    FrameHead f = head;
    f.length = length;
    // The number of frames published before this one, cut to 32 bits; the first frame in a slot
    // has 0.
    f.seq = static_cast<uint32_t>(o->frames);
    const uint64_t pos = (o->tail + pad) & kRingMask;
    memcpy(ring + pos, &f, sizeof f);
    if (f.size != 0) memcpy(ring + pos + sizeof f, payload, f.size);
    o->tail += pad + length;
    // The tail may be stored relaxed because the store to frames follows it: a reader that loads
    // frames with acquire and sees the new count also sees this tail and the frame's bytes.
    o->mine->tail.store(o->tail, std::memory_order_relaxed);
    o->mine->frames.store(++o->frames, std::memory_order_seq_cst);
    wake(o->head, o->bell);
    return 0;
}

// Returns the cached ring, broken or not, or attaches through the broker. On null, *err says why;
// the Out belongs to out_ and lives until it is swept or the links are dropped.
Out *XProc::channel(uint32_t handle, int *err) noexcept {
    if (auto it = out_.find(handle); it != out_.end()) return it->second.get();
    Reply rp;
    int fds[3];
    const int sent = rpc(Op::attach, handle, 0, 0, 0, &rp, fds, 3);
    if (sent == EMFILE || sent == ENFILE) {  // our slot waits at the broker for the next try
        *err = sent;
        return nullptr;
    }
    if (sent != 0 || rp.err == EBADF) {
        close_all(fds, 3);
        *err = EHOSTUNREACH;
        return nullptr;
    }
    // Out of descriptors at the broker: said as it is. Otherwise (no
    // slot left, a header not sealed yet, nothing usable came) the
    // receiver counts as full.
    *err = rp.err == EMFILE || rp.err == ENFILE ? rp.err : ENOBUFS;
    MappingPtr slot, map, bell;
    // Sizes are checked before mapping, since touching a mapping beyond the end of its file raises
    // SIGBUS; the slot and record numbers are checked because they index arrays later.
    if (rp.err == 0 && fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0 && rp.a < kSlots && rp.b < kMaxQueues &&
        rp.c != 0 && size_is(fds[0], kSlotBytes) && size_is(fds[1], kQueueHeadBytes) &&
        size_is(fds[2], kBellBytes)) {
        slot = map_shared(fds[0], 0, kSlotBytes, PROT_READ | PROT_WRITE);
        // The header is the owner's to write, so it is mapped read-only; the bell must be writable
        // because wake() moves its counter.
        map = map_shared(fds[1], 0, kQueueHeadBytes, PROT_READ);
        bell = map_shared(fds[2], 0, kBellBytes, PROT_READ | PROT_WRITE);
    }
    // The mappings stay valid after their descriptors are closed.
    close_all(fds, 3);
    auto *shm = map != nullptr ? reinterpret_cast<const QueueShm *>(map->base) : nullptr;
    if (shm == nullptr || slot == nullptr || bell == nullptr || shm->head.magic != kQueueMagic ||
        shm->head.handle != handle)
        return nullptr;
    try {
        auto o = std::make_unique<Out>();
        o->handle = handle;
        o->record = rp.b;
        o->slot = rp.a;
        o->depth = rp.c;
        o->head = &shm->head;
        o->views = shm->slots;
        o->bell = reinterpret_cast<Bell *>(bell->base);
        o->mine = reinterpret_cast<SlotShm *>(slot->base);
        o->ring = slot->base + kSlotHeadBytes;
        // Ours alone to write: zero when new, where we left them when attached again.
        o->tail = o->mine->tail.load(std::memory_order_relaxed);
        o->frames = o->mine->frames.load(std::memory_order_relaxed);
        // The raw pointers set above point into these three mappings, so Out must hold them for as
        // long as it lives.
        o->map = std::move(map);
        o->bell_map = std::move(bell);
        o->slot_map = std::move(slot);
        return out_.emplace(handle, std::move(o)).first->second.get();
    } catch (...) {
        return nullptr;
    }
}

// An estimate taken without the owner's help. Any failure gives 0, the same as an empty queue.
uint32_t XProc::foreign_pending(uint32_t queue) noexcept {
    Found f;
    if (!lookup(queue, &f)) return 0;
    auto it = peek_.find(queue);
    if (it == peek_.end()) {
        Reply rp;
        int fd = -1;
        if (rpc(Op::map, queue, 0, 0, 0, &rp, &fd) != 0 || rp.err != 0 || fd < 0 ||
            !size_is(fd, kQueueHeadBytes)) {
            if (fd >= 0) ::close(fd);
            return 0;
        }
        MappingPtr map = map_shared(fd, 0, kQueueHeadBytes, PROT_READ);
        ::close(fd);
        if (map == nullptr) return 0;
        try {
            // Kept with its record number, so later calls need no request to the broker until
            // sweep_channels finds the queue closed.
            it = peek_.emplace(queue, std::make_pair(f.record, std::move(map))).first;
        } catch (...) {
            return 0;
        }
    }
    // What its owner has taken and seen published, and our own frames it has not seen yet.
    const auto *shm = reinterpret_cast<const QueueShm *>(it->second.second->base);
    const auto out = out_.find(queue);
    // kSlots stands for having no slot there, as real slot numbers are below it.
    const uint32_t ours = out != out_.end() ? out->second->slot : kSlots;
    uint64_t n = shm->head.waiting.load(std::memory_order_relaxed);
    const uint32_t slots = std::min(shm->head.nslots.load(std::memory_order_relaxed), kSlots);
    for (uint32_t i = 0; i < slots; ++i)
        if (i != ours && shm->slots[i].broken.load(std::memory_order_relaxed) == 0)
            n += counted(shm->slots[i].seen.load(std::memory_order_relaxed),
                         shm->slots[i].consumed.load(std::memory_order_relaxed), f.depth);
    if (ours != kSlots && shm->slots[ours].broken.load(std::memory_order_relaxed) == 0)
        n += counted(out->second->frames, shm->slots[ours].consumed.load(std::memory_order_relaxed), f.depth);
    // Each part is capped on its own, but their sum can still pass the depth: 6 waiting and 3 in a
    // ring with depth 8 gives 8.
    return static_cast<uint32_t>(std::min<uint64_t>(n, f.depth));
}

uint32_t XProc::next_token() noexcept {
    // Reached when the counter wraps: after 4294967295 the next token is 1.
    if (next_token_ == 0) next_token_ = 1;  // 0 is no token
    return next_token_++;
}

}  // namespace pf::mts::xproc
