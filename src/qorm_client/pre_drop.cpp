// SPDX-License-Identifier: Apache-2.0
// Saving a notification's context just before the service drops it: the
// tokens store is written only once the service is done with the message.
// The create/delete payload comes from outside the process: its record is
// decoded within the payload size and its context area read only inside
// the payload.
#include <cstdlib>

#include "platform/mts.h"
#include "platform/sdb.h"
#include "platform/sdb_codes.h"
#include "qorm/qorm_formats.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_msg.h"
#include "qorm/qorm_sharedb.h"
#include "qorm/qorm_tokens.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/vdc_array.h"
#include "qorm_sdb_adb/first_carrier.h"

namespace {

// Read only for debug lines: the arguments of a line that is off are never evaluated.
uint32_t sender_sap(const mts_msg_t *msg) {
    mts_addr_t addr = {0, 0};
    mts_saddr_get(msg, &addr);
    return addr.sap;
}

uint32_t save_context(qorm_sdb_info_t *record, qorm_sdb_save_ctx_arg_t *request, bool dbg);
uint32_t opc_in_list(const qorm_sdb_info_t *record, uint32_t opc, uint32_t *create_del, bool dbg);
uint32_t save_before_drop(qorm_sdb_save_ctx_arg_t *request, int32_t create_del, bool dbg);

// The walk hands a pointer-sized word; this is the request behind it.
uint32_t save_context_visit(qorm_sdb_info_t *record, uintptr_t request) {
    return qorm_sdb_save_context(record, reinterpret_cast<qorm_sdb_save_ctx_arg_t *>(request));
}

// Debug output is off here: only the registry walk's error line is written.
void visit_carrier(qorm_sdb_info_t *record, qorm_sdb_save_ctx_arg_t *request) {
    const uint32_t visit = save_context(record, request, false);
    // The registry walk's own line: this visit stands in for the walk.
    if (visit != 0)
        QORM_EVT_ERR_AT("qorm_sdb_walk_sharedb_free_db_key", __LINE__, "error[%2x] sharedb[%s]", visit,
                        QORM_STR(record->sdb_uri));
}

// The registry walk's visits up to the first record that saved, with the
// walk's own results: a failing first fetch other than "empty" is returned.
// Only the first record carrying the opcode can save; the registry knows
// which one it is.
uint32_t save_until_saved(qorm_sdb_save_ctx_arg_t *request) {
    qorm_sdb_info_t *carrier = nullptr;
    const uint32_t rc = qorm_internal_sharedb_first_carrier(qorm_sdb_sharedb, request->opc, &carrier);
    if (rc == ADB_ERR_NO_ENTRY) return 0;
    if (rc != 0) return rc;
    if (carrier != nullptr) visit_carrier(carrier, request);
    return 0;
}

}  // namespace

