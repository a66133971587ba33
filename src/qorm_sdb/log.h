/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Internal logging of the client library.
 *
 * QORM_DBG / QORM_DBG_ERR send "%s(%d): <text>" (operation name, source
 * line) to the debug channel and the platform's debug printer; each
 * facility is asked first and nothing is formatted unless one wants the
 * level. QORM_EVT_ERR / QORM_EVT_INFO write the event history and echo the
 * text on the debug channel.
 */
#ifndef QORM_INTERNAL_LOG_H
#define QORM_INTERNAL_LOG_H

#include <stdint.h>

#include "platform/sdwrap.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Format into a 512-byte text and send (level, text) on the debug channel. */
void qorm_internal_dbg_record(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* True when the debug channel or the debug printer wants `level`. */
int qorm_internal_dbg_wanted(uint32_t level);

/* Write an event-history event of `event_id` and echo it on the debug channel. */
void qorm_internal_log_event(uint32_t event_id, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

/* A debug message without the "%s(%d): " prefix. */
#define QORM_DBG_RAW(level, ...)                                                   \
    do {                                                                           \
        if (sdwrap_hist_event_subtype_check(QORM_DBG_CHANNEL, (level)) == 0)       \
            qorm_internal_dbg_record((level), __VA_ARGS__);                        \
        if (sdwrap_chk_int((level), 0, 0, 1) != 0)                                 \
            buginf(1, &sdwrap_dbg_modname, 0, __VA_ARGS__);                        \
    } while (0)

#define QORM_DBG(fmt, ...) QORM_DBG_RAW(QORM_DBG_DEBUG, "%s(%d): " fmt, __func__, __LINE__, ##__VA_ARGS__)
/*
 * As QORM_DBG, for code on every message that asked once, into `wanted`,
 * whether debug lines are wanted (qorm_internal_dbg_wanted(QORM_DBG_DEBUG)):
 * off, a line costs a branch; on, it is QORM_DBG.
 */
#define QORM_DBG_IF(wanted, fmt, ...)                                              \
    do {                                                                           \
        if (wanted) QORM_DBG(fmt, ##__VA_ARGS__);                                  \
    } while (0)
/* As QORM_DBG_IF, naming the operation `func` (a helper writing its caller's lines). */
#define QORM_DBG_AT_IF(wanted, func, fmt, ...)                                     \
    do {                                                                           \
        if (wanted) QORM_DBG_AT((func), __LINE__, fmt, ##__VA_ARGS__);             \
    } while (0)
/* As QORM_DBG, naming the operation `func` and line `line` given by the caller. */
#define QORM_DBG_AT(func, line, fmt, ...) QORM_DBG_RAW(QORM_DBG_DEBUG, "%s(%d): " fmt, (func), (line), ##__VA_ARGS__)
#define QORM_DBG_ERR(fmt, ...) QORM_DBG_RAW(QORM_DBG_ERROR, "%s(%d): " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define QORM_EVT_ERR(fmt, ...) \
    qorm_internal_log_event(QORM_ERROR_EVENT, "%s(%d): " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define QORM_EVT_INFO(fmt, ...) \
    qorm_internal_log_event(QORM_INFO_EVENT, "%s(%d): " fmt, __func__, __LINE__, ##__VA_ARGS__)

#define QORM_EVT_ERR_AT(func, line, fmt, ...) \
    qorm_internal_log_event(QORM_ERROR_EVENT, "%s(%d): " fmt, (func), (line), ##__VA_ARGS__)

/* Record a failed check with this function and line. */
#define QORM_ASSERT(cond) qorm_sdb_assert((cond) ? 1 : 0, __func__, __LINE__)
/* As QORM_ASSERT, naming the operation `func`. */
#define QORM_ASSERT_AT(cond, func) qorm_sdb_assert((cond) ? 1 : 0, (func), __LINE__)

/* Never hand a null text to "%s". */
#define QORM_STR(s) ((s) ? (s) : "")

#endif
