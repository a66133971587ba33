/*
 * Module-internal operations one part of the library calls in another:
 * message handlers filed by opcode registration, and the two
 * initialisations the per-VDC copies run.
 */
#ifndef QORM_INTERNAL_CALLS_H
#define QORM_INTERNAL_CALLS_H

#include <stdint.h>

#include "platform/mts.h"
#include "qorm/qorm_publisher.h"
#include "qorm/qorm_subscriber.h"
#include "qorm/qorm_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message handlers (queue, message) filed in the message-handler registry. */
uint32_t qorm_sdb_sharedb_update_msg_handler(uint32_t queue, mts_msg_t *msg);      /* update */
uint32_t qorm_sdb_sharedb_create_del_msg_handler(uint32_t queue, mts_msg_t *msg);  /* create/delete */
uint32_t qorm_sdb_sharedb_share_unshare_msg_handler(uint32_t queue, mts_msg_t *msg); /* share/unshare */
uint32_t qorm_sdb_sharedb_token_query_handler(uint32_t queue, mts_msg_t *msg);     /* publisher: token query */

/* One VDC's subscriber initialisation; 0, 15, 1 or the failing step's result. */
uint32_t qorm_sdb_subscriber_internal_init(qorm_sdb_sbcr_init_arg_t *arg);

/*
 * The token query pass for `vdc_id`, sent and awaited on `queue` (which
 * may serve another VDC); results as qorm_query_pblr_for_token.
 */
uint32_t qorm_internal_query_pblr_for_vdc(uint32_t queue, uint16_t vdc_id);

/* Publisher initialisation of a list of SDBs; 0, 1 or 15. */
uint32_t qorm_sdb_publisher_lib_internal_init(qorm_sdb_pblr_init_arg_t *arg);

#ifdef __cplusplus
}
#endif

#endif
