/*
 * qorm_vdc.h - VDC share/unshare notifications and per-VDC copies of the
 * SDB records.
 */
#ifndef QORM_VDC_H
#define QORM_VDC_H

#include <stdint.h>

#include "qorm/qorm_types.h"

QORM_BEGIN_DECLS

#define QORM_VDC_OPER_SHARE 1u
#define QORM_VDC_OPER_UNSHARE 2u
#define QORM_VDC_OPER_GSYNC_SHARE 3u

/*
 * Share/unshare notification payload (host byte order, no padding). C++ has
 * no flexible array member; g++ and clang++ take the C99 form with the
 * same layout (8 bytes, ids at offset 8), so only the pedantic warning is
 * silenced here.
 */
#ifdef __cplusplus
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
typedef struct vdc_share_notif {
    uint32_t oper;          /* QORM_VDC_OPER_* */
    uint32_t num_share_vdc; /* ids that follow */
    uint16_t share_vdc[];   /* the VDC ids */
} vdc_share_notif_t;
#ifdef __cplusplus
#pragma GCC diagnostic pop
#endif

#define QORM_VDC_SHARE_NOTIF_HEADER 8u

/* Process a notification (its size checked by the caller); 0, or the first failing share/unshare. */
QORM_API uint32_t qorm_sdb_process_share_unshare_notf(const vdc_share_notif_t *notif, uint32_t queue);
QORM_API uint32_t qorm_internal_sdb_process_share_notf(uint16_t vdc_id, uint32_t queue);
QORM_API uint32_t qorm_internal_sdb_process_unshare_notf(uint16_t vdc_id);

/* Per-VDC handles. */
QORM_API uint32_t qorm_vdc_sdb_init(uint16_t vdc_id, uint32_t queue);
QORM_API uint32_t qorm_vdc_share_sdb_close(uint16_t vdc_id);
QORM_API uint32_t qorm_vdc_sdb_close(uint16_t vdc_id);
QORM_API uint32_t qorm_sdb_global_cleanup(uint16_t vdc_id);

QORM_END_DECLS

#endif
