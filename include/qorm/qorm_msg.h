/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_msg.h - the message path of a service: every MTS message it
 * receives goes through qorm_sdb_process_msg; a notification's own data is
 * found with qorm_sdb_msg_payload_get; just before the service drops a
 * notification it calls qorm_pre_mts_drop, which (TOKEN mode) stores the
 * notified SDB's context in the VDC's tokens store.
 *
 * Every message comes from outside the process: nothing here reads outside
 * a message's payload, whatever its bytes say.
 */
#ifndef QORM_MSG_H
#define QORM_MSG_H

#include <stdint.h>

#include "qorm/qorm_types.h"
#include "platform/mts.h"
#include "platform/sdb.h"

QORM_BEGIN_DECLS

/* ---- dispatch ---- */

/*
 * Hand a received message to the library. Its VDC is byte 24 of the
 * handle plus 1. When that VDC's subscriber initialisation is done (or the
 * service is a publisher) sdb_dispatch sees it first; in an initialised
 * VDC the handler filed for its opcode then runs with (queue, message).
 * Results: QORM_ERR_INVALID_ARG for a null message; 0 when nothing was done (VDC not
 * initialised and not a publisher, or no handler); QORM_SYSERR_MSG_CONSUMED
 * when sdb_dispatch took it; sdb_dispatch's answer in a VDC not
 * initialised (publisher); else the handler's result.
 */
QORM_API uint32_t qorm_sdb_process_msg(uint32_t queue, mts_msg_t *msg);

/*
 * Where the service's data begins in a notification's payload: behind the
 * context area, or at the update header's fsm_offset. Stores the context
 * length in qorm_sdb_context_length_returned. Null (and an assertion
 * record) when the message has no payload, its context area cannot be
 * read or lies beyond the payload, the flag bit is set with fewer than 4
 * bytes left, the update header does not decode, or fsm_offset lies
 * beyond the payload or inside the header. The pointer is into the
 * message's payload, borrowed: valid until the message is dropped.
 */
QORM_API uint8_t *qorm_sdb_msg_payload_get(mts_msg_t *msg);

/* ---- handlers ---- */

/*
 * TOKEN mode of the sender's VDC only: copy each listed SDB's context into
 * its record (records without query opcode are left alone). 0; the
 * registry lookup result of the last entry; QORM_ERR_NO_MEMORY when a context buffer could
 * not be allocated (that record is left without context, later entries
 * unvisited); QORM_ERR_INVALID_ARG for a null message, or null entries with a count.
 */
QORM_API uint32_t populate_sdb_context(mts_msg_t *msg, sdb_context_entry_t *entries, uint32_t count);

/* The registered create/delete handler: the result of the _ver handler. */
QORM_API uint32_t qorm_sdb_sharedb_create_del_msg_handler(uint32_t queue, mts_msg_t *msg);

/*
 * Open (action 1) or close (action 2) the announced SDB; a context area
 * behind the record is taken over first (TOKEN mode), and when it cannot
 * be read or names an SDB not filed, nothing is opened or closed.
 * QORM_SYSERR_MSG_CONSUMED; QORM_SYSERR_FAILURE for a null message.
 */
QORM_API uint32_t qorm_sdb_sharedb_create_del_msg_handler_ver(uint32_t queue, mts_msg_t *msg);

/* The first form: no context area is looked for. Same results. */
QORM_API uint32_t qorm_sdb_sharedb_create_del_msg_handler_old(uint32_t queue, mts_msg_t *msg);

/*
 * Take over the context area at `offset` of the payload (TOKEN mode only).
 * 0; the SDB library's failure to read the area; QORM_SYSERR_BAD_PAYLOAD
 * when the area does not start inside the payload; the lookup failure
 * when its first SDB is not filed; QORM_ERR_INVALID_ARG for a null message.
 */
QORM_API uint32_t qorm_sdb_handle_create_del_msg(mts_msg_t *msg, uint32_t offset);

/* ---- saving the context before a message is dropped ---- */

/* The request handed to every SDB record while the registry is walked. */
typedef struct qorm_sdb_save_ctx_arg {
    uint32_t opc;   /* opcode of the message */
    uint32_t saved; /* 1 once a matching record has run the save step */
    mts_msg_t *msg; /* the message about to be dropped */
} qorm_sdb_save_ctx_arg_t;

/*
 * Call before dropping a message: in a TOKEN-mode VDC, the SDB named first
 * in the message's context list gets its in-memory context stored, once,
 * by the first record whose opcodes hold the message's opcode. Rejected
 * messages and LATEST VDCs store nothing. 0, or the walk's own failure;
 * QORM_ERR_INVALID_ARG for a null message.
 */
QORM_API uint32_t qorm_pre_mts_drop(uint32_t queue, mts_msg_t *msg);

/* One record's visit: 0 (QORM_ERR_INVALID_ARG for a null argument). */
QORM_API uint32_t qorm_sdb_save_context(qorm_sdb_info_t *record, qorm_sdb_save_ctx_arg_t *request);

/* The save step for a create/delete (flag non-zero) or update message. Always 0. */
QORM_API uint32_t qorm_sdb_save_context_before_mts_drop(qorm_sdb_save_ctx_arg_t *request, int32_t create_del);

/*
 * 1 when `opc` is the record's create/delete opcode (*create_del set to 1;
 * tested first) or one of its update opcodes; else 0.
 */
QORM_API uint32_t qorm_is_opc_in_sdb_opc_list(const qorm_sdb_info_t *record, uint32_t opc, uint32_t *create_del);

QORM_END_DECLS

#endif
