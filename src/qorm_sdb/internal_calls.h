/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Module-internal operations of the SDB module that other parts call: the
 * message handlers filed by opcode registration, and the context population
 * the update handler calls.
 */
#ifndef QORM_INTERNAL_CALLS_H
#define QORM_INTERNAL_CALLS_H

#include <stdint.h>

#include "platform/mts.h"
#include "platform/sdb.h"
#include "qorm/qorm_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message handlers (queue, message) filed in the message-handler registry. */
uint32_t qorm_sdb_sharedb_update_msg_handler(uint32_t queue, mts_msg_t *msg);      /* update */
uint32_t qorm_sdb_sharedb_create_del_msg_handler(uint32_t queue, mts_msg_t *msg);  /* create/delete */
uint32_t qorm_sdb_sharedb_share_unshare_msg_handler(uint32_t queue, mts_msg_t *msg); /* share/unshare */
uint32_t qorm_sdb_sharedb_token_query_handler(uint32_t queue, mts_msg_t *msg);     /* publisher: token query */

/* The update handler, for a caller that asked already whether debug lines are wanted. */
uint32_t qorm_internal_update_msg_handler(uint32_t queue, mts_msg_t *msg, int dbg_wanted);

/* populate_sdb_context, for a caller that asked already whether debug lines are wanted. */
uint32_t qorm_internal_populate_sdb_context(mts_msg_t *msg, sdb_context_entry_t *entries, uint32_t count,
                                            int dbg_wanted);

#ifdef __cplusplus
}
#endif

#endif
