/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_sharedb.h - the shared-database registry: every SDB record of
 * every VDC, filed under its full SDB URI.
 *
 * The registry holds record pointers; it never copies or frees records.
 * The key value is the pointer to the record's own sdb_uri, which must
 * live as long as the entry. Every key hashes to 0, so entries are kept
 * in URI order (find O(log n), walk O(n)).
 *
 * The registry is changed only through qorm_sdb_sharedb_insert and
 * qorm_sdb_sharedb_remove (a walk's callback removes through the latter
 * too), and a filed record's URI and opcodes stay as filed: what the
 * registry remembers between calls, such as the first record carrying an
 * opcode, holds until its next insert or remove.
 */
#ifndef QORM_SHAREDB_H
#define QORM_SHAREDB_H

#include <stdint.h>

#include "qorm/qorm_types.h"
#include "platform/adb.h"

QORM_BEGIN_DECLS

#define QORM_SHAREDB_KEY_TYPE 2u

/* Print strings: "|" and "Shared Database". */
QORM_API extern const char *sharedb_delim;
QORM_API extern const char *sharedb_heading;

/*
 * A walk callback: (record, argument); a non-zero result is logged only.
 * The argument is a pointer-sized word, so walks can carry a pointer.
 */
typedef uint32_t (*qorm_sdb_walk_fn)(qorm_sdb_info_t *record, uintptr_t arg);

/* New registry table; null (and an assertion record) on failure. */
QORM_API adb_table_t *qorm_sdb_sharedb_new(void);

/*
 * 0 and the record, or the table's non-zero result and null (also for a
 * null URI). The record stays the registry's: valid until it is removed
 * (an unshare, a VDC close or cleanup removes and frees records).
 */
QORM_API uint32_t qorm_sdb_sharedb_find(adb_table_t *table, const char *uri, qorm_sdb_info_t **record);

/*
 * 0 = filed; QORM_SYSERR_FAILURE for a null table; QORM_ERR_INVALID_ARG
 * for a null URI, or a null record (asserted); else the table's error (logged).
 */
QORM_API uint32_t qorm_sdb_sharedb_insert(adb_table_t *table, const char *uri, qorm_sdb_info_t *record);

/*
 * 0, also when nothing is filed under `uri` or the table or `record` is
 * null; QORM_ERR_INVALID_ARG for a null URI. The removed record, or null,
 * comes back through *record.
 */
QORM_API uint32_t qorm_sdb_sharedb_remove(adb_table_t *table, const char *uri, qorm_sdb_info_t **record);

/* First entry in forward order: 0; ADB_ERR_NO_ENTRY for an empty registry; else failure. */
QORM_API uint32_t qorm_sdb_sharedb_fwd_itr_get_first(adb_table_t *table, const char **key, qorm_sdb_info_t **record);

/* The entry after `current`: 0; non-zero when there is none. */
QORM_API uint32_t qorm_sdb_sharedb_fwd_itr_get_next(adb_table_t *table, const char *current, const char **key,
                                                   qorm_sdb_info_t **record);

/*
 * Visit every record; the callback may remove (and free) the record it is
 * given. Callback failures are logged, never returned: 0, or a failing
 * first-entry result other than ADB_ERR_NO_ENTRY.
 */
QORM_API uint32_t qorm_sdb_walk_sharedb_delete(adb_table_t *table, qorm_sdb_walk_fn callback, uintptr_t arg);

/*
 * Visit every record; the callback must not remove the record it is given.
 * A non-zero free_key frees each visited key (the record's sdb_uri) after
 * its visit although the entry stays filed: the library always passes 0.
 */
QORM_API uint32_t qorm_sdb_walk_sharedb_free_db_key(adb_table_t *table, qorm_sdb_walk_fn callback, uintptr_t arg,
                                                   uint32_t free_key);

/* Table callbacks. Key values are pointers to a word holding the URI pointer. */
QORM_API uint32_t qorm_sdb_sharedb_hash_fn(const void *key_value);
QORM_API int qorm_sdb_sharedb_equal_fn(const void *key_value_a, const void *key_value_b);
QORM_API int qorm_sdb_sharedb_comp_fn(const void *key_value_a, const void *key_value_b);
QORM_API int qorm_sdb_sharedb_key_is_valid_fn(const adb_key_desc_t *desc);
QORM_API char *qorm_sdb_sharedb_print_key_fn(const adb_key_part_t *parts, uint32_t word, const char **delim_out,
                                             uint32_t *word_out1, uint32_t *word_out2);
QORM_API const char *qorm_sdb_sharedb_print_type_heading_fn(uint32_t a, uint32_t b, uint32_t *word_out);

QORM_END_DECLS

#endif
