/* SPDX-License-Identifier: Apache-2.0 */
/*
 * sdwrap.h - event history and debug output of the platform.
 *
 * Two facilities:
 *  - the debug channel: records of (u32 level, NUL-terminated text) sent
 *    on a channel, each level filtered by sdwrap_hist_event_subtype_check;
 *  - the event history of a uuid: persistent text events under an event
 *    code and instance, registered once per uuid.
 * plus the platform's debug printer buginf, gated by sdwrap_chk_int.
 *
 * In the stand-in both filters are off by default, so callers that test
 * them first format nothing. Tests turn levels on and read every record
 * back through testkit.h.
 *
 * A service developer turns printer levels on from the environment:
 * PLATFORM_DEBUG is a comma-separated list of levels, by number or name:
 * "error" (100, the client library's errors), "debug" (101, its debug
 * lines), "platform" (SDWRAP_LEVEL_PLATFORM, the stand-in's own notes,
 * such as why a delivery reached nobody), "all" (every level), e.g.
 * PLATFORM_DEBUG=all. Read at the first check (again after pf_reset).
 * The printer then writes its texts to standard error as well; without
 * PLATFORM_DEBUG it does so only with PLATFORM_DEBUG_STDERR=1, and
 * PLATFORM_DEBUG_STDERR=0 keeps them in memory in both cases.
 */
#ifndef PLATFORM_SDWRAP_H
#define PLATFORM_SDWRAP_H

#include <stdint.h>
#include "platform/platform_export.h"

PF_BEGIN_DECLS

/* Printer level of the stand-in's own notes (PLATFORM_DEBUG=platform). */
#define SDWRAP_LEVEL_PLATFORM 1u

/* Debug-printer module name, handed to buginf by address. */
typedef struct sdwrap_modname {
    char name[32];
} sdwrap_modname_t;

PF_API extern sdwrap_modname_t sdwrap_dbg_modname;

/* 0 when records of `level` are to be recorded on `channel`; else non-zero. */
PF_API uint32_t sdwrap_hist_event_subtype_check(uint32_t channel, uint32_t level);

/* Record `length` bytes of `record` on `channel`. Returns 0. */
PF_API uint32_t sdwrap_hist_event(uint32_t channel, uint32_t length, const void *record);

/* Non-zero when the debug printer is on for `level`. */
PF_API uint32_t sdwrap_chk_int(uint32_t level, uint32_t a, uint32_t b, uint32_t c);

/* The platform's debug printer (printf-like). Returns 0. */
PF_API uint32_t buginf(uint32_t flag, const sdwrap_modname_t *module, uint32_t a, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* Register the event history of `uuid` with `num_inst` instances. 0 = done. */
PF_API uint32_t sdwrap_hist_init_for_uuid_multiinst(uint32_t uuid, uint32_t a, uint32_t num_inst);

/* Register instance `inst` of `uuid` with a buffer of `size` bytes. 0 = done. */
PF_API uint32_t sdwrap_hist_init_for_uuid_inst(uint32_t uuid, uint32_t inst, uint32_t a, uint32_t size,
                                               uint32_t b, uint32_t c);

/*
 * Log one event: `length` bytes of `text` (the terminator included) under
 * event `code` in instance `inst` of `uuid`'s history. Returns 0.
 */
PF_API uint32_t sdwrap_his_log_event_for_uuid_inst(uint32_t uuid, uint32_t code, uint32_t inst, uint32_t a,
                                                   uint32_t length, const char *text);

/* Print the header of one displayed event-history record to standard output. */
PF_API void sdwrap_hist_print_event_header(uint32_t d, const char *name, uint32_t a, uint32_t b, uint32_t c);

PF_END_DECLS

#endif
