/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_sdb_info.h - SDB records: built from a caller's description, filed
 * in the shared-database registry under the full SDB URI, destroyed with
 * everything they own.
 */
#ifndef QORM_SDB_INFO_H
#define QORM_SDB_INFO_H

#include <stdint.h>

#include "qorm/qorm_types.h"

QORM_BEGIN_DECLS

/* A zero-filled record (memory type 1), or null. */
QORM_API qorm_sdb_info_t *qorm_sdb_info_new(void);

/*
 * Build a record from `desc` and file it. 0: *record set. Otherwise QORM_ERR_INVALID_ARG
 * (missing argument, no name, non-global SDB without update opcodes, no
 * memory for the opcode array), QORM_ERR_NO_MEMORY (no memory for the record, a name copy
 * or the key) or the registry's insert error; everything built so far is
 * released and *record is untouched.
 */
QORM_API uint32_t qorm_sdb_info_constructor(const qorm_sdb_desc_t *desc, qorm_sdb_info_t **record);

/*
 * Release a record and everything it owns (names, key, opcodes, context).
 * It must not be filed any more. 0, or QORM_ERR_INVALID_ARG for a null record.
 */
QORM_API uint32_t qorm_sdb_info_destroy(qorm_sdb_info_t *record);

QORM_END_DECLS

#endif
