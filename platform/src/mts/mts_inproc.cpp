// SPDX-License-Identifier: Apache-2.0
// In-process transport backend: every queue of the process in memory,
// one mutex and one condition variable for all of them.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "mts/msg_store.h"
#include "mts/mts_backend.h"

namespace pf::mts {

namespace {

// One open queue's record. It keeps only slot indexes, while the messages themselves sit in the
// store, so a waiting index must keep naming a live slot until it is received or its queue goes
// away.
struct Queue {
    QueueConfig config;
    std::deque<uint32_t> waiting;  // slot indexes, in delivery order
    uint32_t held = 0;             // received from here, not yet dropped
    int err = 0;
    std::unordered_map<uint32_t, int16_t> options;  // never holds -1

    // Received messages count against the depth until they are dropped: with depth 4, one waiting
    // and three held is full. Receiving therefore makes no room; only drop() does.
    bool full() const { return waiting.size() + held >= config.depth; }
    bool registered(uint32_t opcode) const {
        auto it = options.find(opcode);
        return it != options.end() && (it->second & MTS_OPT_REGISTERED) != 0;
    }
};

// A zero opcode, zero token or Kind::any sets no condition, so a default Selector passes every
// message; the conditions that are set must all hold.
bool passes(const Message &m, const Selector &sel) {
    return (sel.opcode == 0 || m.opcode == sel.opcode) && (sel.kind == Kind::any || m.kind == sel.kind) &&
           (sel.token == 0 || m.token == sel.token);
}

// The bytes are copied into the message, so the sender's buffer need not outlive the call. With
// length 0 the pointer is never read and may be null.
void copy_payload(Message &m, const void *payload, uint32_t length) {
    const auto *bytes = static_cast<const unsigned char *>(payload);
    if (length != 0) m.payload.assign(bytes, bytes + length);
}

// Queues refer to stored messages by slot index, and a slot's owner names the queue that is
// charged for it. Public methods take mu_ themselves and the private helpers rely on it being
// held, so a helper must not lock and a public method must not call another one while locked. A
// message goes from stamped() through deliver() into a waiting list, becomes held in receive(),
// and leaves the store in drop(), or when its queue is closed or everything is reset.
class InProc final : public Backend {
public:
    uint32_t open(const QueueConfig &config) noexcept override {
        std::lock_guard lock(mu_);
        try {
            const uint32_t handle = next_handle();
            queues_.emplace(handle, Queue{config, {}, 0, 0, {}});
            return handle;
        } catch (...) {
            return 0;
        }
    }

    void close(uint32_t queue) noexcept override {
        {
            // The record and the slots it owns go under one lock, so no other call can see a
            // message whose queue is already gone.
            std::lock_guard lock(mu_);
            if (queues_.erase(queue) == 0) return;
            store_.release_owned(queue);
        }
        cv_.notify_all();  // waiters on it find it gone
    }

    bool config(uint32_t queue, QueueConfig *out) noexcept override {
        std::lock_guard lock(mu_);
        const Queue *q = find_queue(queue);
        if (q != nullptr) *out = q->config;
        return q != nullptr;
    }

    uint32_t pending(uint32_t queue) noexcept override {
        std::lock_guard lock(mu_);
        const Queue *q = find_queue(queue);
        return q != nullptr ? static_cast<uint32_t>(q->waiting.size()) : 0;
    }

    uint32_t find(uint32_t sap, uint16_t vdc) noexcept override {
        std::lock_guard lock(mu_);
        for (const auto &[handle, q] : queues_)  // ordered: the queue opened first
            if (q.config.sap == sap && q.config.vdc == vdc) return handle;
        return kNoQueue;
    }

    int error(uint32_t queue) noexcept override {
        std::lock_guard lock(mu_);
        const Queue *q = find_queue(queue);
        return q != nullptr ? q->err : EBADF;
    }

    void set_error(uint32_t queue, int err) noexcept override {
        std::lock_guard lock(mu_);
        if (Queue *q = find_queue(queue)) q->err = err;
    }

