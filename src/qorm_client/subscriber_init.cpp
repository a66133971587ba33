// SPDX-License-Identifier: Apache-2.0
// Subscriber initialisation: one VDC, or every VDC present for a service
// that serves them all; and opening SDBs again after a failed open.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fu.h"
#include "platform/mts.h"
#include "platform/sysmgr.h"
#include "platform/vdcmgr.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_sdb_open.h"
#include "qorm/qorm_sharedb.h"
#include "qorm/qorm_subscriber.h"
#include "qorm/qorm_tokens.h"
#include "qorm_client/module.h"
#include "qorm_client/share_map.h"
#include "qorm_client/internal_calls.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/typed_alloc.h"
#include "qorm_sdb/vdc_array.h"

namespace {

constexpr uint32_t kReadModeMask = QORM_SBCR_READ_LATEST | QORM_SBCR_READ_TOKENS;
constexpr uint16_t kOptionsNotGiven = 0xFFFF;
constexpr uint32_t kNoVdcQueue = 0xFFFFFFFFu;
// The transport names a VDC by (id - 1) in one byte.
constexpr uint32_t kHighestQueueVdc = 256;
// Steps done in helpers report under the operation they are part of.
constexpr const char *kInit = "qorm_sdb_subscriber_init";
constexpr const char *kInternalInit = "qorm_sdb_subscriber_internal_init";

// Exactly one read mode.
uint32_t qorm_chk_read_flags(uint32_t flags) {
    QORM_DBG("arg->flags 0x%x flags 0x%x\n", flags, kReadModeMask);
    const uint32_t mode = flags & kReadModeMask;
    return mode == QORM_SBCR_READ_LATEST || mode == QORM_SBCR_READ_TOKENS ? 0 : QORM_ERR_INVALID_ARG;
}

bool arg_complete(const qorm_sdb_sbcr_init_arg_t *arg) {
    return arg->pss_suffix != nullptr && (arg->num_q == 0 || arg->mts_q != nullptr);
}

// The argument may hand back the record's own copies (a VDC record used as
// a template): each new copy is made before the old one is released.
uint32_t copy_queues(qorm_vdc_info_t *vdc, const qorm_sdb_sbcr_init_arg_t *arg) {
    uint32_t *queues = nullptr;
    if (arg->num_q != 0) {
        const uint64_t bytes = uint64_t{arg->num_q} * sizeof(uint32_t);
        if (bytes <= UINT32_MAX)
            queues = static_cast<uint32_t *>(QORM_MALLOC_AT(kInternalInit, __LINE__, QORM_SDB_MEM_mts_q_handle_t,
                                                            static_cast<uint32_t>(bytes)));
        if (queues == nullptr) {
            // No count without its array; a failed earlier attempt's copy goes too.
            if (vdc->mts_q != nullptr) QORM_FREE_AT(kInternalInit, __LINE__, &vdc->mts_q);
            vdc->num_q = 0;
            return QORM_ERR_NO_MEMORY;
        }
        memcpy(queues, arg->mts_q, bytes);
    }
    if (vdc->mts_q != nullptr) QORM_FREE_AT(kInternalInit, __LINE__, &vdc->mts_q);
    vdc->mts_q = queues;
    vdc->num_q = arg->num_q;
    return 0;
}

// The VDC's subscriber state, taken from the first initialisation that gets this far.
uint32_t fill_vdc_record(qorm_vdc_info_t *vdc, uint16_t vdc_id, const qorm_sdb_sbcr_init_arg_t *arg,
                         bool stateless_restart) {
    char *suffix = strdup(arg->pss_suffix);
    if (suffix == nullptr) return QORM_ERR_NO_MEMORY;
    free(vdc->pss_suffix);
    vdc->pss_suffix = suffix;
    vdc->flags = arg->flags;
    vdc->uuid = arg->uuid;
    vdc->sdbq = arg->sdbq;
    vdc->mts_opt = kOptionsNotGiven;
    vdc->plugin_map = arg->plugin_map;
    vdc->map_len = arg->map_len;
    QORM_DBG_AT(kInternalInit, __LINE__, "vdc_id: %d map_len: %d pss suffix: %s uuid: %d flags: %d\n\n", vdc_id,
                vdc->map_len, vdc->pss_suffix, vdc->uuid, vdc->flags);
    const auto options = static_cast<uint16_t>(arg->mts_opt);
    if (options != 0 && options != kOptionsNotGiven) vdc->mts_opt = options;
    const uint32_t copied = copy_queues(vdc, arg);
    if (copied != 0) return copied;
    // After a stateless restart the store left from before holds stale
    // tokens: discard it, but never a store this process already has open.
    create_pss2save_sdb_token(vdc_id, stateless_restart && vdc->tokens_pss == 0 ? 1 : 0);
    QORM_DBG_AT(kInternalInit, __LINE__, "num_q[%d] uuid[%x] flags[%x] psssfx[%s] sdbq[%x] opt[%x]\n", vdc->num_q,
                vdc->uuid, vdc->flags, vdc->pss_suffix, vdc->sdbq, vdc->mts_opt);
    return 0;
}

uint32_t register_opcodes_of(qorm_sdb_info_t *record, uintptr_t arg) {
    return qorm_sdb_subscriber_sharedb_post_mts_init(record, reinterpret_cast<qorm_sdb_sbcr_init_arg_t *>(arg));
}

uint32_t open_sdb_of(qorm_sdb_info_t *record, uintptr_t arg) {
    return qorm_sdb_subscriber_sharedb_init(record, reinterpret_cast<qorm_sdb_sbcr_init_arg_t *>(arg));
}

uint32_t retry_open_of(qorm_sdb_info_t *record, uintptr_t arg) {
    return qorm_sdb_subscriber_sharedb_retry_init(record, reinterpret_cast<qorm_sdb_sbcr_retry_arg_t *>(arg));
}

uint32_t walk_registry(qorm_sdb_walk_fn callback, const void *arg) {
    return qorm_sdb_walk_sharedb_free_db_key(qorm_sdb_sharedb, callback, reinterpret_cast<uintptr_t>(arg), 0);
}

uint32_t init_global_service(qorm_sdb_sbcr_init_arg_t *arg) {
    uint32_t result = 0;
    // The maximum is asked again before each VDC, but never beyond the VDC array.
    for (uint32_t vdc = QORM_DEFAULT_VDC;
         vdc <= static_cast<uint16_t>(get_max_allowed_vdc()) && vdc < qorm_internal_vdc_count(); ++vdc) {
        if (vdc == QORM_DEFAULT_VDC) {
            QORM_DBG_AT(kInit, __LINE__, "Global default-vdc sbcr-init\n");
            result = qorm_sdb_subscriber_internal_init(arg);
            continue;
        }
        if (vdc > kHighestQueueVdc) {
            QORM_DBG_AT(kInit, __LINE__, "VDC (%d) not present; skip sbcr_init\n", vdc);
            continue;
        }
        if (mts_get_vdc_q(arg->sdbq, static_cast<uint8_t>(vdc - 1)) == kNoVdcQueue) {
            const int err = errno;
            QORM_DBG_AT(kInit, __LINE__, "mts_get_vdc_q error = 0x%x for vdc =%d\n", err, vdc);
            QORM_DBG_AT(kInit, __LINE__, "VDC (%d) not present; skip sbcr_init\n", vdc);
            continue;
        }
        arg->vdc_id = static_cast<uint16_t>(vdc);
        QORM_DBG_AT(kInit, __LINE__, "vdc (%d) sbcr-init\n", vdc);
        result = qorm_sdb_subscriber_internal_init(arg);
    }
    return result;
}

}  // namespace

