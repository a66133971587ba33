/*
 * fu.h - the service framework: sending, receiving and dropping messages
 * on the service's queues, the framework's process record, and the
 * framework's SDB steps.
 */
#ifndef PLATFORM_FU_H
#define PLATFORM_FU_H

#include <stdint.h>

#include "platform/mts.h"
#include "platform/platform_export.h"

PF_BEGIN_DECLS

/* The framework's process record. Only `uuid`, the second word, is read by the library. */
typedef struct fu_global_rec {
    uint32_t flags;
    uint32_t uuid; /* the service's uuid */
    uint32_t sap;  /* the service's SAP */
    uint32_t reserved[5];
} fu_global_rec_t;

PF_API extern fu_global_rec_t fu_global;

/*
 * Receive selector: ten words. Word 0 = 1 selects by the fields below
 * (0 = next message of any kind); word 2 = 2 selects a response, word 3 its
 * request/response token. The other words are zero.
 */
typedef struct fu_mts_recv_sel {
    uint32_t w[10];
} fu_mts_recv_sel_t;

#define FU_MTS_SEL_SELECTIVE 1u
#define FU_MTS_SEL_RESPONSE 2u

/*
 * Send a notification with `opcode` and a copy of `length` payload bytes
 * from `queue` to every queue on which the opcode is registered.
 * Returns the number of receivers (0 = none), or -1 on failure (errno on
 * the queue). *msg (prepared with MTS_MSG_MAGIC) becomes the sent
 * message's handle: its request/response token matches the responses.
 */
PF_API int32_t fu_mts_send_notify(uint32_t queue, uint32_t opcode, const void *payload, uint32_t length,
                                  mts_msg_t *msg);

/* Send a response with a copy of the payload to the sender of `request`. 0 = sent. */
PF_API uint32_t fu_mts_send_response(uint32_t queue, const void *payload, uint32_t length, const mts_msg_t *request,
                                     uint32_t flags);

/*
 * Receive the next message on `queue` matching `selector` (null = any)
 * into *msg. Waits at most the receive slice (setting "mts_recv_timeout_ms",
 * default 1000 ms); 0 = received; non-zero on timeout or failure with the
 * errno on the queue (ETIMEDOUT, ...).
 */
PF_API uint32_t fu_mts_recv(uint32_t queue, mts_msg_t *msg, const fu_mts_recv_sel_t *selector);

/* Release the message a handle refers to (a copied handle works too); the handle can be reused. */
PF_API uint32_t fu_mts_drop(uint32_t queue, mts_msg_t *msg);

/* The framework's step that creates the VDC's SDBs of this service; 0 = done. */
PF_API uint32_t fu_create_sdbs(uint16_t vdc);

/* 1 when this service created the SDB `uri` as its publisher, else 0. */
PF_API uint32_t fu_is_sdb_created_by_pblr(const char *uri);

PF_END_DECLS

#endif