    int options_get(uint32_t queue, uint32_t opcode, int16_t *out) noexcept override {
        std::lock_guard lock(mu_);
        const Queue *q = find_queue(queue);
        if (q == nullptr) return EBADF;
        auto it = q->options.find(opcode);
        *out = it != q->options.end() ? it->second : -1;
        return 0;
    }

    int options_set(uint32_t queue, uint32_t opcode, int16_t options) noexcept override {
        std::lock_guard lock(mu_);
        Queue *q = find_queue(queue);
        if (q == nullptr) return EBADF;
        // -1 is erased rather than stored because it has all bits set: kept in the map, it would
        // make registered() answer true. options_get() gives -1 for the missing entry.
        if (options == -1) {
            q->options.erase(opcode);
            return 0;
        }
        auto it = q->options.find(opcode);
        if (it != q->options.end()) {
            it->second = options;
            return 0;
        }
        // Checked only for a new opcode, so a queue at the limit can still change or remove the
        // options it has.
        if (q->options.size() >= kMaxOptions) return ENOSPC;
        try {
            q->options.emplace(opcode, options);
            return 0;
        } catch (...) {
            return ENOMEM;
        }
    }

    // Sends one notification in a single pass under the lock, so the set of receivers cannot
    // change midway. A receiver that is full or cannot be given a copy does not stop the others:
    // with three registered queues and one full, *receivers is 2 and the result is ENOBUFS.
    int notify(const Notice &n, mts_msg_t *sent, int32_t *receivers) noexcept override {
        *receivers = -1;
        int err = 0;
        int32_t count = 0;
        {
            std::lock_guard lock(mu_);
            const Queue *from = find_queue(n.queue);
            if (from == nullptr) return EBADF;
            // A VDC the sender does not serve falls back to its own without an error. A queue of
            // VDC 1 asking for VDC 3 sends for 3 only if it serves every VDC or has been granted
            // 3; otherwise it sends for 1.
            const uint16_t vdc = n.vdc != 0 && serves_vdc(from->config, n.vdc, grants_) ? n.vdc : from->config.vdc;
            // One token for the whole fan-out: the receivers' copies and the sender's handle carry
            // the same number, so a response can be matched to this send.
            const uint32_t token = next_token();
            auto give = [&](uint32_t handle, Queue &to) {
                if (to.full()) {
                    // Overwrites an earlier ENOMEM, while ENOMEM below is set only when no error
                    // is stored: a full queue is what gets reported when both happen.
                    err = ENOBUFS;
                    return;
                }
                try {
                    Message m = stamped(*from, n.queue, n.opcode, token, Kind::notify, vdc);
                    copy_payload(m, n.payload, n.length);
                    deliver(to, handle, std::move(m));
                    if (n.reached != nullptr) n.reached->push_back(handle);
                    ++count;
                } catch (...) {
                    if (err == 0) err = ENOMEM;
                }
            };
            auto named = [&](uint32_t handle) {
                return n.also != nullptr && std::find(n.also, n.also + n.n_also, handle) != n.also + n.n_also;
            };
            if (n.gone != nullptr)
                for (uint32_t i = 0; i < n.n_also; ++i)
                    if (find_queue(n.also[i]) == nullptr) n.gone->push_back(n.also[i]);
            // Walks the queues rather than the `also` list, so a queue that is both registered and
            // named, or named twice, still gets one message. The sender is skipped even when it
            // names itself.
            for (auto &[handle, to] : queues_) {
                if (handle == n.queue) continue;
                const bool fan =
                    n.fanout && to.registered(n.opcode) && reaches(from->config.vdc, vdc, to.config, grants_);
                if (fan || named(handle)) give(handle, to);
            }
            if (sent != nullptr) fill_sent(sent, n.opcode, token, n.queue, vdc);
        }
        *receivers = count;
        if (count != 0) cv_.notify_all();
        return err;
    }

    int share(uint16_t owner_vdc, uint16_t vdc, bool on) noexcept override {
        // 0 is refused because it means "own" or "any" VDC elsewhere, and Grants::set would
        // silently ignore ids above 256.
        if (owner_vdc < 1 || owner_vdc > 256 || vdc < 1 || vdc > 256) return EINVAL;
        std::lock_guard lock(mu_);
        grants_.set(owner_vdc, vdc, on);
        return 0;
    }

