/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Library initialisation pieces other modules call.
 */
#ifndef QORM_INTERNAL_LIB_INIT_H
#define QORM_INTERNAL_LIB_INIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Register the event history of uuid 404 (multi-instance, then instance 1
 * with 51200 bytes) once; 0, or the failing registration's result, after
 * which a later call tries again.
 */
uint32_t qorm_debug_init(void);

#ifdef __cplusplus
}
#endif

#endif
