/*
 * mts_service.h - the stand-in transport's API for services and tests:
 * opening and closing queues. (The real platform gives services their
 * queues through its own framework; the client library never calls these.)
 *
 * A queue belongs to a service (identified by its SAP) and serves one
 * VDC. The transport stamps every message sent from a queue with the
 * queue's node address and SAP (the source address) and with the VDC
 * byte (served VDC - 1) at offset 24 of the handle. Node addresses follow
 * the platform's rule that the library decodes: top byte non-zero, VDC
 * number (VDC id - 1) in bits 16 to 23.
 */
#ifndef PLATFORM_MTS_SERVICE_H
#define PLATFORM_MTS_SERVICE_H

#include <stdint.h>

#include "platform/platform_export.h"

PF_BEGIN_DECLS

/* Node address of node `index` (0..255) of VDC `vdc` (1..256). */
PF_API uint32_t mts_node_for_vdc(uint16_t vdc, uint8_t index);

/*
 * Open a queue for service `sap` serving `vdc`, with source node address
 * `node` (0 = mts_node_for_vdc(vdc, 0)). Returns the queue handle
 * (non-zero), or 0 on failure. Queues of one SAP are the service's
 * per-VDC queues (mts_get_vdc_q).
 */
PF_API uint32_t mts_queue_open(uint32_t sap, uint16_t vdc, uint32_t node);

/* Close a queue; its undelivered messages are dropped. */
PF_API void mts_queue_close(uint32_t queue);

/* Messages waiting on the queue. */
PF_API uint32_t mts_queue_pending(uint32_t queue);

PF_END_DECLS

#endif