    int receivers(uint32_t queue, uint32_t opcode, std::vector<uint32_t> *out) noexcept override {
        std::lock_guard lock(mu_);
        const Queue *from = find_queue(queue);
        if (from == nullptr) return EBADF;
        try {
            out->clear();
            for (const auto &[handle, to] : queues_)
                if (handle != queue && to.registered(opcode) &&
                    reaches(from->config.vdc, from->config.vdc, to.config, grants_))
                    out->push_back(handle);
        } catch (...) {
            return ENOMEM;
        }
        return 0;
    }

    // One pass finds both answers: a queue of `prefer_sap` returns at once, and the first other
    // candidate is kept in case none turns up. The preferred SAP is tested first, so it wins even
    // if it equals `skip_sap`.
    uint32_t local_for(uint16_t vdc, uint32_t prefer_sap, uint32_t skip_sap) noexcept override {
        std::lock_guard lock(mu_);
        uint32_t other = kNoQueue;
        for (const auto &[handle, q] : queues_) {
            if (vdc != 0 && !serves_vdc(q.config, vdc, grants_)) continue;
            if (q.config.sap == prefer_sap) return handle;
            if (other == kNoQueue && q.config.sap != skip_sap) other = handle;
        }
        return other;
    }

    // Routes by what the stored request says, not by the fields of the caller's handle. The
    // request stays held afterwards; the caller still has to drop it.
    int respond(uint32_t queue, const mts_msg_t *request, const void *payload, uint32_t length,
                bool reject) noexcept override {
        {
            std::lock_guard lock(mu_);
            const Queue *from = find_queue(queue);
            if (from == nullptr) return EBADF;
            MessageStore::Slot *req = store_.held(request);
            if (req == nullptr) return ENOENT;
            if (req->msg.kind == Kind::response) return EINVAL;
            uint32_t to_handle = req->msg.src_queue;
            // A test-made message has no sending queue, so its source address is looked up
            // instead. If that gives 0 too, find_queue finds nothing, as no queue has handle 0,
            // and the result is EHOSTUNREACH.
            if (to_handle == 0) to_handle = find_by_address(req->msg.src_node, req->msg.src_sap);
            Queue *to = find_queue(to_handle);
            if (to == nullptr) return EHOSTUNREACH;
            if (to->full()) return ENOBUFS;
            try {
                // The request's opcode and token are repeated so that the requester can select
                // this answer by token; the source and VDC are the responder's own.
                Message m = stamped(*from, queue, req->msg.opcode, req->msg.token, Kind::response, from->config.vdc);
                m.reject = reject;
                copy_payload(m, payload, length);
                deliver(*to, to_handle, std::move(m));
            } catch (...) {
                return ENOMEM;
            }
        }
        cv_.notify_all();
        return 0;
    }

    int receive(uint32_t queue, const Selector &sel, const Clock::time_point *deadline,
                mts_msg_t *handle) noexcept override {
        std::unique_lock lock(mu_);
        // Every delivery and close wakes the waiters, so a wait that runs
        // to its deadline saw nothing: no scan after it.
        for (bool timed_out = false;;) {
            if (timed_out) return ETIMEDOUT;
            // Looked up again on each turn: the wait gives up the mutex, and a close or reset
            // meanwhile destroys the record an earlier pointer named.
            Queue *q = find_queue(queue);
            if (q == nullptr) return EBADF;
            auto it = std::find_if(q->waiting.begin(), q->waiting.end(),
                                   [&](uint32_t index) { return passes(store_.slot(index).msg, sel); });
            if (it != q->waiting.end()) {
                const uint32_t index = *it;
                // Taking from the middle keeps the order of the rest: if a selector passes only b
                // of a, b, c, then a and c stay waiting in that order. The message moves from
                // waiting to held, so the count full() uses does not change.
                q->waiting.erase(it);
                ++q->held;
                store_.hand_out(index, queue, handle);
                return 0;
            }
            if (deadline == nullptr) return EAGAIN;
            // All queues share the condition variable, so a wake may concern another queue and the
            // loop just scans again. The deadline is a point in time, so such wakes do not
            // lengthen the wait.
            timed_out = cv_.wait_until(lock, *deadline) == std::cv_status::timeout;
        }
    }

