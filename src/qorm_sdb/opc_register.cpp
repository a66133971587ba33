// SPDX-License-Identifier: Apache-2.0
// Filing an SDB's opcodes with their handlers and giving them MTS options
// on the subscriber's own queue.
#include <cstring>

#include "platform/mts.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_msg.h"
#include "qorm/qorm_msg_db.h"
#include "qorm/qorm_subscriber.h"
#include "qorm_sdb/internal_calls.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/vdc_array.h"

namespace {

// Files a handler for each kind of opcode an SDB uses and sets MTS options for those opcodes on
// the subscriber's queue. qorm_sdb_subscriber_mts_opc_register runs the steps in order: token
// query, create/delete, share/unshare, then updates. Each step first looks in qorm_msg_info_db,
// which is shared by all SDBs, so an opcode gets one handler record however many SDBs name it.
// Some option failures are only noted in the record's rcode while the call still answers 0.
constexpr int16_t kNoOptions = -1;
constexpr uint16_t kOptionsNotGiven = 0xFFFF;
constexpr int16_t kRegisteredPersistent = MTS_OPT_REGISTERED | MTS_OPT_PERSISTENT;

// Set once the share/unshare opcodes have been tried, whatever the outcome.
uint32_t qorm_share_opc_reg_done = 0;

// A VDC outside the array reads as a VDC without any subscriber.
const qorm_vdc_info_t &vdc_record(uint16_t vdc_id) {
    static const qorm_vdc_info_t none{};
    const qorm_vdc_info_t *vdc = qorm_internal_vdc_info(vdc_id);
    return vdc != nullptr ? *vdc : none;
}

// The "not given" mark has to be caught before the cast: 0xFFFF as an int16_t is -1, which is
// kNoOptions.
int16_t configured_options(const qorm_vdc_info_t &vdc) {
    return vdc.mts_opt == kOptionsNotGiven ? kRegisteredPersistent : static_cast<int16_t>(vdc.mts_opt);
}

// Goes through the unsigned type so that a negative value is logged in 16 bits: -1 shows as ffff,
// not ffffffff.
unsigned shown(int16_t options) { return static_cast<uint16_t>(options); }

// Options of the opcode on the first queue of the array that has it registered, else the last read.
int16_t probe_queues(const uint32_t *mts_q, uint32_t num_q, uint32_t opcode) {
    // Stays the answer when there is no array or no queue in it, which the callers then treat as
    // not registered.
    int16_t options = kNoOptions;
    for (uint32_t i = 0; mts_q != nullptr && i < num_q; ++i) {
        options = mts_options_get(mts_q[i], opcode);
        if (qorm_is_mts_opc_registered(options) != 0) break;
    }
    return options;
}

// The steps below report under the operation that runs them (`op`, at `line`).
constexpr const char *kOpcRegister = "qorm_sdb_subscriber_mts_opc_register";

// Has to run straight after the failed call on the same queue, since it asks that queue for its
// last error.
void report_options_failure(uint32_t sdbq, uint32_t opcode, int16_t options, const char *op, int line) {
    const int32_t err = mts_errno_get(sdbq);
    QORM_EVT_ERR_AT(op, line, "opc: %d failed mts_err[%x][%s] mts_options[%x]", opcode, err, strerror(err),
                    shown(options));
}

// A new handler record filed under `opcode`; 0 or the failure (nothing stays filed then).
// An update opcode's record is logged as "registering" once made and filled, before it is filed.
uint32_t file_handler(uint32_t opcode, uint32_t msg_type, qorm_msg_handler_fn handler, qorm_sdb_mts_msg_info_t **out,
                      const char *op, int line) {
    qorm_sdb_mts_msg_info_t *fresh = qorm_sdb_mts_msg_info_new();
    if (fresh == nullptr) {
        qorm_sdb_assert(0, op, line);
        return QORM_ERR_NO_MEMORY;
    }
    fresh->msg_type = msg_type;
    fresh->mts_opc = opcode;
    fresh->handler = handler;
    if (msg_type == QORM_MSG_TYPE_UPDATE) QORM_DBG_AT(op, line, "registering update mts_opc[%d]\n", opcode);
    const uint32_t rc = qorm_sdb_mts_msg_db_insert(qorm_msg_info_db, opcode, fresh);
    if (rc != 0) {
        qorm_sdb_assert(0, op, line);
        qorm_sdb_mts_msg_info_destroy(fresh);
        return rc;
    }
    *out = fresh;
    return 0;
}

// The lookup's return code is not used: the pointer starts as null, and null is what tells the
// callers that a handler still has to be filed.
qorm_sdb_mts_msg_info_t *filed_handler(uint32_t opcode) {
    qorm_sdb_mts_msg_info_t *filed = nullptr;
    qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, opcode, &filed);
    return filed;
}

