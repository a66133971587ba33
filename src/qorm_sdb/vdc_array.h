/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The per-VDC array and its bounded accessor. Ids reach the array from
 * messages and callers; every reader goes through qorm_internal_vdc_info
 * so an id outside the array (or a missing array) reads as no record.
 */
#ifndef QORM_INTERNAL_VDC_ARRAY_H
#define QORM_INTERNAL_VDC_ARRAY_H

#include <stdint.h>

#include "qorm/qorm_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Records in qorm_global_info; 0 when there is no array. */
uint32_t qorm_internal_vdc_count(void);

/* The record of `vdc_id`, or null when the id lies outside the array. */
qorm_vdc_info_t *qorm_internal_vdc_info(uint32_t vdc_id);

/* Allocate the zeroed array for VDC ids 0 .. max_vdc (kept when it exists). */
void qorm_internal_vdc_array_alloc(uint16_t max_vdc);

/* Free the array (module and function name the log line). */
void qorm_internal_vdc_array_free(const char *module, int line, const char *function);

#ifdef __cplusplus
}
#endif

#endif
