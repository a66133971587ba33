/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_sdb_name.h - full SDB names.
 *
 * Services name an SDB by a partial URI; the library files and opens it
 * under a full name that also says which VDC it belongs to. The form
 * depends on the service type the platform reports:
 *   type 1: the running-configuration URI completed with the partial URI,
 *           formed in the target VDC's context;
 *   type 2, current VDC: the same completed URI, without a context switch;
 *   otherwise: "volatile:/dev/shm/<uri>" for VDC 1,
 *              "volatile:/dev/shm/<vdc>/<uri>" for any other VDC.
 * Names are cut at 255 characters.
 */
#ifndef QORM_SDB_NAME_H
#define QORM_SDB_NAME_H

#include <stdint.h>

#include "qorm/qorm_types.h"

QORM_BEGIN_DECLS

#define QORM_SDB_NAME_SIZE 256u

/* Full name of (vdc, uri) into a 256-byte buffer; vdc 0 = current VDC.
 * 0, or QORM_ERR_INVALID_ARG for a null uri or buffer. */
QORM_API uint32_t qorm_sdb_get_name_w_buf(uint16_t vdc_id, const char *uri, char *buffer);

/*
 * Full name in one of four rotating static buffers (valid until the call
 * after the next three); null for a null uri.
 */
QORM_API const char *qorm_sdb_get_name(uint16_t vdc_id, const char *uri);

QORM_END_DECLS

#endif
