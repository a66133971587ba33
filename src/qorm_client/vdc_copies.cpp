// SPDX-License-Identifier: Apache-2.0
// Per-VDC copies of the SDB records: created when a VDC is shared, closed
// and destroyed when it is unshared or goes away.
#include <cstdlib>
#include <cstring>

#include "qorm/qorm_lib.h"
#include "qorm/qorm_sdb_info.h"
#include "qorm/qorm_sdb_open.h"
#include "qorm/qorm_sharedb.h"
#include "qorm/qorm_tokens.h"
#include "qorm/qorm_vdc.h"
#include "qorm_client/module.h"
#include "qorm_client/internal_calls.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/typed_alloc.h"
#include "qorm_sdb/vdc_array.h"

namespace {

// Gives a VDC its own copies of the registered SDB records and takes them away again. Both
// directions walk the shared registry qorm_sdb_sharedb with a callback and one integer word, which
// carries the address of this struct on the caller's stack. The create walk uses the records it
// meets as templates and runs publisher init, then subscriber init, for the target VDC. The close
// walk closes, unregisters and destroys the records whose vdc_id matches. qorm_vdc_sdb_close then
// clears the VDC's entry too, so the records go first.
struct qorm_vdc_db_walk_arg_t {
    uint16_t vdc_id;
    uint32_t sdbq;
};

qorm_vdc_db_walk_arg_t *walk_arg(uintptr_t word) { return reinterpret_cast<qorm_vdc_db_walk_arg_t *>(word); }

// An id counts as in range when qorm_internal_vdc_info finds an entry for it, so the exported
// calls can refuse a bad id before starting a walk.
bool vdc_in_range(uint16_t vdc_id) { return qorm_internal_vdc_info(vdc_id) != nullptr; }

uint32_t qorm_create_db_hdl_for_vdc(qorm_sdb_info_t *tmpl, qorm_vdc_db_walk_arg_t *arg) {
    if ((tmpl->db_flags & QORM_SDB_FLAG_GGSDB) != 0) {
        QORM_DBG("GGSDB (%s) not for non-default vdc(%d); Skip\n", QORM_STR(tmpl->uri), arg->vdc_id);
        return 0;
    }
    qorm_sdb_desc_t desc{};
    desc.uri = tmpl->uri;
    desc.num_up_opc = tmpl->num_up_opc;
    desc.cr_del_opc = tmpl->cr_del_opc;
    desc.up_opc = tmpl->up_opc;
    // A copy starts closed and unqueried in its own VDC.
    desc.flags = tmpl->db_flags & ~(QORM_SDB_FLAG_OPENED | QORM_SDB_FLAG_TOKEN_QUERIED);
    desc.reserved = 0;
    desc.vdc_id = arg->vdc_id;
    desc.query_opc = tmpl->query_opc;
    qorm_sdb_pblr_init_arg_t publisher{1, 0, 0, 0, &desc};
    QORM_DBG("DB template: uri: %s, vdc: %u\n", QORM_STR(tmpl->sdb_uri), tmpl->vdc_id);
    uint32_t rc = qorm_sdb_publisher_lib_internal_init(&publisher);
    if (rc != 0) {
        QORM_ASSERT(0);
        return rc;
    }
    QORM_DBG("publisher_lib_init done for vdc/db = %d/%s\n", arg->vdc_id, QORM_STR(tmpl->uri));

    // A shared-interface VDC takes its subscriber settings from the template's VDC, any other from
    // the default VDC. qorm_is_shared_intf_vdc answers 0 for the process's own VDC and under the
    // policy-aware global service type.
    const uint16_t source_vdc = qorm_is_shared_intf_vdc(arg->vdc_id) != 0 ? tmpl->vdc_id : QORM_DEFAULT_VDC;
    const qorm_vdc_info_t *source = qorm_internal_vdc_info(source_vdc);
    // A zero uuid marks an entry without subscriber settings, as qorm_sdb_global_cleanup leaves
    // it. The publisher side done above stays, and the walk is told success.
    if (source == nullptr || source->uuid == 0) {
        QORM_DBG("self vdc_id: %u, skip for vdc/db = %d/%s\n", source_vdc, arg->vdc_id, QORM_STR(tmpl->uri));
        return 0;
    }
    qorm_sdb_sbcr_init_arg_t subscriber{};
    subscriber.flags = source->flags;
    subscriber.pss_suffix = source->pss_suffix;
    subscriber.uuid = source->uuid;
    subscriber.num_q = 1;
    // Points into the walk argument on qorm_vdc_sdb_init's stack, so the address holds only while
    // that walk runs.
    subscriber.mts_q = &arg->sdbq;
    subscriber.sdbq = arg->sdbq;
    subscriber.mts_opt = 0;
    subscriber.vdc_id = arg->vdc_id;
    subscriber.plugin_map = nullptr;
    subscriber.map_len = 0;
    rc = qorm_sdb_subscriber_internal_init(&subscriber);
    if (rc != 0) {
        QORM_ASSERT(0);
        return rc;
    }
    QORM_DBG("subscriber_init done for vdc/db = %d/%s\n", arg->vdc_id, QORM_STR(tmpl->uri));
    return 0;
}

uint32_t qorm_sdb_init_for_vdc(qorm_sdb_info_t *tmpl, uintptr_t word) {
    qorm_vdc_db_walk_arg_t *arg = walk_arg(word);
    if (tmpl == nullptr || arg == nullptr) return QORM_ERR_INVALID_ARG;
    QORM_DBG("VDC db (%s): Use as DB template\n", QORM_STR(tmpl->sdb_uri));
    return qorm_create_db_hdl_for_vdc(tmpl, arg);
}

uint32_t qorm_sdb_close_for_vdc(qorm_sdb_info_t *record, uintptr_t word) {
    qorm_vdc_db_walk_arg_t *arg = walk_arg(word);
    if (record == nullptr || arg == nullptr) return QORM_ERR_INVALID_ARG;
    // The registry can hold records of several VDCs; one that belongs to another VDC is left alone
    // and reported as 0, not as an error.
    if (record->vdc_id != arg->vdc_id) {
        QORM_DBG("Vdc mismatch = %d/%d for %s\n", record->vdc_id, arg->vdc_id, QORM_STR(record->sdb_uri));
        return 0;
    }
    // The close result is kept for the return value; removal and destruction follow even when the
    // close failed.
    const uint32_t rc = qorm_sdb_sharedb_close(record->sdb_uri, record);
    QORM_DBG("SDB closed for VDC/SDB = %d/%s rcode[%x]\n", record->vdc_id, QORM_STR(record->uri), rc);
    QORM_DBG("Del sdb(%s) from ADB for vdc=%d\n", QORM_STR(record->sdb_uri), record->vdc_id);
    qorm_sdb_info_t *removed = nullptr;
    qorm_sdb_sharedb_remove(qorm_sdb_sharedb, record->sdb_uri, &removed);
    // A record the registry still holds must stay whole.
    if (removed != record) {
        QORM_ASSERT(0);
        return rc;
    }
    // Destroyed last, because the removal and the log lines above still read the record's URIs and
    // vdc_id.
    qorm_sdb_info_destroy(record);
    return rc;
}

// The close walk of both closes, logged under the close (`op`) that runs it.
uint32_t close_records_of(uint16_t vdc_id, const char *op, int line) {
    QORM_DBG_AT(op, line, "Closing SDBs for vdc = %d\n", vdc_id);
    // The queue is 0 because the close callback reads only vdc_id.
    qorm_vdc_db_walk_arg_t arg{vdc_id, 0};
    const uint32_t rc =
        qorm_sdb_walk_sharedb_delete(qorm_sdb_sharedb, qorm_sdb_close_for_vdc, reinterpret_cast<uintptr_t>(&arg));
    QORM_DBG_AT(op, line, "SDBs closed for vdc = %d rcode[%x]\n", vdc_id, rc);
    return rc;
}

}  // namespace