    int drop(const mts_msg_t *handle) noexcept override {
        std::lock_guard lock(mu_);
        MessageStore::Slot *s = store_.held(handle);
        if (s == nullptr) return ENOENT;
        // An injected message has owner 0, which names no queue, so there is no count to lower.
        if (Queue *q = find_queue(s->owner)) --q->held;
        store_.release(store_.index_of(s));
        return 0;
    }

    bool info(const mts_msg_t *handle, MessageInfo *out) noexcept override {
        std::lock_guard lock(mu_);
        MessageStore::Slot *s = store_.held(handle);
        if (s == nullptr) return false;
        s->msg.describe(out);
        return true;
    }

    int inject(const MessageInfo &info, mts_msg_t *handle) noexcept override {
        std::lock_guard lock(mu_);
        try {
            // Held from the start with owner 0: it never waits in a queue, counts against no
            // depth, and closing a queue does not release it.
            const uint32_t index = store_.add(Message::made(info, next_token()), MessageStore::State::held, 0);
            store_.hand_out(index, 0, handle);
            return 0;
        } catch (...) {
            return ENOMEM;
        }
    }

    // The handle and token counters keep running, so a handle from before the reset does not come
    // to name the next queue opened.
    void reset() noexcept override {
        {
            std::lock_guard lock(mu_);
            queues_.clear();
            store_.clear();
            grants_ = Grants{};
        }
        cv_.notify_all();
    }

private:
    // The pointer is good only while mu_ stays held, since close() and reset() destroy the record.
    Queue *find_queue(uint32_t handle) noexcept {
        auto it = queues_.find(handle);
        return it != queues_.end() ? &it->second : nullptr;
    }

    uint32_t find_by_address(uint32_t node, uint32_t sap) const noexcept {
        for (const auto &[handle, q] : queues_)
            if (q.config.node == node && q.config.sap == sap) return handle;
        return 0;
    }

    // The sender's identity comes from its queue record only.
    static Message stamped(const Queue &from, uint32_t from_handle, uint32_t opcode, uint32_t token, Kind kind,
                           uint16_t vdc) {
        Message m;
        m.opcode = opcode;
        m.token = token;
        m.src_node = from.config.node;
        m.src_sap = from.config.sap;
        m.src_queue = from_handle;
        // The byte holds the VDC less one, so that 1..256 fits: VDC 1 becomes 0 and VDC 256
        // becomes 255.
        m.vdc = static_cast<uint8_t>(vdc - 1);
        m.kind = kind;
        return m;
    }

    void deliver(Queue &to, uint32_t to_handle, Message &&m) {
        const uint32_t index = store_.add(std::move(m), MessageStore::State::waiting, to_handle);
        try {
            to.waiting.push_back(index);
        } catch (...) {
            // Without this the slot would stay in the store as waiting with no queue listing it,
            // so no receive could ever reach it. The exception goes on to the caller, which turns
            // it into ENOMEM.
            store_.release(index);
            throw;
        }
    }

    // Handles are never reused, so a closed queue's handle stays closed.
    uint32_t next_handle() {
        uint32_t h;
        // 0 and kNoQueue are skipped because callers read them as "no queue"; the count check
        // matters once the counter has wrapped past queues still open.
        do {
            h = next_queue_++;
        } while (h == 0 || h == kNoQueue || queues_.count(h) != 0);
        return h;
    }

    uint32_t next_token() noexcept {
        // The counter reaches 0 after 0xFFFFFFFF; a message with token 0 could not be selected, as
        // a selector's 0 sets no condition.
        if (next_token_ == 0) next_token_ = 1;  // 0 is no token
        return next_token_++;
    }

    // Guards all the members below, and the slots' contents as well.
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<uint32_t, Queue> queues_;  // ordered: fan-out and lookups go in opening order
    MessageStore store_;
    Grants grants_;
    uint32_t next_queue_ = 1;
    uint32_t next_token_ = 1;
};

}  // namespace

Backend *make_inproc_backend() { return new InProc; }

}  // namespace pf::mts
