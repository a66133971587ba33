/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_log.h - event kinds, the event-history record printer and the
 * service's trace file.
 *
 * The library reports on two platform facilities: the debug channel
 * QORM_DBG_CHANNEL (levels QORM_DBG_ERROR and QORM_DBG_DEBUG) with the
 * platform's debug printer, and the event history of uuid QORM_HIST_UUID
 * (event code (404 << 16) | event id). Nothing is formatted when neither
 * debug facility wants a level.
 */
#ifndef QORM_LOG_H
#define QORM_LOG_H

#include <stdint.h>

#include "qorm/qorm_types.h"

QORM_BEGIN_DECLS

#define QORM_DBG_CHANNEL 0x730000u
#define QORM_DBG_ERROR 100u
#define QORM_DBG_DEBUG 101u

#define QORM_UNKNOWN_EVENT 0u
#define QORM_ERROR_EVENT 1u
#define QORM_INFO_EVENT 2u
#define QORM_EVENT_CODE(id) ((QORM_HIST_UUID << 16) | (id))

/* "QORM-UNKNOWN", "QORM-ERROR", "QORM-INFO", or "QORM-INVALID" for any other id. */
QORM_API const char *qorm_event2str(uint32_t event_id);

/*
 * Print one event-history record for the platform's display: the header
 * through the platform, then (events 1 and 2 only) "    %s\n". A null
 * text prints "NULL buffer pointer".
 */
QORM_API void qorm_hist_print_event(const char *text, uint32_t a, uint16_t event_id, uint32_t b, uint32_t c,
                                    uint32_t d);

/*
 * Open (non-zero) or close (0) the trace file "/vexa/tmp/qorm_trc_<proc>.<pid>".
 * It is opened for appending and reading without following a symbolic
 * link, and removed when closed. 0; QORM_SYSERR_FAILURE when it already
 * is in the requested state; QORM_SYSERR_ERRNO_BASE | (errno & 0xFFF)
 * when the open or close failed.
 */
QORM_API uint32_t qorm_sdb_trace_enable(int32_t enable);

QORM_END_DECLS

#endif
