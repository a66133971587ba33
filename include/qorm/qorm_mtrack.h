/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_mtrack.h - memory tracking.
 *
 * When the process carries the platform memory tracker (all fourteen
 * mtrack_int_* functions, found at run time by name), every block of the
 * library is charged to uuid 404 and a memory type; otherwise the C
 * allocator is used. Every block of n bytes asks for (n + 8) & ~3 bytes
 * underneath; n above 0xFFFFFFF7 fails.
 *
 * The reporting operations forward to the tracker for the service and do
 * nothing (0) when tracking is off; the library calls none of them.
 */
#ifndef QORM_MTRACK_H
#define QORM_MTRACK_H

#include <stdint.h>

#include "qorm/qorm_types.h"
#include "platform/mtrack_int.h"

QORM_BEGIN_DECLS

/* 1 once all fourteen tracker functions were found. */
QORM_API extern uint32_t use_mtrack;

QORM_API extern mtrack_int_init_t mtrack_init_fn;
QORM_API extern mtrack_int_uninit_t mtrack_uninit_fn;
QORM_API extern mtrack_int_alloc_t mtrack_alloc_fn;
QORM_API extern mtrack_int_realloc_t mtrack_realloc_fn;
QORM_API extern mtrack_int_free_t mtrack_free_fn;
QORM_API extern mtrack_int_ignore_alloc_abort_t mtrack_ignr_alloc_abrt_fn;
QORM_API extern mtrack_int_print_stats_t mtrack_print_stats_fn;
QORM_API extern mtrack_int_print_stats_uuid_t mtrack_print_stats_uuid_fn;
QORM_API extern mtrack_int_cli_dump_memstats_t mtrack_cli_print_stats_uuid_fn;
QORM_API extern mtrack_int_cli_detail_dump_memstats_t mtrack_cli_detail_print_stats_fn;
QORM_API extern mtrack_int_cli_trcbk_dump_memstats_t mtrack_cli_trcbk_print_stats_fn;
QORM_API extern mtrack_int_cli_en_trcbk_t mtrack_cli_en_trcbk_fn;
QORM_API extern mtrack_int_cli_show_trcbk_count_t mtrack_cli_show_trcbk_count_fn;
QORM_API extern mtrack_int_add_memtypename_t mtrack_add_memtypename_fn;

/*
 * Bind the tracker: look up mtrack_int_init (stop when absent), call it
 * with the arguments, then look up the other thirteen in order, stopping
 * at the first missing one. use_mtrack becomes 1 only when all were found.
 */
QORM_API void mtrack_init(const char *client, uint32_t uuid, const char **type_names, uint32_t count);

/* A block of (size + 8) & ~3 bytes, not cleared; null on failure. */
QORM_API void *mtrack_alloc(uint32_t uuid, uint32_t type, uint32_t size);
QORM_API void *mtrack_realloc(void *block, uint32_t size);
QORM_API void mtrack_free(void *block);

/*
 * The reporting operations, for the service: a, b and c are handed to the
 * tracker's function unchanged (the library gives them no meaning); 0, or
 * nothing, while tracking is off.
 */
QORM_API void mtrack_uninit(uint32_t a);
QORM_API uint32_t mtrack_add_memtypename(uint32_t a, uint32_t b, uint32_t c);
QORM_API uint32_t mtrack_ignore_alloc_abort(uint32_t a);
QORM_API uint32_t mtrack_print_stats(uint32_t a, uint32_t b);
QORM_API uint32_t mtrack_print_stats_uuid(uint32_t a, uint32_t b, uint32_t c);
QORM_API uint32_t mtrack_cli_print_stats_uuid(uint32_t a, uint32_t b, uint32_t c);
QORM_API void mtrack_cli_print_stats(uint32_t a, uint32_t b);
QORM_API void mtrack_cli_detail_print_stats(uint32_t a, uint32_t b);
QORM_API void mtrack_cli_trcbk_print_stats(uint32_t a, uint32_t b);
QORM_API void mtrack_cli_show_trcbk_count(uint32_t a, uint32_t b);

/* Name of a memory type, or null past the table. */
QORM_API const char *__qorm_sdb_mem_type_t_find(uint32_t value);
/* Memory type of a name, compared without case; 0 when none matches. */
QORM_API uint32_t __qorm_sdb_mem_type_t_str2enum(const char *name);

QORM_END_DECLS

#endif