extern "C" uint32_t qorm_sdb_subscriber_internal_init(qorm_sdb_sbcr_init_arg_t *arg) {
    if (arg == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    if (qorm_chk_read_flags(arg->flags) != 0 || !arg_complete(arg)) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    const uint16_t vdc_id = qorm_init_vdc_id(arg->vdc_id);
    qorm_vdc_info_t *vdc = qorm_internal_vdc_info(vdc_id);
    if (vdc == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    const bool stateless_restart = sysmgr_is_stateless_restart() != 0;
    if (stateless_restart) QORM_DBG("stateless restart\n");

    if (!vdc->is_subscriber_init_done) {
        const uint32_t filled = fill_vdc_record(vdc, vdc_id, arg, stateless_restart);
        if (filled != 0) return filled;
    }

    qorm_process_shared_intf_state(arg);

    uint32_t rc = walk_registry(register_opcodes_of, arg);
    if (rc != 0) {
        QORM_DBG("opcode registration error rcode[%x]\n", rc);
        QORM_ASSERT(0);
        return rc;
    }
    rc = walk_registry(open_sdb_of, arg);
    QORM_DBG("database open done rcode[%x]\n", rc);
    if (rc != 0) {
        QORM_ASSERT(0);
        return rc;
    }
    rc = qorm_qry4token_and_create_sdbs(vdc->sdbq, vdc_id);
    if (rc != 0) {
        QORM_ASSERT(0);
        return rc;
    }
    vdc->is_subscriber_init_done = 1;
    QORM_DBG("...done rcode[%x]\n", 0);
    return 0;
}

extern "C" uint32_t qorm_sdb_subscriber_init(qorm_sdb_sbcr_init_arg_t *arg) {
    if (arg == nullptr || !arg_complete(arg)) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    QORM_EVT_INFO("%s 0x%x %u", arg->pss_suffix, arg->flags, arg->vdc_id);
    uint32_t result;
    if (sysmgr_vdc_srv_type_get() != SYSMGR_VDC_SRV_TYPE_POLICY_AWARE_GLOBAL) {
        QORM_DBG("Local/LC sbcr-init\n");
        result = qorm_sdb_subscriber_internal_init(arg);
    } else {
        result = init_global_service(arg);
    }
    QORM_DBG("ret_val: 0x%x\n", result);
    return result;
}

extern "C" uint32_t qorm_sdb_subscriber_sharedb_post_mts_init(qorm_sdb_info_t *record, qorm_sdb_sbcr_init_arg_t *arg) {
    if (record == nullptr || arg == nullptr) return QORM_ERR_INVALID_ARG;
    const uint16_t vdc_id = qorm_init_vdc_id(arg->vdc_id);
    const qorm_vdc_info_t *vdc = qorm_internal_vdc_info(vdc_id);
    if (vdc == nullptr) return QORM_ERR_INVALID_ARG;
    // Every record, of any VDC, gets this VDC's queues; failures are logged there.
    qorm_sdb_subscriber_mts_opc_register(vdc_id, vdc->sdbq, vdc->mts_q, vdc->num_q, record);
    return 0;
}

extern "C" uint32_t qorm_sdb_subscriber_sharedb_init(qorm_sdb_info_t *record, qorm_sdb_sbcr_init_arg_t *arg) {
    if (record == nullptr || arg == nullptr) return QORM_ERR_INVALID_ARG;
    // The outcome stays in the record's rcode.
    qorm_sdb_sharedb_open(record->sdb_uri, record);
    return 0;
}

extern "C" uint32_t qorm_qry4token_and_create_sdbs(uint32_t queue, uint16_t vdc_id) {
    // The pass is for the VDC being initialised, not the one the queue serves.
    const uint32_t rc = qorm_internal_query_pblr_for_vdc(queue, vdc_id);
    QORM_DBG("vdc %d qorm_query_pblr_for_token ret 0x%x\n", vdc_id, rc);
    // Answers handled report "consumed"; anything else means the pass itself failed.
    if (rc != 0 && rc != QORM_SYSERR_MSG_CONSUMED) QORM_ASSERT(0);
    return fu_create_sdbs(vdc_id);
}

extern "C" uint32_t qorm_sdb_subscriber_sharedb_retry_init(qorm_sdb_info_t *record, qorm_sdb_sbcr_retry_arg_t *retry) {
    if (record == nullptr) return 0;
    QORM_DBG("sdburi %s\n", QORM_STR(record->sdb_uri));
    const uint32_t rc = qorm_sdb_sharedb_open(record->sdb_uri, record);
    if (retry != nullptr && rc != 0) retry->rcode = rc;
    return 0;
}

extern "C" uint32_t qorm_sdb_subscriber_retry_sharedb_init(qorm_sdb_sbcr_retry_arg_t *retry) {
    if (retry == nullptr) return QORM_SYSERR_FAILURE;
    QORM_DBG("flags 0x%x\n", retry->flags);
    if ((retry->flags & QORM_SBCR_RETRY_ALL) != 0) return walk_registry(retry_open_of, retry);
    if (retry->num_uri != 0 && retry->uri_list == nullptr) {
        QORM_ASSERT(0);
        return QORM_SYSERR_FAILURE;
    }
    retry->rcode = 0;
    for (uint32_t i = 0; i < retry->num_uri; ++i) {
        qorm_sdb_retry_uri_t &entry = retry->uri_list[i];
        retry->rcode = 0;
        // Unknown or missing URIs come back as not maintained.
        const uint32_t rc = qorm_sdb_sharedb_open(entry.uri, nullptr);
        if (rc != 0) {
            retry->rcode = rc;
            entry.rcode = rc;
        }
    }
    return retry->rcode;
}