uint32_t register_update_opcodes(const qorm_vdc_info_t &vdc, uint32_t sdbq, uint32_t *mts_q, uint32_t num_q,
                                 qorm_sdb_info_t *record) {
    for (uint32_t i = 0; record->up_opc != nullptr && i < record->num_up_opc; ++i) {
        const uint32_t opcode = record->up_opc[i];
        if (const qorm_sdb_mts_msg_info_t *filed = filed_handler(opcode)) {
            // Another SDB or VDC filed it: its options were settled then.
            QORM_DBG_AT(kOpcRegister, __LINE__, "update mts_opc[%d] registered\n", opcode);
            qorm_sdb_assert(filed->msg_type == QORM_MSG_TYPE_UPDATE ? 1 : 0, kOpcRegister, __LINE__);
            continue;
        }
        qorm_sdb_mts_msg_info_t *fresh = nullptr;
        const uint32_t rc = file_handler(opcode, QORM_MSG_TYPE_UPDATE, qorm_sdb_sharedb_update_msg_handler, &fresh,
                                         kOpcRegister, __LINE__);
        if (rc != 0) return rc;
        // A LATEST reader takes updates as they come; no options needed.
        if ((vdc.flags & QORM_SBCR_READ_LATEST) != 0) continue;

        int16_t options = probe_queues(mts_q, num_q, opcode);
        if (qorm_is_mts_opc_registered(options) != 0) {
            // Registered on one of the service's queues: keep its options, made persistent.
            if (qorm_is_mts_opc_persistent(options) == 0) options = static_cast<int16_t>(options | MTS_OPT_PERSISTENT);
            QORM_DBG_AT(kOpcRegister, __LINE__, "making update mts_opc[%d] persistent\n", opcode);
            if (mts_options_set(sdbq, opcode, options) != 0) {
                qorm_sdb_assert(0, kOpcRegister, __LINE__);
                return QORM_ERR_OPTION_CHANGE;
            }
            continue;
        }
        options = configured_options(vdc);
        QORM_DBG_AT(kOpcRegister, __LINE__, "update mts_opc[%d] options[%x]\n", opcode, shown(options));
        if (mts_options_set(sdbq, opcode, options) != 0) {
            report_options_failure(sdbq, opcode, options, kOpcRegister, __LINE__);
            record->rcode = QORM_SYSERR_MTS_OPTIONS;
        }
    }
    return 0;
}

}  // namespace

// Takes the raw answer of mts_options_get, including the -1 that stands for no options.
extern "C" uint32_t qorm_is_mts_opc_registered(int16_t options) {
    // -1 has every bit set, so it is tested first.
    return options != kNoOptions && (options & MTS_OPT_REGISTERED) != 0 ? 1 : 0;
}

extern "C" uint32_t qorm_is_mts_opc_persistent(int16_t options) {
    return options != kNoOptions && (options & MTS_OPT_PERSISTENT) != 0 ? 1 : 0;
}

// Create/delete and share/unshare opcodes: filed once, options set unless a queue of the service has them.
extern "C" uint32_t qorm_internal_sdb_subs_mts_options_set_register(uint16_t vdc_id, uint32_t sdbq, uint32_t *mts_q,
                                                                    uint32_t num_q, qorm_sdb_info_t *record,
                                                                    uint32_t opcode, uint32_t msg_type) {
    // The queue array is required here, although it may have no entries: num_q of 0 finds nothing
    // registered and leads to the options being set.
    if (record == nullptr || mts_q == nullptr) return QORM_ERR_INVALID_ARG;
    // An opcode that is filed already still goes on to the options below, unlike an update opcode,
    // which is skipped at that point.
    if (const qorm_sdb_mts_msg_info_t *filed = filed_handler(opcode)) {
        QORM_ASSERT(filed->msg_type == QORM_MSG_TYPE_CREATE_DEL || filed->msg_type == QORM_MSG_TYPE_SHARE_UNSHARE);
    } else {
        // Every type other than create/delete gets the share/unshare handler, so callers must pass
        // one of these two.
        const qorm_msg_handler_fn handler = msg_type == QORM_MSG_TYPE_CREATE_DEL
                                                ? qorm_sdb_sharedb_create_del_msg_handler
                                                : qorm_sdb_sharedb_share_unshare_msg_handler;
        qorm_sdb_mts_msg_info_t *fresh = nullptr;
        const uint32_t rc = file_handler(opcode, msg_type, handler, &fresh, __func__, __LINE__);
        if (rc != 0) return rc;
        QORM_DBG("inserted mts_opc %d, msg_type %d\n", fresh->mts_opc, fresh->msg_type);
    }

    // One queue of the service having the opcode registered is enough; sdbq is then left as it is.
    if (qorm_is_mts_opc_registered(probe_queues(mts_q, num_q, opcode)) != 0) return 0;
    const int16_t options = configured_options(vdc_record(vdc_id));
    QORM_DBG("mts_opc[%d] options[%x]\n", opcode, shown(options));
    if (mts_options_set(sdbq, opcode, options) != 0) {
        report_options_failure(sdbq, opcode, options, __func__, __LINE__);
        // The answer stays 0, so a caller that needs to know about refused options has to look at
        // rcode.
        record->rcode = QORM_SYSERR_MTS_OPTIONS;
    }
    return 0;
}

