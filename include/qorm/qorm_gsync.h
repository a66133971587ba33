/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_gsync.h - standby synchronisation of a VDC's tokens store.
 *
 * The active side copies the store of the message sender's VDC into the
 * transfer file "<directory>/<file prefix>_sdb_tokens"; the standby side
 * recreates its store empty and fills it from the received file. How the
 * file travels between the supervisors is the service's business.
 */
#ifndef QORM_GSYNC_H
#define QORM_GSYNC_H

#include <stdint.h>

#include "qorm/qorm_types.h"

QORM_BEGIN_DECLS

/*
 * Active side. 0 (also without a store), or the PSS error that stopped the
 * copy; QORM_SYSERR_FAILURE (asserted) for a null message, a sender's VDC
 * outside the array, or a transfer file name that cannot be formed.
 */
QORM_API uint32_t qorm_sdb_gsync_snapshot(const mts_msg_t *msg, const char *directory);

/*
 * Standby side. 0 (also without a store, and when the transfer file
 * cannot be opened: the store is then untouched); else the error of the
 * store's recreation or of the copy. QORM_SYSERR_FAILURE (asserted) for a
 * null message or a sender's VDC outside the array.
 */
QORM_API uint32_t qorm_sdb_gsync_ready(const mts_msg_t *msg, const char *directory);

QORM_END_DECLS

#endif
