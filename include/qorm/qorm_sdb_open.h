/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_sdb_open.h - opening and closing SDBs.
 *
 * Open chooses the mode: LATEST when the record's VDC reads latest or the
 * record has no query opcode; TOKEN otherwise, with the record's context
 * (read from the tokens store when the record has none). A TOKEN-mode
 * record without any context returns QORM_OPEN_NEEDS_TOKEN: its publisher
 * must be asked.
 * Close deletes the SDB's stored context and closes the SDB if this
 * library opened it; the in-memory context survives.
 */
#ifndef QORM_SDB_OPEN_H
#define QORM_SDB_OPEN_H

#include <stdint.h>

#include "qorm/qorm_types.h"

QORM_BEGIN_DECLS

#define QORM_OPEN_NEEDS_TOKEN 11u

/*
 * Open the SDB (record, or found by uri when null). 0 = open (or already
 * open here); QORM_SYSERR_NOT_MAINTAINED for an unknown uri;
 * QORM_OPEN_NEEDS_TOKEN when a token is needed; SDB_ERR_ALREADY_OPEN when
 * the SDB library has it open already;
 * else the SDB library's answer.
 */
QORM_API uint32_t qorm_sdb_sharedb_open(const char *uri, qorm_sdb_info_t *record);

/*
 * Close the SDB. The record's rcode after the close; 0 for an unknown uri;
 * QORM_SYSERR_FAILURE for a null uri; the tokens store's error when the
 * context could not be deleted (the SDB then stays open).
 */
QORM_API uint32_t qorm_sdb_sharedb_close(const char *uri, qorm_sdb_info_t *record);

/* A publisher's close of one of its SDBs by name. */
QORM_API uint32_t qorm_sdb_publisher_lib_close(const char *uri);

QORM_END_DECLS

#endif
