/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The first record, in walk order, whose opcodes hold a given opcode: what
 * save before drop looks for on every notification. The registry keeps
 * the answers it has found, per opcode, until its next insert or remove.
 */
#ifndef QORM_INTERNAL_FIRST_CARRIER_H
#define QORM_INTERNAL_FIRST_CARRIER_H

#include <stdint.h>

#include "qorm/qorm_types.h"
#include "platform/adb.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * 0 and *carrier: the first record of `table` carrying `opc` as its
 * create/delete opcode or one of its update opcodes, or null when none
 * does. Otherwise the failing first fetch's result (ADB_ERR_NO_ENTRY for
 * an empty table) and null. The registry's first entry is fetched on
 * every call, as a walk would.
 */
uint32_t qorm_internal_sharedb_first_carrier(adb_table_t *table, uint32_t opc, qorm_sdb_info_t **carrier);

#ifdef __cplusplus
}
#endif

#endif
