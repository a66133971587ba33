// SPDX-License-Identifier: Apache-2.0
// Standby synchronisation: the tokens store travels as a transfer file.
#include "qorm/qorm_gsync.h"

#include <cstdio>

#include "platform/fu.h"
#include "platform/pss.h"
#include "platform/sysmgr.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_tokens.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/vdc_array.h"

namespace {

constexpr size_t kTransferNameSize = 255;

// The transfer file's name; false when there is no directory or the name
// would not fit (a cut name would point at another file).
bool transfer_name(const char *directory, char (&name)[kTransferNameSize]) {
    if (directory == nullptr) return false;
    // snprintf reports the uncut length, so 255 or more means the name was cut and is refused; 254
    // characters still fit. Directory "/tmp" and prefix "abc" give "/tmp/abc_sdb_tokens".
    const int n = snprintf(name, sizeof(name), "%s/%s_sdb_tokens", directory, QORM_STR(sysmgr_file_prefix_get()));
    return n >= 0 && static_cast<size_t>(n) < sizeof(name);
}

// The receiving side opens the transfer file with these values as they stand; the sending side
// hands them to pss2_get_params first and opens with the result.
pss2_params_t initial_params() { return pss2_params_t{8, 32, 30, 0, 0, 2000}; }

}  // namespace

// Sending half: copies the tokens store of the message's VDC into a transfer file in the
// directory, for qorm_sdb_gsync_ready to read under the same name. A failing step's result is
// returned.
extern "C" uint32_t qorm_sdb_gsync_snapshot(const mts_msg_t *msg, const char *directory) {
    if (msg == nullptr) {
        QORM_ASSERT(0);
        return QORM_SYSERR_FAILURE;
    }
    const uint16_t vdc_id = qorm_vdc_id_get(msg);
    const qorm_vdc_info_t *vdc = qorm_internal_vdc_info(vdc_id);
    if (vdc == nullptr) {
        QORM_ASSERT(0);
        return QORM_SYSERR_FAILURE;
    }
    // A VDC without an open tokens store has nothing to send, which counts as success.
    if (vdc->tokens_pss == 0) return 0;

    pss2_params_t params = initial_params();
    const uint32_t got = pss2_get_params(vdc->tokens_pss, &params);
    if (got != 0) {
        QORM_EVT_ERR("get_params failed 0x%x", got);
        return got;
    }
    char name[kTransferNameSize];
    if (!transfer_name(directory, name)) {
        QORM_ASSERT(0);
        return QORM_SYSERR_FAILURE;
    }
    uint32_t error = 0;
    const uint32_t transfer = pss2_open(name, PSS2_MODE_TRANSFER, fu_global.uuid, 0, &params, &error);
    if (error != 0) {
        QORM_ASSERT(0);
        return error;
    }
    const uint32_t copied = pss2_snapshot(vdc->tokens_pss, transfer);
    // Closed before the copy's result is checked, so a failed copy does not leave the transfer
    // handle open.
    pss2_close(transfer);
    if (copied != 0) {
        QORM_ASSERT(0);
        return copied;
    }
    QORM_DBG("%s snapshotted\n", name);
    return 0;
}

// Receiving half: replaces the VDC's tokens store with the content of the transfer file. The file
// is opened before the old store is closed, so a missing or unreadable file costs nothing.
extern "C" uint32_t qorm_sdb_gsync_ready(const mts_msg_t *msg, const char *directory) {
    if (msg == nullptr) {
        QORM_ASSERT(0);
        return QORM_SYSERR_FAILURE;
    }
    const uint16_t vdc_id = qorm_vdc_id_get(msg);
    qorm_vdc_info_t *vdc = qorm_internal_vdc_info(vdc_id);
    if (vdc == nullptr) {
        QORM_ASSERT(0);
        return QORM_SYSERR_FAILURE;
    }
    if (vdc->tokens_pss == 0) {
        QORM_DBG("no handle to tokens PSS\n");
        return 0;
    }
    char name[kTransferNameSize];
    if (!transfer_name(directory, name)) {
        QORM_EVT_ERR("pss2 open %s failed. 0x%x", directory == nullptr ? "(no directory)" : name,
                     QORM_SYSERR_FAILURE);
        // Without a usable name the old store stays open and the caller sees success; the failure
        // shows only in the event history. A failed open below ends the same way.
        return 0;
    }
    const pss2_params_t params = initial_params();
    uint32_t error = 0;
    const uint32_t transfer = pss2_open(name, PSS2_MODE_RECEIVED, fu_global.uuid, 0, &params, &error);
    if (error != 0) {
        QORM_EVT_ERR("pss2 open %s failed. 0x%x", name, error);
        return 0;
    }
    pss2_close(vdc->tokens_pss);
    // Zeroed so that the closed handle is not used again if creating the new store fails.
    vdc->tokens_pss = 0;
    const uint32_t created = create_pss2save_sdb_token(vdc_id, 1);
    if (created != 0) {
        QORM_DBG("create_pss2save_sdb_token failed. 0x%x\n", created);
        pss2_close(transfer);
        return created;
    }
    // The source comes first. The destination is read from the VDC's entry again, because the
    // handle from before the re-creation is closed.
    const uint32_t copied = pss2_snapshot(transfer, vdc->tokens_pss);
    pss2_close(transfer);
    if (copied != 0) {
        QORM_EVT_ERR("pss2 snapshot %s failed. 0x%x", name, copied);
        return copied;
    }
    QORM_DBG("%s is snapshotted from active\n", name);
    return 0;
}
