/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_lib.h - library initialisation, process-wide state and the small
 * VDC operations every other part uses.
 *
 * The library initialises itself when it is loaded (ELF constructor) and
 * frees its per-VDC array when it is unloaded. All state is process-wide
 * and unsynchronised: call the library from one thread.
 */
#ifndef QORM_LIB_H
#define QORM_LIB_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "qorm/qorm_types.h"
#include "platform/adb.h"
#include "platform/mts.h"

QORM_BEGIN_DECLS

/* 1 once qorm_sdb_lib_init has run. */
QORM_API extern uint32_t qorm_sdb_lib_init_done;

/*
 * Per-VDC records, indexed by VDC id 0 .. get_max_allowed_vdc() inclusive;
 * null before initialisation, after unload, or when it could not be
 * allocated.
 */
QORM_API extern qorm_vdc_info_t *qorm_global_info;

/* The shared-database registry (by full SDB URI) and the message-handler registry (by opcode). */
QORM_API extern adb_table_t *qorm_sdb_sharedb;
QORM_API extern adb_table_t *qorm_msg_info_db;

/* Last path component of the first command-line word, at most 30 characters. */
QORM_API extern char qorm_proc_name[32];

/* Text of the latest event-history message, and the length formatting it returned. */
QORM_API extern char qorm_err_buf[1024];
QORM_API extern uint32_t qorm_err_buf_prtsz;

/* Source line of the latest failed qorm_sdb_assert. */
QORM_API extern uint16_t __assert_qorm_line;

/* Scratch buffer offered to the service; the library never touches it. */
QORM_API extern char str_buf[128];

/* Context length of the last message seen by qorm_sdb_msg_payload_get. */
QORM_API extern uint32_t qorm_sdb_context_length_returned;

/* The trace file stream; null while closed. */
QORM_API extern FILE *qorm_trc_fstrm;

/*
 * Initialise the library: process name, trace file (setting
 * "enable_qorm_trc"), both registries (the process aborts without them),
 * memory tracking, the per-VDC array (kept when it exists). Always 0.
 * Callers test qorm_sdb_lib_init_done first.
 */
QORM_API uint32_t qorm_sdb_lib_init(void);

/* The id itself, or the current VDC when the id is 0. */
QORM_API uint16_t qorm_init_vdc_id(uint16_t vdc_id);

/* VDC id (1 to 256) of a message's sender, from its node address; 0 (asserted) for a null message. */
QORM_API uint16_t qorm_vdc_id_get(const mts_msg_t *msg);

/* The VDC id the transport reports for a queue, unchanged. */
QORM_API uint16_t qorm_get_vdc_id_from_mts_q(uint32_t queue);

/* 1 when the VDC is a shared-interface VDC for this service, else 0. */
QORM_API uint32_t qorm_is_shared_intf_vdc(uint16_t vdc_id);

/*
 * Record a failed check: when `condition` is 0, keep `line` in
 * __assert_qorm_line and print "Func name: %s Assert line: %d \n" on the
 * standard output. The process goes on.
 */
QORM_API void qorm_sdb_assert(int32_t condition, const char *function, int32_t line);

/* The publisher flag: any value is stored unchanged; 0 until set. */
QORM_API void fu_sdb_set_publisher(uint32_t value);
QORM_API uint32_t fu_sdb_is_publisher(void);

/*
 * Bounded formatting: characters stored, without the terminator; 0 for a
 * null buffer or format, a size below 1, or a formatting error.
 */
QORM_API int32_t fu_vscnprintf(char *buffer, int32_t size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
QORM_API int32_t fu_scnprintf(char *buffer, int32_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

QORM_END_DECLS

#endif