// The two unnamed parameters are the service's queue array and its length; this step does not
// probe them and sets its options directly.
extern "C" uint32_t qorm_sdb_subscriber_register_pblr_query_handler(uint16_t vdc_id, uint32_t sdbq, uint32_t *,
                                                                    uint32_t, qorm_sdb_info_t *record) {
    if (record == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    QORM_DBG("uri %s opc %d\n", QORM_STR(record->sdb_uri), record->query_opc);
    // Only a subscriber reading by tokens sends queries whose answers need a handler.
    if ((vdc_record(vdc_id).flags & QORM_SBCR_READ_TOKENS) == 0) {
        QORM_DBG("app is reading SDBs in LATEST mode\n");
        return 0;
    }
    // 0 means the SDB has no query opcode, which is not an error.
    if (record->query_opc == 0) return 0;
    if (const qorm_sdb_mts_msg_info_t *filed = filed_handler(record->query_opc)) {
        QORM_ASSERT(filed->msg_type == QORM_MSG_TYPE_TOKEN_QUERY);
    } else {
        qorm_sdb_mts_msg_info_t *fresh = nullptr;
        const uint32_t rc = file_handler(record->query_opc, QORM_MSG_TYPE_TOKEN_QUERY,
                                         qorm_sdb_sharedb_pblr_query_resp_msg_handler, &fresh, __func__, __LINE__);
        if (rc != 0) return rc;
    }
    // The answers arrive on this queue: always registered and persistent there.
    if (mts_options_set(sdbq, record->query_opc, kRegisteredPersistent) != 0) QORM_ASSERT(0);
    return 0;
}

// A failure in the query or create/delete step ends the registration with that step's code, before
// any update opcode is filed. What was filed earlier stays filed.
extern "C" uint32_t qorm_sdb_subscriber_mts_opc_register(uint16_t vdc_id, uint32_t sdbq, uint32_t *mts_q,
                                                         uint32_t num_q, qorm_sdb_info_t *record) {
    if (record == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    const qorm_vdc_info_t &vdc = vdc_record(vdc_id);
    // Such a subscriber gets neither handlers nor options from here, and the call counts as a
    // success.
    if ((vdc.flags & QORM_SBCR_NO_OPC_REG) != 0) return 0;

    uint32_t rc = qorm_sdb_subscriber_register_pblr_query_handler(vdc_id, sdbq, mts_q, num_q, record);
    if (rc != 0) {
        QORM_DBG("register_pblr_query_handler failed. 0x%x\n", rc);
        QORM_ASSERT(0);
        return rc;
    }
    rc = qorm_internal_sdb_subs_mts_options_set_register(vdc_id, sdbq, mts_q, num_q, record, record->cr_del_opc,
                                                         QORM_MSG_TYPE_CREATE_DEL);
    if (rc != 0) {
        QORM_DBG("create del msg registration failedfailed. 0x%x\n", rc);
        return rc;
    }
    // These two opcodes do not depend on the SDB, so the first one registered in the process tries
    // them for all. A failure is logged and does not stop the update opcodes.
    if (qorm_share_opc_reg_done == 0) {
        rc = qorm_internal_sdb_subs_mts_options_set_register(vdc_id, sdbq, mts_q, num_q, record,
                                                             MTS_OPC_VDC_SHARE_UNSHARE, QORM_MSG_TYPE_SHARE_UNSHARE);
        if (rc != 0) QORM_DBG("MTS_OPC_VDC_SHARE_UNSHARE registration failed or already donefailed. 0x%x\n", rc);
        rc = qorm_internal_sdb_subs_mts_options_set_register(vdc_id, sdbq, mts_q, num_q, record,
                                                             MTS_OPC_SYSMGR_VDC_GSYNC_DONE_SHARE,
                                                             QORM_MSG_TYPE_SHARE_UNSHARE);
        if (rc != 0)
            QORM_DBG("MTS_OPC_SYSMGR_VDC_GSYNC_DONE_SHARE registration failed or already donefailed. 0x%x\n", rc);
        qorm_share_opc_reg_done = 1;
    }
    // The constructor gives a global SDB no update opcodes, so there is nothing left to file.
    if ((record->db_flags & QORM_SDB_FLAG_GSDB) != 0) {
        QORM_DBG("globaldb [%s] so opcode reg done\n", QORM_STR(record->sdb_uri));
        return 0;
    }
    rc = register_update_opcodes(vdc, sdbq, mts_q, num_q, record);
    if (rc != 0) return rc;
    QORM_DBG("db[%s] done\n", QORM_STR(record->sdb_uri));
    return 0;
}
