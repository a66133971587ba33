/*
 * mts.h - message transport (MTS): messages, queues, opcodes.
 *
 * A message handle is a caller-owned 29-byte record (padded to 32) that
 * refers to a message held by the transport. Byte 24 of the handle is the
 * message's VDC counted from 0. A handle used for sending or receiving
 * starts zeroed with MTS_MSG_MAGIC in its first word.
 */
#ifndef PLATFORM_MTS_H
#define PLATFORM_MTS_H

#include <stddef.h>
#include <stdint.h>
#include "platform/platform_export.h"

PF_BEGIN_DECLS

#define MTS_MSG_MAGIC 0xD0BFEEA7u

typedef struct mts_msg {
    uint32_t magic;    /* MTS_MSG_MAGIC before first use */
    uint32_t buf_id;   /* transport's message slot; 0 = none */
    uint32_t buf_gen;  /* slot generation: stale handles are refused */
    uint32_t opcode;
    uint32_t rr_token; /* request/response token */
    uint32_t queue;    /* queue the message was received on */
    uint8_t vdc;       /* offset 24: VDC of the message, counted from 0 */
    uint8_t spare[4];
} mts_msg_t;

#ifdef __cplusplus
static_assert(offsetof(mts_msg_t, vdc) == 24, "VDC byte at offset 24");
#else
_Static_assert(offsetof(mts_msg_t, vdc) == 24, "VDC byte at offset 24");
#endif

/* Source address of a message: sender's node address and SAP. */
typedef struct mts_addr {
    uint32_t node;
    uint32_t sap;
} mts_addr_t;

/*
 * Fill *addr with the sender's address, stamped by the transport.
 * Returns 0; non-zero (and *addr zeroed) for an unknown handle.
 */
PF_API uint32_t mts_saddr_get(const mts_msg_t *msg, mts_addr_t *addr);

/* Printable name of an opcode; never null (thread-local text for unnamed opcodes). */
PF_API const char *mts_opc_name_get(uint32_t opcode);

/* VDC id the queue serves; 0 for an unknown queue. */
PF_API uint16_t mts_get_q_vdc(uint32_t queue);

PF_END_DECLS

#endif
