// The transport stand-in's messages: slots with generations.
#include "msg_store.h"

#include <cstring>

namespace pf {

namespace {

void bump(uint32_t &gen) {
    if (++gen == 0) gen = 1;  // 0 never names a live message
}

}  // namespace

void MessageStore::make(Message &&m, mts_msg_t *handle) {
    // Growth comes before m is moved from, so a bad_alloc here leaves both the caller's message
    // and the store as they were.
    if (free_.empty()) {
        slots_.emplace_back();
        // Room for every slot's index, so release and clear never allocate.
        try {
            // Reserving to the capacity of slots_ means free_ reallocates only after slots_ has.
            if (free_.capacity() < slots_.size()) free_.reserve(slots_.capacity());
        } catch (...) {
            // Without this the new slot would stay in slots_ but never be listed as free.
            slots_.pop_back();
            throw;
        }
        free_.push_back(static_cast<uint32_t>(slots_.size() - 1));
    }
    const uint32_t index = free_.back();
    free_.pop_back();
    Slot &s = slots_[index];
    s.used = true;
    s.msg = std::move(m);

    memset(handle, 0, sizeof *handle);
    handle->magic = MTS_MSG_MAGIC;
    handle->buf_id = index + 1;
    handle->buf_gen = s.gen;
    handle->opcode = s.msg.opcode;
    handle->vdc = s.msg.vdc;
}

MessageStore::Slot *MessageStore::slot_of(const mts_msg_t *handle) noexcept {
    if (handle == nullptr || handle->magic != MTS_MSG_MAGIC || handle->buf_id == 0 || handle->buf_id > slots_.size())
        return nullptr;
    Slot &s = slots_[handle->buf_id - 1];
    return s.used && s.gen == handle->buf_gen ? &s : nullptr;
}

// The result points into slots_, so it holds only until a make() that grows the vector or the
// message's release.
Message *MessageStore::find(const mts_msg_t *handle) noexcept {
    Slot *s = slot_of(handle);
    return s != nullptr ? &s->msg : nullptr;
}

bool MessageStore::release(const mts_msg_t *handle) noexcept {
    Slot *s = slot_of(handle);
    if (s == nullptr) return false;
    s->used = false;
    s->msg = Message{};
    // A handle made with generation 1 no longer matches once the slot is at 2, even after reuse.
    bump(s->gen);
    free_.push_back(static_cast<uint32_t>(s - slots_.data()));
    return true;
}

void MessageStore::clear() noexcept {
    free_.clear();
    // Counting down leaves the lowest index at the back: three slots give 2, 1, 0, and the next
    // make() takes slot 0.
    for (uint32_t i = static_cast<uint32_t>(slots_.size()); i-- > 0;) {
        Slot &s = slots_[i];
        if (s.used) {
            s.used = false;
            s.msg = Message{};
            bump(s.gen);
        }
        free_.push_back(i);
    }
}

MessageStore *message_store() noexcept {
    try {
        // If new throws, the static stays uninitialised and the next call tries again.
        static MessageStore *store = new MessageStore;
        return store;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace pf
