/* SPDX-License-Identifier: Apache-2.0 */
/*
 * msg_store.h - the messages the in-process transport holds.
 *
 * A message lives in a slot. A slot is free, waiting (delivered to a
 * queue, not yet received) or held (received, or made by a test, and not
 * yet dropped). Only held messages are named by handles: a handle names
 * its slot by buf_id (slot index + 1, so a zeroed handle names none) and
 * buf_gen (the slot's generation, bumped on release, so a handle kept
 * past its message is refused). A handle is accepted only with
 * MTS_MSG_MAGIC in its first word; copies of a handle are as good as the
 * original. Waiting slots are never named by a handle, even a forged one:
 * they belong to their queue's list until received.
 *
 * Slots are reused, the slot vector only grows to the most messages
 * alive at once, which the queues' depths bound. Moving a slot (vector
 * growth) keeps its payload bytes where they are, so payload pointers
 * handed out stay valid until the message is released.
 *
 * Not thread-safe: the backend's mutex guards it.
 */
#ifndef PLATFORM_SRC_MSG_STORE_H
#define PLATFORM_SRC_MSG_STORE_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "mts/mts_backend.h"
#include "platform/mts.h"

namespace pf::mts {

struct Message {
    uint32_t opcode = 0;
    uint32_t token = 0;     /* request/response token; responses carry the request's */
    std::vector<unsigned char> payload;
    uint32_t src_node = 0;  /* stamped by the transport, never by the sender */
    uint32_t src_sap = 0;
    uint32_t src_queue = 0; /* sending queue; 0 = made by a test */
    uint8_t vdc = 0;        /* counted from 0, as in the handle */
    Kind kind = Kind::notify;
    bool reject = false;

    /* A message a test makes (no queue sent it), with a fresh token. Throws bad_alloc. */
    static Message made(const MessageInfo &info, uint32_t token) {
        Message m;
        m.opcode = info.opcode;
        m.token = token;
        if (info.size != 0) m.payload.assign(info.payload, info.payload + info.size);
        m.src_node = info.src_node;
        m.src_sap = info.src_sap;
        m.vdc = info.vdc;
        m.kind = info.kind;
        m.reject = info.reject;
        return m;
    }

    /* What the public accessors read of a held message. */
    void describe(MessageInfo *out) const {
        out->opcode = opcode;
        out->token = token;
        out->src_node = src_node;
        out->src_sap = src_sap;
        out->src_queue = src_queue;
        out->vdc = vdc;
        out->kind = kind;
        out->reject = reject;
        out->size = static_cast<uint32_t>(payload.size());
        out->payload = payload.empty() ? nullptr : const_cast<unsigned char *>(payload.data());
    }
};

/*
 * Moves on whenever a slot of any store in this process is released and
 * whenever a store is made (a forked child's fresh transport starts its
 * slots and generations anew). A held message never changes, so what was
 * read of it while the epoch stood still is still true: the message
 * accessors keep the last message they described on that condition.
 */
extern std::atomic<uint64_t> g_release_epoch;
inline uint64_t release_epoch() noexcept { return g_release_epoch.load(std::memory_order_acquire); }

class MessageStore {
public:
    enum class State : uint8_t { free, waiting, held };

    MessageStore() noexcept;

    struct Slot {
        uint32_t gen = 1;
        State state = State::free;
        uint32_t owner = 0; /* queue it waits on or was received on; 0 = none */
        Message msg;
    };

    /* File `m` in a free slot; its index. Throws bad_alloc (nothing filed). */
    uint32_t add(Message &&m, State state, uint32_t owner);
    /*
     * File a message fill(msg) writes in place into a free slot (its
     * payload's room kept from the slot's last message, so a message of a
     * size seen before allocates nothing); its index. Throws bad_alloc, as
     * fill may (nothing filed).
     */
    template <class Fill>
    uint32_t emplace(State state, uint32_t owner, Fill &&fill) {
        const uint32_t index = take_free();
        try {
            fill(slots_[index].msg);
        } catch (...) {
            slots_[index].msg = Message{};
            free_.push_back(index);
            throw;
        }
        Slot &s = slots_[index];
        s.state = state;
        s.owner = owner;
        return index;
    }
    Slot &slot(uint32_t index) noexcept { return slots_[index]; }
    /* Make a slot held by `owner` and fill *handle to name it. */
    void hand_out(uint32_t index, uint32_t owner, mts_msg_t *handle) noexcept;
    /* The held slot a handle names; null for a null, unknown, stale or waiting one. */
    Slot *held(const mts_msg_t *handle) noexcept;
    uint32_t index_of(const Slot *s) const noexcept { return static_cast<uint32_t>(s - slots_.data()); }
    /* Free a slot; handles naming it turn stale. */
    void release(uint32_t index) noexcept;
    /* Free every slot owned by `owner`, waiting or held. */
    void release_owned(uint32_t owner) noexcept;
    /* Free every slot; every handle turns stale. */
    void clear() noexcept;

private:
    /* A free slot, taken off the free list, its message empty. Throws bad_alloc. */
    uint32_t take_free();

    std::vector<Slot> slots_;
    std::vector<uint32_t> free_; /* indexes of free slots; room for all, so release never allocates */
};

}  // namespace pf::mts

#endif
