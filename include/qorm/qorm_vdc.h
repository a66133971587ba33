/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_vdc.h - VDC share/unshare notifications, per-VDC copies of the SDB
 * records, and closing a VDC.
 *
 * VDC ids count from 1 (1 is the default VDC); an id beyond the
 * platform's highest VDC is refused where a call would change state.
 *
 * Share and unshare notifications reach the service on its own queue and
 * go through qorm_sdb_process_msg like every message; the calls below
 * that process them are what the library's handler runs. A service calls
 * qorm_vdc_sdb_close (or qorm_sdb_global_cleanup) itself, and only for a
 * VDC it will not serve again: both delete state that an ordinary restart
 * resumes from.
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
 * Share/unshare notification payload (host byte order, no padding):
 * QORM_VDC_SHARE_NOTIF_HEADER bytes of header, then num_share_vdc ids.
 * A payload shorter than the header or than its ids is refused. C++ has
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

/*
 * Apply a notification whose size the caller has checked: for each id,
 * QORM_VDC_OPER_SHARE gives the VDC its own copy of every SDB record of
 * the default VDC (publisher and subscriber initialisation for it, on
 * `queue`), QORM_VDC_OPER_UNSHARE closes and removes that VDC's copies,
 * QORM_VDC_OPER_GSYNC_SHARE does both. 0, or the result of the first
 * share or unshare that failed.
 */
QORM_API uint32_t qorm_sdb_process_share_unshare_notf(const vdc_share_notif_t *notif, uint32_t queue);
/* One id of a share (records copied for `vdc_id`, on `queue`) or of an unshare; the library's own steps. */
QORM_API uint32_t qorm_internal_sdb_process_share_notf(uint16_t vdc_id, uint32_t queue);
QORM_API uint32_t qorm_internal_sdb_process_unshare_notf(uint16_t vdc_id);

/* ---- per-VDC handles ---- */

/*
 * Give `vdc_id` its own copy of every filed SDB record (each is used as a
 * template), filed under the VDC's full names; when a subscriber runs in
 * the template's VDC, initialise the subscriber side of `vdc_id` on
 * `queue` too (opcodes, opens, token queries). The share path runs it.
 * 0, or the result of the registry walk.
 */
QORM_API uint32_t qorm_vdc_sdb_init(uint16_t vdc_id, uint32_t queue);

/*
 * The unshare path: close and remove the records of `vdc_id` when it is
 * a VDC shared with this service's (else nothing, 0). The VDC's
 * subscriber state is left as it is. 0, or the result of the walk.
 */
QORM_API uint32_t qorm_vdc_share_sdb_close(uint16_t vdc_id);

/*
 * Close a VDC this service will not serve again: every SDB record of
 * `vdc_id` is closed in the SDB library, its token deleted from the VDC's
 * tokens store, removed from the registry and freed (records of other
 * VDCs are untouched); then qorm_sdb_global_cleanup(vdc_id). Afterwards a
 * subscriber initialisation of the VDC starts afresh, querying every
 * token again. The default VDC (1) is never closed: nothing happens.
 *
 * Not for an ordinary stop: a TOKEN reader that will come back just stops
 * calling the library (after its last qorm_pre_mts_drop and fu_mts_drop)
 * and exits; its tokens store keeps what it resumes from.
 *
 * 0 (failures on the way are logged: PLATFORM_DEBUG on the stand-in
 * shows them), or QORM_ERR_INVALID_ARG for an id beyond the platform's highest VDC.
 */
QORM_API uint32_t qorm_vdc_sdb_close(uint16_t vdc_id);

/*
 * Clear the subscriber state of `vdc_id`: destroy its tokens store (the
 * PSS file), release the library's copies of the PSS suffix and the
 * queue list, and zero its qorm_vdc_info_t (is_subscriber_init_done
 * included; a plugin map the caller gave is the caller's and is not
 * freed). SDB records stay filed and open: qorm_vdc_sdb_close closes
 * them first. Unlike qorm_vdc_sdb_close it does not skip VDC 1. 0, or
 * QORM_ERR_INVALID_ARG for an id beyond the platform's highest VDC.
 */
QORM_API uint32_t qorm_sdb_global_cleanup(uint16_t vdc_id);

QORM_END_DECLS

#endif
