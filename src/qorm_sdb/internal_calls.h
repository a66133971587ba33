/*
 * Module-internal operations of the SDB module that other parts call: the
 * message handlers filed by opcode registration.
 */
#ifndef QORM_INTERNAL_CALLS_H
#define QORM_INTERNAL_CALLS_H

#include <stdint.h>

#include "platform/mts.h"
#include "qorm/qorm_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message handlers (queue, message) filed in the message-handler registry. */
uint32_t qorm_sdb_sharedb_update_msg_handler(uint32_t queue, mts_msg_t *msg);      /* update */
uint32_t qorm_sdb_sharedb_create_del_msg_handler(uint32_t queue, mts_msg_t *msg);  /* create/delete */
uint32_t qorm_sdb_sharedb_share_unshare_msg_handler(uint32_t queue, mts_msg_t *msg); /* share/unshare */
uint32_t qorm_sdb_sharedb_token_query_handler(uint32_t queue, mts_msg_t *msg);     /* publisher: token query */

#ifdef __cplusplus
}
#endif

#endif
