// SPDX-License-Identifier: Apache-2.0
// Full SDB names: where an SDB of a VDC lives, by service type.
#include "qorm/qorm_sdb_name.h"

#include <cstdio>

#include "platform/sysmgr.h"
#include "qorm/qorm_lib.h"
#include "qorm_sdb/log.h"

namespace {

// Kept apart from the VDC operations' copy; 0 = ask again next time.
uint32_t naming_srv_type = 0;

// A name from qorm_sdb_get_name stays intact through the next three calls; the fourth reuses its
// buffer, so a caller that keeps a name longer must copy it.
constexpr int kNameRingSize = 4;
char name_ring[kNameRingSize][QORM_SDB_NAME_SIZE];
int name_ring_index = 0;

// The buffer must hold QORM_SDB_NAME_SIZE bytes, because no size is passed in and each snprintf
// below cuts a longer name to that limit.
void form_name(uint16_t vdc, const char *uri, char *buffer) {
    if (naming_srv_type == 0) naming_srv_type = sysmgr_vdc_srv_type_get();
    // VDC 0 stands for the current VDC, so it must be resolved before the branches below compare
    // it or print it.
    if (vdc == 0) vdc = sysmgr_vdc_get();

    if (naming_srv_type == SYSMGR_VDC_SRV_TYPE_POLICY_AWARE_GLOBAL) {
        // The URI is completed while the context is set to this VDC, and the reset must follow on
        // the same path so that later calls do not run under it.
        sysmgr_set_vdc_ctxt(vdc);
        snprintf(buffer, QORM_SDB_NAME_SIZE, "%s", QORM_STR(sysmgr_uri_complete(sysmgr_running_cfg_uri_get(), "", uri)));
        sysmgr_reset_vdc_ctxt(vdc);
    } else if (naming_srv_type == SYSMGR_VDC_SRV_TYPE_LOCAL && qorm_is_shared_intf_vdc(vdc) == 0) {
        snprintf(buffer, QORM_SDB_NAME_SIZE, "%s", QORM_STR(sysmgr_uri_complete(sysmgr_running_cfg_uri_get(), "", uri)));
    } else if (vdc == QORM_DEFAULT_VDC) {
        snprintf(buffer, QORM_SDB_NAME_SIZE, "volatile:/dev/shm/%s", uri);
    } else {
        // VDC 3 with the URI "a/b" gives "volatile:/dev/shm/3/a/b", while the default VDC above
        // gets the same path without a number.
        snprintf(buffer, QORM_SDB_NAME_SIZE, "volatile:/dev/shm/%d/%s", vdc, uri);
    }
}

}  // namespace

extern "C" uint32_t qorm_sdb_get_name_w_buf(uint16_t vdc_id, const char *uri, char *buffer) {
    if (buffer == nullptr || uri == nullptr) {
        QORM_EVT_ERR("Invalid args vdc %d", vdc_id);
        return QORM_ERR_INVALID_ARG;
    }
    form_name(vdc_id, uri, buffer);
    return 0;
}

extern "C" const char *qorm_sdb_get_name(uint16_t vdc_id, const char *uri) {
    if (uri == nullptr) {
        QORM_EVT_ERR("Invalid args vdc %d", vdc_id);
        return nullptr;
    }
    char *buffer = name_ring[name_ring_index];
    // The index moves on before the name is formed and wraps from 3 to 0, since (3 + 1) % 4 is 0.
    name_ring_index = (name_ring_index + 1) % kNameRingSize;
    form_name(vdc_id, uri, buffer);
    return buffer;
}
