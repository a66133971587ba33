/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Module-internal operations of the client flow that other parts of the
 * client flow call: one VDC's subscriber initialisation, the token query
 * pass of a VDC, and publisher initialisation of a list of SDBs (the
 * per-VDC copies run the first and the last).
 */
#ifndef QORM_CLIENT_INTERNAL_CALLS_H
#define QORM_CLIENT_INTERNAL_CALLS_H

#include <stdint.h>

#include "qorm/qorm_publisher.h"
#include "qorm/qorm_subscriber.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One VDC's subscriber initialisation; 0, QORM_ERR_INVALID_ARG, QORM_ERR_NO_MEMORY or the failing step's result. */
uint32_t qorm_sdb_subscriber_internal_init(qorm_sdb_sbcr_init_arg_t *arg);

/*
 * The token query pass for `vdc_id`, sent and awaited on `queue` (which
 * may serve another VDC); results as qorm_query_pblr_for_token.
 */
uint32_t qorm_internal_query_pblr_for_vdc(uint32_t queue, uint16_t vdc_id);

/* Publisher initialisation of a list of SDBs; 0, QORM_ERR_NO_MEMORY or QORM_ERR_INVALID_ARG. */
uint32_t qorm_sdb_publisher_lib_internal_init(qorm_sdb_pblr_init_arg_t *arg);

#ifdef __cplusplus
}
#endif

#endif
