/* SPDX-License-Identifier: Apache-2.0 */
/*
 * mtrack_int.h - the platform memory tracker's entry points.
 *
 * The tracker is optional: the client library looks these names up at run
 * time (dlsym with RTLD_DEFAULT) and binds them only when all fourteen
 * exist. The stand-in does not provide them; a process that wants tracking
 * links a tracker that defines them and exports them (-rdynamic).
 * The signatures below are what the client library calls.
 */
#ifndef PLATFORM_MTRACK_INT_H
#define PLATFORM_MTRACK_INT_H

#include <stdint.h>

typedef uint32_t (*mtrack_int_init_t)(const char *client, uint32_t uuid, const char **type_names, uint32_t count);
typedef uint32_t (*mtrack_int_uninit_t)(uint32_t a);
typedef void *(*mtrack_int_alloc_t)(uint32_t uuid, uint32_t type, uint32_t size, uint32_t flags);
typedef void *(*mtrack_int_realloc_t)(void *block, uint32_t size, uint32_t flags);
typedef void (*mtrack_int_free_t)(void *block, uint32_t flags);
typedef uint32_t (*mtrack_int_ignore_alloc_abort_t)(uint32_t a);
typedef uint32_t (*mtrack_int_print_stats_t)(uint32_t a, uint32_t b);
typedef uint32_t (*mtrack_int_print_stats_uuid_t)(uint32_t a, uint32_t b, uint32_t c);
typedef uint32_t (*mtrack_int_cli_dump_memstats_t)(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
typedef uint32_t (*mtrack_int_cli_detail_dump_memstats_t)(uint32_t a, uint32_t b);
typedef uint32_t (*mtrack_int_cli_trcbk_dump_memstats_t)(uint32_t a, uint32_t b);
typedef uint32_t (*mtrack_int_cli_en_trcbk_t)(uint32_t a, uint32_t b);
typedef uint32_t (*mtrack_int_cli_show_trcbk_count_t)(uint32_t a, uint32_t b);
typedef uint32_t (*mtrack_int_add_memtypename_t)(uint32_t a, uint32_t b, uint32_t c);

#endif
