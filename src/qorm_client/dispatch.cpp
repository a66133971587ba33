// SPDX-License-Identifier: Apache-2.0
// Message dispatch: the SDB library sees a message first, then the handler
// filed for its opcode.
#include "platform/mts.h"
#include "platform/sdb.h"
#include "platform/syserr.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_msg.h"
#include "qorm/qorm_msg_db.h"
#include "qorm_sdb/internal_calls.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/vdc_array.h"

namespace {

// The message's own VDC: its byte at offset 24 counts from 0. Computed in
// 16 bits, so VDC number 255 is VDC id 256.
uint16_t message_vdc(const mts_msg_t *msg) { return qorm_init_vdc_id(static_cast<uint16_t>(msg->vdc + 1u)); }

// A VDC outside the array reads as one whose initialisation is not done.
bool subscriber_init_done(uint16_t vdc_id) {
    const qorm_vdc_info_t *vdc = qorm_internal_vdc_info(vdc_id);
    return vdc != nullptr && vdc->is_subscriber_init_done != 0;
}

}  // namespace

extern "C" uint32_t qorm_sdb_process_msg(uint32_t queue, mts_msg_t *msg) {
    if (msg == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    const uint32_t opc = mts_opc_get(msg);
    const uint16_t vdc_id = message_vdc(msg);
    const bool dbg = qorm_internal_dbg_wanted(QORM_DBG_DEBUG) != 0;
    QORM_DBG_IF(dbg, "vdc-id[%d] mts_opc[%d][%s] %p %p %d\n", vdc_id, opc, mts_opc_name_get(opc), static_cast<void *>(msg),
             mts_payload_get(msg), mts_payload_size(msg));

    const bool init_done = subscriber_init_done(vdc_id);
    uint32_t rc = 0;
    if (init_done || fu_sdb_is_publisher() != 0) {
        rc = sdb_dispatch(msg);
        if (rc == 0) {
            QORM_DBG_IF(dbg, "sdb_dispatch() success for vdc: %d, opc: %d\n", vdc_id, opc);
            return QORM_SYSERR_MSG_CONSUMED;
        }
        if (rc != SDB_DISPATCH_NOT_SDB)
            QORM_EVT_ERR("sdb_dispatch() FAILED for vdc: %d, opc: %d, rcode: 0x%x (%s)", vdc_id, opc, rc,
                         QORM_STR(syserr2str(rc)));
    }
    if (!init_done) return rc;

    qorm_sdb_mts_msg_info_t *record = nullptr;
    qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, opc, &record);
    if (record == nullptr || record->handler == nullptr) {
        QORM_DBG_IF(dbg, "No msg handler in QORM for mts_opc[%d][%s]\n", opc, mts_opc_name_get(opc));
        return 0;
    }
    // The library's own update handler takes what was asked here already,
    // and changes nothing of it; a service's handler may, so after one it
    // is asked again.
    const bool own_update = record->handler == qorm_sdb_sharedb_update_msg_handler;
    const uint32_t handled = own_update ? qorm_internal_update_msg_handler(queue, msg, dbg ? 1 : 0)
                                        : record->handler(queue, msg);
    const bool dbg_after = own_update ? dbg : qorm_internal_dbg_wanted(QORM_DBG_DEBUG) != 0;
    QORM_DBG_IF(dbg_after, "msg_handler rcode: %#x(%s) mts_opc[%d][%s]\n", handled, QORM_STR(syserr2str(handled)), opc,
                mts_opc_name_get(opc));
    return handled;
}
