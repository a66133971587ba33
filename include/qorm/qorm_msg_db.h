/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_msg_db.h - the message-handler registry: one record per MTS opcode
 * the library handles, saying what kind of message it carries and which
 * handler takes it. Records stay filed for the life of the process.
 */
#ifndef QORM_MSG_DB_H
#define QORM_MSG_DB_H

#include <stdint.h>

#include "qorm/qorm_types.h"
#include "platform/adb.h"

QORM_BEGIN_DECLS

#define QORM_MSG_DB_KEY_TYPE 1u

/* Print strings: "|" and "MTS MSG". */
QORM_API extern const char *resrc_delim;
QORM_API extern const char *mts_msg_info_heading;

/* A zeroed record (type 9), or null (and an assertion record). */
QORM_API qorm_sdb_mts_msg_info_t *qorm_sdb_mts_msg_info_new(void);
/* Free a record; null does nothing. Always 0. */
QORM_API uint32_t qorm_sdb_mts_msg_info_destroy(qorm_sdb_mts_msg_info_t *record);

/* New registry table; null (and an assertion record) on failure. */
QORM_API adb_table_t *qorm_sdb_mts_msg_db_info_new(void);

/* 0 = filed; QORM_SYSERR_FAILURE for a null table; else the table's error (logged). */
QORM_API uint32_t qorm_sdb_mts_msg_db_insert(adb_table_t *table, uint32_t opcode, qorm_sdb_mts_msg_info_t *record);

/* Always 0: *record is the filed record or null. */
QORM_API uint32_t qorm_sdb_mts_msg_adb_find(adb_table_t *table, uint32_t opcode, qorm_sdb_mts_msg_info_t **record);

/* Always 0: the removed record or null comes back through *record. */
QORM_API uint32_t qorm_sdb_mts_msg_db_remove(adb_table_t *table, uint32_t opcode, qorm_sdb_mts_msg_info_t **record);

/* Table callbacks. Key values are pointers to the u32 opcode. */
QORM_API uint32_t qorm_sdb_mts_msg_db_hash_fn(const void *key_value);
QORM_API int qorm_sdb_mts_msg_db_equal_fn(const void *key_value_a, const void *key_value_b);
QORM_API int qorm_sdb_mts_msg_db_comp_fn(const void *key_value_a, const void *key_value_b);
QORM_API int qorm_sdb_mts_msg_db_key_is_valid_fn(const adb_key_desc_t *desc);
QORM_API char *qorm_sdb_mts_msg_db_print_key_fn(const adb_key_part_t *parts, uint32_t word, const char **delim_out,
                                                uint32_t *word_out1, uint32_t *word_out2);
QORM_API const char *qorm_sdb_mts_msg_db_print_type_heading_fn(uint32_t a, uint32_t b, uint32_t *word_out);

QORM_END_DECLS

#endif
