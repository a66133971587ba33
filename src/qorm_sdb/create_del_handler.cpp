// SPDX-License-Identifier: Apache-2.0
// Create/delete announcements: open the SDB a publisher created, close the
// one it deleted, taking over a context carried behind the record first.
// The payload comes from outside the process: the record is decoded within
// the payload size, and a context area is used only inside the payload.
#include <cstdio>
#include <cstdlib>

#include "platform/mts.h"
#include "platform/sdb.h"
#include "qorm/qorm_formats.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_msg.h"
#include "qorm/qorm_sdb_open.h"
#include "qorm/qorm_sharedb.h"
#include "qorm_sdb/internal_calls.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/vdc_array.h"

namespace {

void release(fu_sdb_create_del_msg_t *record) {
    if (record == nullptr) return;
    free(record->uri);
    free(record);
}

// Decodes the payload's record within the payload; null when there is none
// to act on (no record, one without URI, or one the decoding failed on:
// a TLV utility may leave part of a record behind).
fu_sdb_create_del_msg_t *decode(mts_msg_t *msg, uint32_t size, uint32_t *rc) {
    fu_sdb_create_del_msg_t *record = nullptr;
    *rc = fu_sdb_create_del_msg_to_struct(&record, mts_payload_get(msg), size, TLVU_OPT_ALLOC);
    if (record != nullptr && (*rc != 0 || record->uri == nullptr)) {
        release(record);
        return nullptr;
    }
    return record;
}

// The open or close result, or the result so far for any other action.
uint32_t act(const fu_sdb_create_del_msg_t *record, uint32_t rc) {
    if (record->action == FU_SDB_CREATE_DEL_ACTION_CREATE) return qorm_sdb_sharedb_open(record->uri, nullptr);
    if (record->action == FU_SDB_CREATE_DEL_ACTION_DELETE) return qorm_sdb_sharedb_close(record->uri, nullptr);
    return rc;
}

}  // namespace

extern "C" uint32_t qorm_sdb_sharedb_create_del_msg_handler(uint32_t queue, mts_msg_t *msg) {
    return qorm_sdb_sharedb_create_del_msg_handler_ver(queue, msg);
}

extern "C" uint32_t qorm_sdb_sharedb_create_del_msg_handler_ver(uint32_t, mts_msg_t *msg) {
    if (msg == nullptr) return QORM_SYSERR_FAILURE;
    mts_addr_t addr = {0, 0};
    mts_saddr_get(msg, &addr);
    const uint32_t size = mts_payload_size(msg);
    QORM_EVT_ERR("opc %d srcsap %d len %d", mts_opc_get(msg), addr.sap, size);

    uint32_t rc = 0;
    fu_sdb_create_del_msg_t *record = decode(msg, size, &rc);
    if (rc != 0) QORM_EVT_ERR("rcode[%x]", rc);
    if (record == nullptr) return QORM_SYSERR_MSG_CONSUMED;

    const uint32_t tlv_size = fu_sdb_create_del_msg_get_tlv_sz(record);
    QORM_EVT_ERR("createdelsz %d len %d", tlv_size, size);
    // The context is taken over before the open, so a created SDB opens from it.
    if (size > tlv_size && qorm_sdb_handle_create_del_msg(msg, tlv_size) != 0) {
        release(record);
        return QORM_SYSERR_MSG_CONSUMED;
    }
    rc = act(record, rc);
    QORM_EVT_ERR("action %d rcode[%x] uri[%s]", record->action, rc, record->uri);
    release(record);
    return QORM_SYSERR_MSG_CONSUMED;
}

extern "C" uint32_t qorm_sdb_sharedb_create_del_msg_handler_old(uint32_t, mts_msg_t *msg) {
    if (msg == nullptr) return QORM_SYSERR_FAILURE;
    uint32_t rc = 0;
    fu_sdb_create_del_msg_t *record = decode(msg, mts_payload_size(msg), &rc);
    if (rc != 0) QORM_EVT_ERR("rcode[%x]", rc);
    if (record == nullptr) return QORM_SYSERR_MSG_CONSUMED;
    rc = act(record, rc);
    if (rc != 0) QORM_EVT_ERR("rcode[%x] uri[%s]", rc, record->uri);
    release(record);
    return QORM_SYSERR_MSG_CONSUMED;
}

extern "C" uint32_t qorm_sdb_handle_create_del_msg(mts_msg_t *msg, uint32_t offset) {
    if (msg == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    const uint16_t vdc_id = qorm_vdc_id_get(msg);
    const qorm_vdc_info_t *vdc = qorm_internal_vdc_info(vdc_id);
    if (vdc == nullptr || (vdc->flags & QORM_SBCR_READ_TOKENS) == 0) {
        QORM_DBG("vdcid %d. reading with LATEST. ignore token\n", vdc_id);
        return 0;
    }
    mts_addr_t addr = {0, 0};
    mts_saddr_get(msg, &addr);
    const uint32_t size = mts_payload_size(msg);
    QORM_DBG("vdcid %d. node 0x%x sap %d siz %d skip %d\n", vdc_id, addr.node, addr.sap, size, offset);
    fflush(stdout);

    const auto *payload = static_cast<const uint8_t *>(mts_payload_get(msg));
    sdb_context_entry_t *entries = nullptr;
    uint32_t count = 0;
    uint32_t length = 0;
    const uint32_t rc = payload != nullptr && offset < size
                            ? sdb_get_context_buf_n(payload + offset, size - offset, &entries, &count, &length)
                            : QORM_SYSERR_BAD_PAYLOAD;
    if (rc != 0) {
        QORM_DBG("sdb_get_context failed. 0x%x\n", rc);
        return rc;
    }
    QORM_DBG("vdcid %d. ctxtlen %d\n", vdc_id, length);
    if (count == 0) return 0;

    qorm_sdb_info_t *record = nullptr;
    uint32_t found = qorm_sdb_sharedb_find(qorm_sdb_sharedb, entries[0].uri, &record);
    if (record == nullptr) {
        if (found == 0) found = QORM_SYSERR_NOT_MAINTAINED;
        QORM_DBG("URI %s not found rcode 0x%x\n", QORM_STR(entries[0].uri), found);
        return found;
    }
    if (record->query_opc != 0) populate_sdb_context(msg, entries, count);
    return 0;
}
