// SPDX-License-Identifier: Apache-2.0
// Publisher initialisation: file the publisher's SDB records, register
// their opcodes and open them where the VDC's subscriber is ready.
#include "platform/sysmgr.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_publisher.h"
#include "qorm/qorm_sdb_info.h"
#include "qorm/qorm_sdb_name.h"
#include "qorm/qorm_sdb_open.h"
#include "qorm/qorm_sharedb.h"
#include "qorm/qorm_subscriber.h"
#include "qorm_client/internal_calls.h"
#include "qorm_sdb/lib_init.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/vdc_array.h"

namespace {

// Takes a publisher's list of SDB descriptors and brings each one into the shared registry. After
// the list is checked and summarised in the log, each descriptor gets its VDC and full name, its
// record is found or constructed, its opcodes are registered, and the database is opened if that
// VDC's subscriber is initialised. Registration comes before the open. Without a ready subscriber
// the record is left unopened.
constexpr int32_t kSummarySize = 1024;

// A VDC outside the array has no subscriber.
const qorm_vdc_info_t &vdc_record(uint16_t vdc_id) {
    // Static, so the returned reference stays valid after the call. Its zeroed fields read as a
    // subscriber that is not initialised.
    static const qorm_vdc_info_t none{};
    const qorm_vdc_info_t *vdc = qorm_internal_vdc_info(vdc_id);
    return vdc != nullptr ? *vdc : none;
}

// One missing URI refuses the whole list before any record is touched. write_summary and the main
// loop rely on this and use the URIs unchecked.
bool descriptors_usable(const qorm_sdb_pblr_init_arg_t *arg) {
    if (arg == nullptr || arg->num_db == 0 || arg->sdb_desc == nullptr) return false;
    for (uint32_t i = 0; i < arg->num_db; ++i)
        if (arg->sdb_desc[i].uri == nullptr) return false;
    return true;
}

void write_summary(const qorm_sdb_pblr_init_arg_t *arg, char (&text)[kSummarySize]) {
    int32_t used = fu_scnprintf(text, kSummarySize, "%u 0x%x", arg->num_db, arg->flags);
    for (uint32_t i = 0; i < arg->num_db; ++i) {
        const qorm_sdb_desc_t &d = arg->sdb_desc[i];
        // The position and the room left move together: with used at 40, the next entry starts at
        // text + 40 and has 984 bytes.
        used += fu_scnprintf(text + used, kSummarySize - used, "\n\t[%s 0x%x %u]", d.uri, d.flags, d.vdc_id);
    }
}

const char *yes_no(bool value) { return value ? "TRUE" : "FALSE"; }

}  // namespace

extern "C" uint32_t qorm_sdb_publisher_lib_internal_init_mts_helper(uint16_t vdc_id, qorm_sdb_pblr_init_arg_t *arg,
                                                                   qorm_sdb_info_t *record) {
    qorm_vdc_info_t *vdc = qorm_internal_vdc_info(vdc_id);
    uint32_t rc = 0;
    // An initialised subscriber's queues take precedence over the publisher's. When neither branch
    // applies, nothing is registered and the result is 0.
    if (vdc != nullptr && vdc->is_subscriber_init_done) {
        rc = qorm_sdb_subscriber_mts_opc_register(vdc_id, vdc->sdbq, vdc->mts_q, vdc->num_q, record);
    } else if ((arg->flags & QORM_PBLR_REG_OPC) != 0 && arg->pblr_q != 0) {
        // No subscriber yet: the publisher's own queue stands in for its queue array.
        rc = qorm_sdb_subscriber_mts_opc_register(vdc_id, arg->pblr_q, &arg->pblr_q, 1, record);
    }
    // Both calls in the init loop only log this result, so a failed registration does not stop the
    // database from being opened.
    if (rc != 0) QORM_EVT_ERR("vdc: %d mts opc registration failed error: 0x%x\n", vdc_id, rc);
    return rc;
}

extern "C" uint32_t qorm_sdb_publisher_lib_internal_init(qorm_sdb_pblr_init_arg_t *arg) {
    if (!descriptors_usable(arg)) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    // The load hook makes the same test; this one serves a caller that arrives before it has run.
    if (qorm_sdb_lib_init_done == 0) qorm_sdb_lib_init();
    qorm_debug_init();

    char summary[kSummarySize] = {0};
    write_summary(arg, summary);
    QORM_EVT_INFO("%s", summary);

    uint32_t result = 0;
    for (uint32_t i = 0; i < arg->num_db; ++i) {
        const qorm_sdb_desc_t &desc = arg->sdb_desc[i];
        // The resolved VDC, not desc.vdc_id, is used for the name, the registration and the
        // subscriber test below.
        const uint16_t vdc = qorm_init_vdc_id(desc.vdc_id);
        // A GGSDB is handled only in the default VDC. Elsewhere it is skipped without an error,
        // and the loop goes on.
        if ((desc.flags & QORM_SDB_FLAG_GGSDB) != 0 && vdc != QORM_DEFAULT_VDC) {
            QORM_DBG("Skip GGSDB(%s) for VDC =%d\n", desc.uri, vdc);
            continue;
        }
        char full_name[QORM_SDB_NAME_SIZE];
        if (qorm_sdb_get_name_w_buf(vdc, desc.uri, full_name) != 0) {
            QORM_ASSERT(0);
            return result;
        }

        qorm_sdb_info_t *record = nullptr;
        // The registry is searched by full name, not by the descriptor's URI. The result code is
        // not needed: a record still null means not found.
        qorm_sdb_sharedb_find(qorm_sdb_sharedb, full_name, &record);
        if (record == nullptr) {
            qorm_sdb_info_constructor(&desc, &record);
            if (record == nullptr) {
                QORM_ASSERT(0);
                return QORM_ERR_NO_MEMORY;
            }
            const uint32_t reg = qorm_sdb_publisher_lib_internal_init_mts_helper(vdc, arg, record);
            QORM_DBG("init mts helper vdc_id: %d rcode: 0x%x\n\n", vdc, reg);
        } else {
            const uint32_t reg = qorm_sdb_publisher_lib_internal_init_mts_helper(vdc, arg, record);
            QORM_DBG("init mts helper vdc_id: %d rcode: 0x%x\n\n", vdc, reg);
            // Opcodes are registered even for a record that is already open, but it is not opened
            // a second time. A known record that is not open goes on to the open step.
            if ((record->db_flags & QORM_SDB_FLAG_OPENED) != 0) {
                QORM_EVT_ERR("db[%s] already present", full_name);
                return 0;
            }
        }
        QORM_DBG("new db[%s] added\n", full_name);

        if (vdc_record(vdc).is_subscriber_init_done) {
            arg->rcode = 0;
            const uint32_t opened = qorm_sdb_sharedb_open(full_name, record);
            if (opened != 0) {
                // An open failure reaches the caller through arg->rcode, and the remaining
                // descriptors are still processed.
                arg->rcode = opened;
                result = opened;
            }
            QORM_DBG("db[%s] registered\n", full_name);
        } else {
            QORM_DBG("input vdc: %d current vdc_id :%d is shared intf vdc: %s "
                     "qorm_global_info[vdc_id].is_subscriber_init_done api: %s\n",
                     vdc, sysmgr_vdc_get(), yes_no(qorm_is_shared_intf_vdc(vdc) != 0),
                     yes_no(vdc_record(vdc).is_subscriber_init_done));
        }
    }
    return 0;
}

extern "C" uint32_t qorm_sdb_publisher_lib_init(qorm_sdb_pblr_init_arg_t *arg) {
    return qorm_sdb_publisher_lib_internal_init(arg);
}
