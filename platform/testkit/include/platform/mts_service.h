/* SPDX-License-Identifier: Apache-2.0 */
/*
 * mts_service.h - the stand-in transport's API for services and tests:
 * opening and closing queues. (The real platform gives services their
 * queues through its own framework; the client library never calls these.)
 *
 * A queue belongs to a service (identified by its SAP) and serves one
 * VDC (1 to 256). The transport stamps every message sent from a queue
 * with the queue's node address and SAP (the source address) and with
 * the VDC byte (served VDC - 1) at offset 24 of the handle. Node
 * addresses follow the platform's rule that the library decodes: top
 * byte non-zero, VDC number (VDC id - 1) in bits 16 to 23.
 *
 * Notifications stay inside a VDC: they reach the queues serving the
 * sender's VDC only, and never the sending queue itself. A service that
 * serves several VDCs opens one queue per VDC under one SAP
 * (mts_get_vdc_q finds them).
 *
 * Depth. A queue holds at most the platform setting "mts_queue_depth"
 * (read at open; unset, 0 or negative: 4096; cut to 1048576) messages,
 * counting those waiting and those received and not yet dropped. A
 * delivery to a full queue fails (ENOBUFS) instead of growing it.
 *
 * Queue handles are never 0 or 0xFFFFFFFF and are not reused while the
 * process lives. All calls are thread-safe.
 */
#ifndef PLATFORM_MTS_SERVICE_H
#define PLATFORM_MTS_SERVICE_H

#include <stdint.h>

#include "platform/platform_export.h"

PF_BEGIN_DECLS

/* Node address of node `index` (0..255) of VDC `vdc` (1..256): 0x0A000000 | (vdc - 1) << 16 | index; else 0. */
PF_API uint32_t mts_node_for_vdc(uint16_t vdc, uint8_t index);

/*
 * Open a queue for service `sap` serving `vdc`, with source node address
 * `node` (0 = mts_node_for_vdc(vdc, 0); otherwise a node of `vdc`: top
 * byte non-zero, vdc - 1 in bits 16 to 23). Returns the queue handle
 * (non-zero), or 0 with errno EINVAL (vdc not 1..256, a node of another
 * VDC) or ENOMEM. A service may open several queues for one VDC. On the
 * cross-process transport a SAP of a VDC belongs to one process at a
 * time: while another process has a queue open there, EADDRINUSE (the
 * SDB library's own SAP 0xDB00 excepted: every process sends from it).
 * There also: EPERM (a global service's queue of VDC 1, which serves
 * every VDC, for a SAP the device's configuration does not name), EDQUOT (the process already holds
 * its limit of 512 queues), ENOSPC (no queue left on the platform root),
 * EMFILE or ENFILE (no descriptor for the queue's memory).
 */
PF_API uint32_t mts_queue_open(uint32_t sap, uint16_t vdc, uint32_t node);

/*
 * Close a queue: its waiting and held messages are released (their
 * handles turn stale), a receive waiting on it fails with EBADF, and
 * responses to its requests find no requester. Unknown queues: no-op.
 */
PF_API void mts_queue_close(uint32_t queue);

/* Messages waiting on the queue (not counting received ones); 0 for a queue that is not open. */
PF_API uint32_t mts_queue_pending(uint32_t queue);

/*
 * The VDC manager's side of sharing: with `on` non-zero the queues of
 * `owner_vdc` also serve `vdc` (they receive its notifications for the
 * opcodes they registered, and may send for it); with 0 they stop.
 * Device-wide, for every process of the platform root. 0, or an errno
 * value: EINVAL (ids not 1..256), ENOMEM. sdb_vdcmgr_* (sdb_peers.h)
 * calls it as its share map and notifications change.
 */
PF_API uint32_t mts_vdc_share(uint16_t owner_vdc, uint16_t vdc, uint32_t on);

PF_END_DECLS

#endif