extern "C" uint32_t qorm_vdc_sdb_init(uint16_t vdc_id, uint32_t queue) {
    if (!vdc_in_range(vdc_id)) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    QORM_DBG("Initializing SDBs for VDC = %d\n", vdc_id);
    qorm_vdc_db_walk_arg_t arg{vdc_id, queue};
    const uint32_t rc =
        qorm_sdb_walk_sharedb_free_db_key(qorm_sdb_sharedb, qorm_sdb_init_for_vdc, reinterpret_cast<uintptr_t>(&arg), 0);
    QORM_EVT_INFO("Init SDB for VDC = %d rcode[%x]", vdc_id, rc);
    if (rc != 0) QORM_ASSERT(0);
    return rc;
}

extern "C" uint32_t qorm_vdc_share_sdb_close(uint16_t vdc_id) {
    if (!vdc_in_range(vdc_id)) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    if (qorm_is_shared_intf_vdc(vdc_id) == 0) {
        QORM_DBG("Skip sdb-close for share VDC id:%d\n", vdc_id);
        return 0;
    }
    return close_records_of(vdc_id, __func__, __LINE__);
}

extern "C" uint32_t qorm_vdc_sdb_close(uint16_t vdc_id) {
    // Tested before the range check, so the default VDC's records and entry are kept and the
    // create walk can go on using that entry as a source of settings.
    if (vdc_id == QORM_DEFAULT_VDC) {
        QORM_DBG("Skip sdb-close for default VDC\n");
        return 0;
    }
    if (!vdc_in_range(vdc_id)) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    close_records_of(vdc_id, __func__, __LINE__);
    return qorm_sdb_global_cleanup(vdc_id);
}

// Releases what the entry owns before zeroing it, since memset would lose the pointers. The zeroed
// flags also lack QORM_SBCR_READ_TOKENS, so create/delete messages from this VDC no longer have
// their context taken over.
extern "C" uint32_t qorm_sdb_global_cleanup(uint16_t vdc_id) {
    qorm_vdc_info_t *vdc = qorm_internal_vdc_info(vdc_id);
    if (vdc == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    qorm_destroy_tokens_pss(vdc_id);
    if (vdc->pss_suffix != nullptr) {
        // A plain string duplicate: released with the matching plain free.
        QORM_DBG_RAW(QORM_DBG_DEBUG, "Free ptr in %s@%s[%d] for addr %p\n", __func__, QORM_MODULE, __LINE__,
                     static_cast<void *>(vdc->pss_suffix));
        free(vdc->pss_suffix);
        vdc->pss_suffix = nullptr;
    }
    if (vdc->mts_q != nullptr) QORM_FREE(&vdc->mts_q);
    memset(vdc, 0, sizeof(*vdc));
    QORM_DBG("for vdc = %d\n", vdc_id);
    return 0;
}
