/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Typed allocation and release. Every block the library owns comes from
 * here: charged to uuid 404 and a memory type, zero-filled, logged with
 * the module, function and line of the place that allocates.
 *
 * Each module defines QORM_MODULE (its module path) before using the
 * QORM_MALLOC / QORM_FREE macros.
 */
#ifndef QORM_INTERNAL_TYPED_ALLOC_H
#define QORM_INTERNAL_TYPED_ALLOC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A zero-filled block of `size` bytes, or null (logged either way). */
void *qorm_internal_typed_malloc(const char *module, int line, const char *function, uint32_t type, uint32_t size);

/* Log, release *block and set it to null; a null `block` does nothing. */
void qorm_internal_typed_free(const char *module, int line, const char *function, void **block);

/*
 * As the two above, for code on every message that asked once, into
 * `wanted`, whether debug lines are wanted (qorm_internal_dbg_wanted
 * (QORM_DBG_DEBUG)): off, the allocation's line costs nothing more; on,
 * it is written as above. A failure is logged as above either way.
 */
void *qorm_internal_typed_malloc_if(const char *module, int line, const char *function, uint32_t type, uint32_t size,
                                    int wanted);
void qorm_internal_typed_free_if(const char *module, int line, const char *function, void **block, int wanted);

#ifdef __cplusplus
}
#endif

#define QORM_MALLOC(type, size) qorm_internal_typed_malloc(QORM_MODULE, __LINE__, __func__, (type), (size))
#define QORM_FREE(pp) qorm_internal_typed_free(QORM_MODULE, __LINE__, __func__, reinterpret_cast<void **>(pp))
/* As above, logged under the operation `func` at `line` that a helper works for. */
#define QORM_MALLOC_AT(func, line, type, size) qorm_internal_typed_malloc(QORM_MODULE, (line), (func), (type), (size))
#define QORM_FREE_AT(func, line, pp) \
    qorm_internal_typed_free(QORM_MODULE, (line), (func), reinterpret_cast<void **>(pp))
#define QORM_MALLOC_AT_IF(wanted, func, line, type, size) \
    qorm_internal_typed_malloc_if(QORM_MODULE, (line), (func), (type), (size), (wanted) ? 1 : 0)
#define QORM_FREE_AT_IF(wanted, func, line, pp) \
    qorm_internal_typed_free_if(QORM_MODULE, (line), (func), reinterpret_cast<void **>(pp), (wanted) ? 1 : 0)

#endif