extern "C" uint32_t qorm_pre_mts_drop(uint32_t, mts_msg_t *msg) {
    if (msg == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    const uint32_t opc = mts_opc_get(msg);
    const uint16_t vdc_id = qorm_vdc_id_get(msg);
    const bool dbg = qorm_internal_dbg_wanted(QORM_DBG_DEBUG) != 0;
    QORM_DBG_IF(dbg, "vdc %d opc %d from sap %d\n", vdc_id, opc, sender_sap(msg));
    if (mts_is_reject(msg) == 1) {
        QORM_DBG_IF(dbg, "rejected message. ignore\n");
        return 0;
    }
    QORM_DBG_IF(dbg, "vdc %d opc %d sap %d %p payload %p\n", vdc_id, opc, sender_sap(msg), static_cast<void *>(msg),
                mts_payload_get(msg));
    const qorm_vdc_info_t *vdc = qorm_internal_vdc_info(vdc_id);
    if (vdc == nullptr || (vdc->flags & QORM_SBCR_READ_TOKENS) == 0) {
        QORM_DBG_IF(dbg, "opc %d sbcr is reading LATEST\n", opc);
        return 0;
    }
    qorm_sdb_save_ctx_arg_t request{opc, 0, msg};
    if (dbg) {
        return qorm_sdb_walk_sharedb_free_db_key(qorm_sdb_sharedb, save_context_visit,
                                                 reinterpret_cast<uintptr_t>(&request), 0);
    }
    // With debug output off, a record without the opcode and every record
    // after the one that saved would only log: go straight to the first
    // record carrying the opcode (remembered until the registry changes).
    return save_until_saved(&request);
}

extern "C" uint32_t qorm_sdb_save_context(qorm_sdb_info_t *record, qorm_sdb_save_ctx_arg_t *request) {
    return save_context(record, request, qorm_internal_dbg_wanted(QORM_DBG_DEBUG) != 0);
}

extern "C" uint32_t qorm_is_opc_in_sdb_opc_list(const qorm_sdb_info_t *record, uint32_t opc, uint32_t *create_del) {
    return opc_in_list(record, opc, create_del, qorm_internal_dbg_wanted(QORM_DBG_DEBUG) != 0);
}

extern "C" uint32_t qorm_sdb_save_context_before_mts_drop(qorm_sdb_save_ctx_arg_t *request, int32_t create_del) {
    return save_before_drop(request, create_del, qorm_internal_dbg_wanted(QORM_DBG_DEBUG) != 0);
}

namespace {

// The calls above, with whether debug lines are wanted asked once by the
// caller; their lines and checks name the calls they stand for.
constexpr const char *kSaveContext = "qorm_sdb_save_context";
constexpr const char *kOpcInList = "qorm_is_opc_in_sdb_opc_list";
constexpr const char *kBeforeDrop = "qorm_sdb_save_context_before_mts_drop";

uint32_t save_context(qorm_sdb_info_t *record, qorm_sdb_save_ctx_arg_t *request, bool dbg) {
    if (record == nullptr || request == nullptr) {
        QORM_ASSERT_AT(0, kSaveContext);
        return QORM_ERR_INVALID_ARG;
    }
    if (request->saved == 1) {
        QORM_DBG_AT_IF(dbg, kSaveContext, "context is already saved for opc %d\n", request->opc);
        return 0;
    }
    uint32_t create_del = 0;
    const uint32_t found = opc_in_list(record, request->opc, &create_del, dbg);
    QORM_DBG_AT_IF(dbg, kSaveContext, "opc %d is %s in sdb %s list. queryopc %d\n", request->opc, found != 0 ? "found" : "not found",
                QORM_STR(record->sdb_uri), record->query_opc);
    uint32_t rc = 0;
    if (found != 0) {
        rc = save_before_drop(request, static_cast<int32_t>(create_del), dbg);
        if (rc == 0) request->saved = 1;
    }
    QORM_DBG_AT_IF(dbg, kSaveContext, "opc %d sdb %s ok %d rcode 0x%x\n", request->opc, QORM_STR(record->sdb_uri), found, rc);
    return rc;
}

uint32_t opc_in_list(const qorm_sdb_info_t *record, uint32_t opc, uint32_t *create_del, bool dbg) {
    if (record == nullptr) return 0;
    // The create/delete opcode wins over an update opcode of the same value.
    if (opc == record->cr_del_opc) {
        if (create_del != nullptr) *create_del = 1;
        return 1;
    }
    if (record->up_opc == nullptr) return 0;
    for (uint32_t i = 0; i < record->num_up_opc; ++i) {
        if (record->up_opc[i] == opc) {
            QORM_DBG_AT_IF(dbg, kOpcInList, "uri %s opc %d found\n", QORM_STR(record->sdb_uri), opc);
            return 1;
        }
    }
    return 0;
}

uint32_t save_before_drop(qorm_sdb_save_ctx_arg_t *request, int32_t create_del, bool dbg) {
    if (request == nullptr || request->msg == nullptr) {
        QORM_ASSERT_AT(0, kBeforeDrop);
        return 0;
    }
    mts_msg_t *msg = request->msg;
    const uint8_t *payload = nullptr;
    uint32_t size = 0;
    uint32_t offset = 0;
    sdb_context_entry_t *entries = nullptr;
    uint32_t count = 0;
    uint32_t ctx_len = 0;
    uint32_t rc = 0;
    // Read here even when the update handler read the same message: the
    // SDB library answers for the message as it is at the drop.
    if (create_del != 0) {
        // The context area lies behind the record, when the payload has more than the record.
        payload = static_cast<const uint8_t *>(mts_payload_get(msg));
        size = mts_payload_size(msg);
        fu_sdb_create_del_msg_t *decoded = nullptr;
        rc = fu_sdb_create_del_msg_to_struct(&decoded, payload, size, TLVU_OPT_ALLOC);
        QORM_ASSERT_AT(rc == 0, kBeforeDrop);
        if (decoded == nullptr) return 0;
        offset = fu_sdb_create_del_msg_get_tlv_sz(decoded);
        QORM_DBG_AT_IF(dbg, kBeforeDrop, "tlvsiz %d %d\n", offset, size);
        free(decoded->uri);
        free(decoded);
        if (offset >= size) {
            QORM_ASSERT_AT(offset == size, kBeforeDrop);
            QORM_DBG_AT_IF(dbg, kBeforeDrop, "create-del has no sdb context\n");
            return 0;
        }
        rc = sdb_get_context_buf_n(payload + offset, size - offset, &entries, &count, &ctx_len);
    } else {
        rc = sdb_get_context(msg, &entries, &count, &ctx_len);
    }
    if (rc != 0) {
        QORM_DBG_AT_IF(dbg, kBeforeDrop, "sdb_get_context failed rcode 0x%x\n", rc);
        QORM_ASSERT_AT(0, kBeforeDrop);
        return 0;
    }
    // Only the SDB listed first is saved; an empty list names none, and
    // ends on the same "not found" line.
    const char *first = count != 0 && entries != nullptr ? entries[0].uri : nullptr;
    qorm_sdb_info_t *record = nullptr;
    rc = qorm_sdb_sharedb_find(qorm_sdb_sharedb, first, &record);
    if (record == nullptr) {
        QORM_DBG_AT_IF(dbg, kBeforeDrop, "URI %s not found rcode 0x%x\n", QORM_STR(first), rc);
        return 0;
    }
    if (record->query_opc != 0) {
        // Confirmed once more, also when the handler's refresh accepted it:
        // another message may have moved the SDB on since.
        rc = create_del != 0 ? sdb_refresh_context_buf_n(payload + offset, size - offset) : sdb_refresh_context(msg);
        if (rc == SDB_ERR_CONTEXT_STALE) {
            QORM_DBG_AT_IF(dbg, kBeforeDrop, "ignore update/create notification of %s. 0x%x\n", QORM_STR(record->sdb_uri), rc);
        } else {
            // A refresh failing otherwise still leaves the record's context to keep.
            rc = qorm_save_context_to_pss(record);
            if (rc != 0) {
                QORM_DBG_AT_IF(dbg, kBeforeDrop, "save contex of %s to PSS failed. 0x%x\n", QORM_STR(record->sdb_uri), rc);
                QORM_ASSERT_AT(0, kBeforeDrop);
            }
        }
    }
    QORM_DBG_AT_IF(dbg, kBeforeDrop, "%s rcode 0x%x\n", QORM_STR(record->sdb_uri), rc);
    return 0;
}

}  // namespace
