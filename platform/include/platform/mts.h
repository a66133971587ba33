/* SPDX-License-Identifier: Apache-2.0 */
/*
 * mts.h - message transport (MTS): messages, queues, opcodes.
 *
 * A message handle is a caller-owned 29-byte record (padded to 32) that
 * refers to a message held by the transport; nothing the transport needs
 * lies beyond byte 28, so a 29-byte copy is a full copy. Byte 24 of the
 * handle is the message's VDC counted from 0: the served VDC - 1 of the
 * queue that sent it. A handle used for sending or receiving starts
 * zeroed with MTS_MSG_MAGIC in its first word. A received handle, and
 * every copy of it, names its message until the message is dropped
 * (fu.h) or its queue closes; after that the accessors below answer as
 * for an unknown handle (0, null, non-zero result).
 *
 * Every message carries a request/response token, non-zero: a fresh one
 * per notification, the request's one in a response.
 *
 * All calls are thread-safe.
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
    uint32_t buf_id;   /* transport's message slot; 0 = names no held message */
    uint32_t buf_gen;  /* slot generation: stale handles are refused */
    uint32_t opcode;
    uint32_t rr_token; /* request/response token */
    uint32_t queue;    /* queue the message was received on, or sent from */
    uint8_t vdc;       /* offset 24: VDC of the message, counted from 0 */
    uint8_t spare[4];
} mts_msg_t;

PF_STATIC_ASSERT(offsetof(mts_msg_t, vdc) == 24, "VDC byte at offset 24");

/* Source address of a message: sender's node address and SAP. */
typedef struct mts_addr {
    uint32_t node;
    uint32_t sap;
} mts_addr_t;

/*
 * Fill *addr with the sender's address, stamped by the transport from
 * the sending queue. Returns 0; non-zero (and *addr zeroed) for a null
 * argument or a handle that names no held message.
 */
PF_API uint32_t mts_saddr_get(const mts_msg_t *msg, mts_addr_t *addr);

/* Printable name of an opcode; never null (thread-local text for unnamed opcodes). */
PF_API const char *mts_opc_name_get(uint32_t opcode);

/*
 * VDC id the queue serves; 0 for a queue that is not open. A VDC set
 * with pf_set_q_vdc (testkit.h) for that number wins.
 */
PF_API uint16_t mts_get_q_vdc(uint32_t queue);

/* ---- message accessors (the library reads messages it is handed) ---- */

/* Opcode of the message (a response has its request's); 0 for an unknown handle. */
PF_API uint32_t mts_opc_get(const mts_msg_t *msg);

/* Payload of the message, valid until it is dropped; null when it has none or the handle is unknown. */
PF_API void *mts_payload_get(const mts_msg_t *msg);

/* Exact payload size in bytes; 0 without payload. */
PF_API uint32_t mts_payload_size(const mts_msg_t *msg);

/* 1 when the message is a response sent with FU_MTS_RESP_REJECT (fu.h), else 0. */
PF_API uint32_t mts_is_reject(const mts_msg_t *msg);

/* Synchronous-event word: 1 for a response (the answer to a request), 0 otherwise. */
PF_API uint32_t mts_sync_event_get(const mts_msg_t *msg);

/*
 * Request/response token of a received message, or of a sent one (the
 * handle fu_mts_send_notify filled); 0 for an unknown handle.
 */
PF_API uint32_t mts_rr_token_get(const mts_msg_t *msg);

/* ---- queues ---- */

/* Last error (an errno value) stored on the queue; 0 = none yet; EBADF for a queue that is not open. */
PF_API int32_t mts_errno_get(uint32_t queue);

/*
 * The queue of the same service (SAP) as `queue` that serves VDC
 * (vdc_minus_1 + 1), the one opened first if several do;
 * 0xFFFFFFFF when none does or `queue` is not open.
 */
PF_API uint32_t mts_get_vdc_q(uint32_t queue, uint8_t vdc_minus_1);

/*
 * Options of `opcode` on `queue`; -1 = none set (also for a queue that
 * is not open). Bit 0x10 registered, bit 0x1 persistent.
 */
PF_API int16_t mts_options_get(uint32_t queue, uint32_t opcode);

/*
 * Set the options of `opcode` on `queue`; -1 clears them. 0, or -1 on
 * failure with the errno value on the queue and in errno: EBADF, EPERM
 * (another process's queue: only its owner sets its options), ENOSPC
 * (options for 65536 opcodes already), ENOMEM.
 */
PF_API int32_t mts_options_set(uint32_t queue, uint32_t opcode, int16_t options);

#define MTS_OPT_PERSISTENT 0x1
#define MTS_OPT_REGISTERED 0x10

PF_END_DECLS

#endif
