/*
 * msg_store.h - the messages the transport stand-in holds.
 *
 * A message lives in a slot; a handle names it by buf_id (slot index + 1,
 * so a zeroed handle names none) and buf_gen (the slot's generation,
 * bumped on release, so a handle kept past its message is refused).
 * A handle is accepted only with MTS_MSG_MAGIC in its first word; copies
 * of a handle are as good as the original.
 *
 * Not thread-safe.
 */
#ifndef PLATFORM_SRC_MSG_STORE_H
#define PLATFORM_SRC_MSG_STORE_H

#include <cstdint>
#include <vector>

#include "platform/mts.h"

namespace pf {

struct Message {
    uint32_t opcode = 0;
    std::vector<unsigned char> payload;
    uint32_t src_node = 0;  /* stamped by the transport, never by the sender */
    uint32_t src_sap = 0;
    uint8_t vdc = 0;        /* counted from 0, as in the handle */
};

class MessageStore {
public:
    /* File `m` and fill *handle: zeroed, magic, slot, generation, opcode, VDC. Throws bad_alloc. */
    void make(Message &&m, mts_msg_t *handle);
    /* The message a handle names; null for a null, unknown or stale handle. */
    Message *find(const mts_msg_t *handle) noexcept;
    /* Release the message a handle names; false when it names none. */
    bool release(const mts_msg_t *handle) noexcept;
    /* Release every message; every handle turns stale. */
    void clear() noexcept;

private:
    struct Slot {
        uint32_t gen = 1;
        bool used = false;
        Message msg;
    };
    Slot *slot_of(const mts_msg_t *handle) noexcept;

    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;  /* indexes of unused slots */
};

/* The process's store, never destroyed; null only when memory ran out. */
MessageStore *message_store() noexcept;

}  // namespace pf

#endif
