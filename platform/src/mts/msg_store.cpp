// SPDX-License-Identifier: Apache-2.0
// The in-process transport's messages: slots with generations.
#include "mts/msg_store.h"

#include <cstring>

namespace pf::mts {

namespace {

void bump(uint32_t &gen) {
    // Unsigned overflow wraps: 4294967295 becomes 0 and is moved on to 1.
    if (++gen == 0) gen = 1;  // 0 never names a live message
}

void move_epoch() noexcept { g_release_epoch.fetch_add(1, std::memory_order_acq_rel); }

// Payload room a free slot keeps (a notification's size, not a bulk transfer's).
constexpr size_t kKeptPayload = 512;

}  // namespace

std::atomic<uint64_t> g_release_epoch{1};

MessageStore::MessageStore() noexcept { move_epoch(); }

uint32_t MessageStore::take_free() {
    if (free_.empty()) {
        slots_.emplace_back();
        try {
            // Room for every slot is reserved now, so the push_back in release(), which is
            // noexcept, never has to allocate.
            if (free_.capacity() < slots_.size()) free_.reserve(slots_.capacity());
        } catch (...) {
            // Otherwise the new slot would be on no free list and could never be used.
            slots_.pop_back();
            throw;
        }
        free_.push_back(static_cast<uint32_t>(slots_.size() - 1));
    }
    // Last released, first reused, so the payload room kept by release() is soon put to use.
    const uint32_t index = free_.back();
    free_.pop_back();
    return index;
}

uint32_t MessageStore::add(Message &&m, State state, uint32_t owner) {
    // The only step that can throw; it comes before m is moved from, so a failure leaves the
    // caller's message intact.
    const uint32_t index = take_free();
    Slot &s = slots_[index];
    s.state = state;
    s.owner = owner;
    s.msg = std::move(m);
    return index;
}

void MessageStore::hand_out(uint32_t index, uint32_t owner, mts_msg_t *handle) noexcept {
    Slot &s = slots_[index];
    s.state = State::held;
    s.owner = owner;
    memset(handle, 0, sizeof *handle);
    handle->magic = MTS_MSG_MAGIC;
    handle->buf_id = index + 1;
    handle->buf_gen = s.gen;
    handle->opcode = s.msg.opcode;
    handle->rr_token = s.msg.token;
    handle->queue = owner;
    handle->vdc = s.msg.vdc;
}

MessageStore::Slot *MessageStore::held(const mts_msg_t *handle) noexcept {
    // buf_id is checked for 0 first, because the index below is buf_id - 1.
    if (handle == nullptr || handle->magic != MTS_MSG_MAGIC || handle->buf_id == 0 || handle->buf_id > slots_.size())
        return nullptr;
    Slot &s = slots_[handle->buf_id - 1];
    return s.state == State::held && s.gen == handle->buf_gen ? &s : nullptr;
}

void MessageStore::release(uint32_t index) noexcept {
    Slot &s = slots_[index];
    // A second push of the same index would give one slot to two messages; clear() also relies on
    // this to pass over free slots.
    if (s.state == State::free) return;
    s.state = State::free;
    s.owner = 0;
    // A small payload's room stays with the slot for the next message; a large one goes.
    std::vector<unsigned char> room;
    // A capacity of 512 is kept; at 513 the buffer stays in the message and is freed by the reset
    // below.
    if (s.msg.payload.capacity() <= kKeptPayload) room.swap(s.msg.payload);
    s.msg = Message{};
    // Drops the bytes but keeps the capacity, so the next message starts empty.
    room.clear();
    s.msg.payload.swap(room);
    bump(s.gen);
    move_epoch();
    free_.push_back(index);
}

void MessageStore::release_owned(uint32_t owner) noexcept {
    for (uint32_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].state != State::free && slots_[i].owner == owner) release(i);
}

void MessageStore::clear() noexcept {
    for (uint32_t i = 0; i < slots_.size(); ++i) release(i);
}

}  // namespace pf::mts
