/*
 * A counter that moves on whenever a record is filed in or removed from
 * the shared-database registry through its operations, so a cache of
 * registry answers knows when it is stale.
 */
#ifndef QORM_INTERNAL_SHAREDB_GENERATION_H
#define QORM_INTERNAL_SHAREDB_GENERATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint64_t qorm_internal_sharedb_generation(void);

#ifdef __cplusplus
}
#endif

#endif
