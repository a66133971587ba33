// SPDX-License-Identifier: Apache-2.0
// VDC share/unshare notifications: create or close a VDC's record copies.
#include <cstdint>
#include <cstdio>

#include "platform/mts.h"
#include "platform/sysmgr.h"
#include "qorm/qorm_vdc.h"
#include "qorm_sdb/internal_calls.h"
#include "qorm_sdb/log.h"

extern "C" uint32_t qorm_internal_sdb_process_share_notf(uint16_t vdc_id, uint32_t queue) {
    QORM_DBG("vdc: %u, mts_q: %d\n", vdc_id, queue);
    return qorm_vdc_sdb_init(vdc_id, queue);
}

extern "C" uint32_t qorm_internal_sdb_process_unshare_notf(uint16_t vdc_id) {
    QORM_DBG("vdc: %u\n", vdc_id);
    return qorm_vdc_share_sdb_close(vdc_id);
}

extern "C" uint32_t qorm_sdb_process_share_unshare_notf(const vdc_share_notif_t *notif, uint32_t queue) {
    if (notif == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    QORM_DBG("Num share vdc: %d, oper: %d\n", notif->num_share_vdc, notif->oper);
    uint32_t result = 0;
    // Each VDC is handled once however often the sender repeats it, so a
    // message cannot cost time in proportion to its repeats.
    uint64_t seen[65536 / 64] = {};
    for (uint32_t i = 0; i < notif->num_share_vdc; ++i) {
        const uint16_t vdc = notif->share_vdc[i];
        uint64_t &word = seen[vdc / 64];
        const uint64_t bit = uint64_t{1} << (vdc % 64);
        if ((word & bit) != 0) continue;
        word |= bit;
        if (vdc == sysmgr_vdc_get()) {
            QORM_DBG("owner and share vdc are same- no action. vdc id: %d\n", vdc);
            continue;
        }
        switch (notif->oper) {
            case QORM_VDC_OPER_SHARE:
                result = qorm_internal_sdb_process_share_notf(vdc, queue);
                if (result != 0) {
                    printf("Share notification processing error: 0x%x for vdc: %d\n", result, vdc);
                    return result;
                }
                break;
            case QORM_VDC_OPER_UNSHARE:
                result = qorm_internal_sdb_process_unshare_notf(vdc);
                if (result != 0) {
                    printf("UnShare notification processing error: 0x%x for vdc: %d\n", result, vdc);
                    return result;
                }
                break;
            case QORM_VDC_OPER_GSYNC_SHARE: {
                const uint32_t unshared = qorm_internal_sdb_process_unshare_notf(vdc);
                if (unshared != 0)
                    printf("For Gsync UnShare notification processing error: 0x%x for vdc: %d\n", unshared, vdc);
                result = qorm_internal_sdb_process_share_notf(vdc, queue);
                if (result != 0) {
                    printf("For Gsync Share notification processing error: 0x%x for vdc: %d\n", result, vdc);
                    return result;
                }
                break;
            }
            default:
                break;
        }
    }
    return result;
}

// A malformed payload is refused before any id is read; a well-formed one is reported as consumed
// whatever its processing returned.
extern "C" uint32_t qorm_sdb_sharedb_share_unshare_msg_handler(uint32_t queue, mts_msg_t *msg) {
    if (msg == nullptr) return QORM_SYSERR_FAILURE;
    const void *payload = mts_payload_get(msg);
    if (payload == nullptr) {
        QORM_EVT_ERR("Invalid payload");
        return QORM_SYSERR_BAD_PAYLOAD;
    }
    // The sender says how many ids follow; the payload must really hold them.
    const uint64_t size = mts_payload_size(msg);
    // The fixed header must be present before num_share_vdc can be read from it, so this test has
    // to come before the next one.
    if (size < QORM_VDC_SHARE_NOTIF_HEADER) {
        QORM_EVT_ERR("Invalid payload");
        return QORM_SYSERR_BAD_PAYLOAD;
    }
    const auto *notif = static_cast<const vdc_share_notif_t *>(payload);
    // Each id takes two bytes, so three ids need the header plus 6 bytes. The sum is done in 64
    // bits so that doubling a large count cannot wrap to a small size and pass. Extra bytes at the
    // end are accepted.
    if (size < QORM_VDC_SHARE_NOTIF_HEADER + 2 * uint64_t{notif->num_share_vdc}) {
        QORM_EVT_ERR("Invalid payload");
        return QORM_SYSERR_BAD_PAYLOAD;
    }
    const uint32_t rc = qorm_sdb_process_share_unshare_notf(notif, queue);
    // The error ends here in the log; the caller sees only that the message was consumed.
    if (rc != 0) QORM_EVT_ERR("rcode[%x]", rc);
    return QORM_SYSERR_MSG_CONSUMED;
}
