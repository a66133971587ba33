/* SPDX-License-Identifier: Apache-2.0 */
/*
 * fu.h - the service framework: sending, receiving and dropping messages
 * on the service's queues, the framework's process record, and the
 * framework's SDB steps.
 *
 * Errors. A failing call stores its errno value on the queue it was
 * given (mts_errno_get) and in errno: EBADF the queue is not open,
 * EINVAL a null or unprepared handle (first word not MTS_MSG_MAGIC), a
 * null payload with a length, unknown flags or selector words, EMSGSIZE
 * a payload over 1 MiB, ENOBUFS a receiving queue is full or takes no
 * new sender (cross-process: no slot left in it, this process at its
 * limit of 256 sending slots, or a queue whose owner leaves unread what
 * too many exited senders sent), ENOENT the
 * handle names no held message (dropped, or its queue closed),
 * EHOSTUNREACH the requester's queue is gone, ETIMEDOUT nothing came in
 * the receive slice, ENOMEM.
 *
 * Calls may come from several threads at once (e.g. a test's peer
 * thread answering while the library waits in fu_mts_recv).
 */
#ifndef PLATFORM_FU_H
#define PLATFORM_FU_H

#include <stdint.h>

#include "platform/mts.h"
#include "platform/platform_export.h"

PF_BEGIN_DECLS

/*
 * The framework's process record. Only `uuid`, the second word, is read
 * by the library. The stand-in takes it from PLATFORM_UUID (default
 * 0x1234) when loaded and at pf_reset; tests set it with pf_set_uuid.
 */
typedef struct fu_global_rec {
    uint32_t flags;
    uint32_t uuid; /* the service's uuid */
    uint32_t sap;  /* the service's SAP */
    uint32_t reserved[5];
} fu_global_rec_t;

PF_API extern fu_global_rec_t fu_global;

/*
 * Receive selector: ten words.
 *   w[0] 0: take the next message, whatever it is (as a null selector).
 *   w[0] 1 (FU_MTS_SEL_SELECTIVE): take the first message that passes
 *        every non-zero condition of
 *          w[1] opcode,
 *          w[2] kind: 1 notification, 2 response (FU_MTS_SEL_RESPONSE),
 *          w[3] request/response token (mts_rr_token_get of the request);
 *        messages passed over keep their place and order.
 * Other values of w[0], or w[2] above 2: EINVAL. w[4] to w[9] are not read.
 */
typedef struct fu_mts_recv_sel {
    uint32_t w[10];
} fu_mts_recv_sel_t;

#define FU_MTS_SEL_SELECTIVE 1u
#define FU_MTS_SEL_NOTIFY 1u
#define FU_MTS_SEL_RESPONSE 2u

/* fu_mts_send_response flag: the response refuses the request (mts_is_reject). */
#define FU_MTS_RESP_REJECT 0x1u

/*
 * Send a notification with `opcode` and `length` payload bytes (0: no
 * payload) from `queue`, for one VDC: the one the VDC byte of `msg` names
 * when the queue serves it (its own, a shared VDC, or any for a global
 * service's queue of the default VDC; docs/platform.md), else the queue's
 * own. Sent for the queue's own VDC it goes to every other open queue
 * that serves that VDC and has the opcode registered (mts_options_get not
 * -1, bit MTS_OPT_REGISTERED); sent for another VDC, to the registered
 * queues of that VDC's own services. Each receiver gets its own copy,
 * carrying a fresh request/response token, the sending queue's node
 * address and SAP (mts_saddr_get) and the VDC byte it was sent for.
 *
 * Returns the number of receivers (0 = none), or -1 when nothing was
 * sent. A receiver whose queue is full is not counted and leaves ENOBUFS
 * on `queue` while the others still get the message.
 *
 * `msg` may be null; else it must be prepared (MTS_MSG_MAGIC) and
 * becomes the sent message's handle: its token (mts_rr_token_get)
 * matches the responses. It names no held message; dropping it is a
 * no-op.
 */
PF_API int32_t fu_mts_send_notify(uint32_t queue, uint32_t opcode, const void *payload, uint32_t length,
                                  mts_msg_t *msg);

/*
 * Send a response with a copy of the payload from `queue` to the queue
 * `request` (a received notification, still held) was sent from, with
 * the request's opcode and token. `flags`: 0 or FU_MTS_RESP_REJECT.
 * 0 = sent; else the errno value (see above). The request stays held.
 * The receiving side takes a response from another process only as the
 * answer of a queue its request reached (once per such queue): one to a
 * request that did not come from there (a made-up one) is passed over.
 */
PF_API uint32_t fu_mts_send_response(uint32_t queue, const void *payload, uint32_t length, const mts_msg_t *request,
                                     uint32_t flags);

/*
 * Receive into *msg the first message waiting on `queue` that `selector`
 * (null = any) passes. *msg must be prepared: MTS_MSG_MAGIC in its first
 * word, as a fresh, received or dropped handle has; what else it holds
 * is overwritten, and a message it still named stays held until that
 * message is dropped through a copy.
 *
 * Waits at most the receive slice: the platform setting
 * "mts_recv_timeout_ms" of this process, read when the call has to
 * wait; unset, 0 or negative: 1000 ms. 0 = received; else the errno
 * value (ETIMEDOUT, EBADF also when the queue closes during the wait,
 * EINVAL) and *msg untouched.
 *
 * A received message stays held, and counts against its queue's depth,
 * until it is dropped.
 */
PF_API uint32_t fu_mts_recv(uint32_t queue, mts_msg_t *msg, const fu_mts_recv_sel_t *selector);

/*
 * Release the message a handle names (a copy of the received handle
 * works too) and empty *msg (zeroed, MTS_MSG_MAGIC kept) for reuse.
 * 0 also for a handle that names nothing (sent or emptied); ENOENT for
 * one whose message is gone already (dropped through another copy):
 * nothing else happens, so dropping twice is harmless.
 */
PF_API uint32_t fu_mts_drop(uint32_t queue, mts_msg_t *msg);

/* The framework's step that creates the VDC's SDBs of this service; 0 = done. The stand-in does nothing else. */
PF_API uint32_t fu_create_sdbs(uint16_t vdc);

/*
 * 1 when this service created the SDB `uri` as its publisher, else 0
 * (null too). The stand-in answers from the URIs marked with
 * pf_set_created_by_pblr (testkit.h).
 */
PF_API uint32_t fu_is_sdb_created_by_pblr(const char *uri);

PF_END_DECLS

#endif
