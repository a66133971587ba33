/* SPDX-License-Identifier: Apache-2.0 */
/*
 * adb.h - associative tables: records filed under a key, found, removed
 * and walked in a stable forward order.
 *
 * A table is described once, at creation, by its key type and size and by
 * callbacks. Entries are spread over buckets by the hash callback; inside
 * a bucket they are kept in the order of the ordering callback, so a find
 * costs O(log n) even when every key hashes alike. The forward order is
 * (bucket, ordering).
 *
 * Keys. A key descriptor names a key value by pointer: for a key of size
 * `key_size` the table copies that many bytes from `key` (for string keys
 * that is a word holding the string pointer; the string itself must live
 * as long as the entry). Callbacks get pointers to key values.
 *
 * Iteration. get_next works from any key, filed or not: it returns the
 * first entry after that key. It stays valid while entries are inserted,
 * and after the entry just visited was removed; called with the key it
 * just returned it costs O(1) amortised, so a walk is O(n). Nested walks
 * work (they fall back to O(log n) steps).
 *
 * Printing. adb_print hands each key to the key printer as a one-part
 * chain. For a key of type ADB_KEY_TYPE_STRING (a word holding a string
 * pointer) the part is the string itself; for every other type it points
 * to the table's copy of the key value.
 *
 * Results: 0 = success, else one of ADB_ERR_*. A miss leaves the out
 * record null. Tables are not thread-safe.
 */
#ifndef PLATFORM_ADB_H
#define PLATFORM_ADB_H

#include <stdint.h>
#include <stdio.h>
#include "platform/platform_export.h"

PF_BEGIN_DECLS

#define ADB_ERR_NOT_FOUND 2u    /* no entry under the key */
#define ADB_ERR_NOMEM 12u       /* out of memory */
#define ADB_ERR_DUPLICATE 17u   /* an entry under the key exists */
#define ADB_ERR_INVALID 22u     /* null table/argument, invalid key, wrong key type */
#define ADB_ERR_NO_ENTRY 53u    /* get_first on an empty table; get_next past the end */

#define ADB_MAX_KEY_SIZE 16u

/* Key types the stand-in treats apart when printing; others are plain values. */
#define ADB_KEY_TYPE_VALUE 1u  /* the key value itself, e.g. a u32 */
#define ADB_KEY_TYPE_STRING 2u /* a word holding a pointer to a NUL-terminated string */

typedef struct adb_table adb_table_t;

/* Key descriptor: three words. */
typedef struct adb_key_desc {
    uint32_t key_type;
    uint32_t key_size;
    const void *key; /* points to the key value */
} adb_key_desc_t;

/* One part of a printable key: a chain node. */
typedef struct adb_key_part {
    const struct adb_key_part *next;
    const void *part;
} adb_key_part_t;

typedef uint32_t (*adb_hash_fn)(const void *key_value);
typedef int (*adb_equal_fn)(const void *key_value_a, const void *key_value_b);
typedef int (*adb_comp_fn)(const void *key_value_a, const void *key_value_b);
typedef int (*adb_key_is_valid_fn)(const adb_key_desc_t *desc);
/* Returns a text allocated with the process's mtrack_alloc; the table releases it. */
typedef char *(*adb_print_key_fn)(const adb_key_part_t *parts, uint32_t word, const char **delim_out,
                                  uint32_t *word_out1, uint32_t *word_out2);
typedef const char *(*adb_print_data_fn)(const void *record, uint32_t *word_out);
typedef const char *(*adb_print_heading_fn)(uint32_t a, uint32_t b, uint32_t *word_out);

/* Table description: eleven words, in this order. */
typedef struct adb_params {
    uint32_t key_type;
    uint32_t key_size; /* 1 to ADB_MAX_KEY_SIZE */
    adb_hash_fn hash;
    adb_equal_fn equal;
    adb_comp_fn comp;
    uint32_t options;  /* kept for display; no meaning to the stand-in */
    uint32_t print_parts; /* kept for display; no meaning to the stand-in */
    adb_print_key_fn print_key;
    adb_print_data_fn print_data;
    adb_print_heading_fn print_heading;
    adb_key_is_valid_fn key_is_valid;
} adb_params_t;

/*
 * New table with `num_keys` keys (only 1 is supported). hash, equal and
 * comp are required; null otherwise, or when memory runs out.
 */
PF_API adb_table_t *adb_new(uint32_t num_keys, const adb_params_t *params);

/*
 * File `record` under the key. The key is tested with key_is_valid (when
 * given) before it is hashed. Duplicate keys are refused.
 */
PF_API uint32_t adb_insert(adb_table_t *table, const adb_key_desc_t *key, void *record);

/* Find the record under the key; *record is null on any failure. */
PF_API uint32_t adb_find(adb_table_t *table, const adb_key_desc_t *key, void **record);

/*
 * Remove the entry under the key. With `return_record` non-zero the
 * removed record comes back through *record (null when nothing was removed).
 */
PF_API uint32_t adb_remove(adb_table_t *table, const adb_key_desc_t *key, void **record, uint32_t return_record);

/*
 * First entry in forward order. *key_value points to the table's copy of
 * the entry's key value (valid while the entry is filed).
 * ADB_ERR_NO_ENTRY on an empty table.
 */
PF_API uint32_t adb_fwd_itr_get_first(adb_table_t *table, uint32_t key_type, const void **key_value, void **record);

/* The entry after the key value `current` (which need not be filed). */
PF_API uint32_t adb_fwd_itr_get_next(adb_table_t *table, uint32_t key_type, const void *current,
                                     const void **key_value, void **record);

/* Number of filed entries (0 for a null table). */
PF_API uint32_t adb_count(const adb_table_t *table);

/*
 * Display the table on `out` with its heading, key and record printers,
 * one line per entry; key texts are released after use.
 */
PF_API uint32_t adb_print(adb_table_t *table, FILE *out);

/* Release the table (not the records). */
PF_API void adb_destroy(adb_table_t *table);

PF_END_DECLS

#endif
