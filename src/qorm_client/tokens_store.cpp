// SPDX-License-Identifier: Apache-2.0
// A VDC's tokens store: naming, creation and destruction.
#include <cstdio>
#include <cstring>

#include "platform/fu.h"
#include "platform/pss.h"
#include "platform/sysmgr.h"
#include "qorm/qorm_sdb_name.h"
#include "qorm/qorm_tokens.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/vdc_array.h"

namespace {

constexpr size_t kPartialNameSize = 128;
constexpr size_t kStoreNameSize = 4096;

}  // namespace

extern "C" uint32_t qorm_make_tokens_pss_uri(char *dest, uint32_t size, uint16_t vdc_id) {
    char partial[kPartialNameSize];
    snprintf(partial, sizeof(partial), "%s_sdb_tokens", QORM_STR(sysmgr_file_prefix_get()));
    char full[QORM_SDB_NAME_SIZE];
    const uint32_t rc = qorm_sdb_get_name_w_buf(vdc_id, partial, full);
    if (rc != 0) {
        QORM_EVT_ERR("qorm_sdb_get_name_w_buf error 0x%x partial_name uri: %s", rc, partial);
        return rc;
    }
    if (dest == nullptr || size == 0) return QORM_ERR_INVALID_ARG;
    snprintf(dest, size, "%s", full);
    return 0;
}

extern "C" uint32_t create_pss2save_sdb_token(uint16_t vdc_id, int32_t destroy_first) {
    qorm_vdc_info_t *vdc = qorm_internal_vdc_info(vdc_id);
    if (vdc == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    QORM_DBG("flags %x\n", vdc->flags);
    if ((vdc->flags & QORM_SBCR_READ_TOKENS) == 0) {
        // A store left open by an earlier TOKEN initialisation is closed,
        // not forgotten with its handle held for good.
        if (vdc->tokens_pss != 0) pss2_close(vdc->tokens_pss);
        vdc->tokens_pss = 0;
        return 0;
    }
    // Starts zeroed: a name that cannot be built is never handed to PSS.
    char name[kStoreNameSize] = {0};
    const uint32_t named = qorm_make_tokens_pss_uri(name, sizeof(name), vdc_id);
    if (named != 0) return named;
    if (destroy_first == 1) {
        // An open handle would go on writing to the removed file, and every
        // later save would be lost at the next open: close it first.
        if (vdc->tokens_pss != 0) {
            pss2_close(vdc->tokens_pss);
            vdc->tokens_pss = 0;
        }
        pss2_destroy(name);
    }
    if (vdc->tokens_pss != 0) {
        QORM_DBG("uri %s is already opened\n", name);
        return 0;
    }
    uint32_t error = 0;
    uint32_t handle = pss2_open(name, PSS2_MODE_EXISTING, fu_global.uuid, 0, nullptr, &error);
    if (error == 0) {
        QORM_DBG("uri %s exists\n", name);
        vdc->tokens_pss = handle;
        return 0;
    }
    error = 0;
    handle = pss2_open(name, PSS2_MODE_CREATE, fu_global.uuid, 0, nullptr, &error);
    if (error != 0) {
        QORM_DBG("failed to create %s\n", name);
        QORM_ASSERT(0);
        return error;
    }
    vdc->tokens_pss = handle;
    QORM_DBG("%s create OK\n", name);
    return 0;
}

extern "C" void qorm_destroy_tokens_pss(uint16_t vdc_id) {
    qorm_vdc_info_t *vdc = qorm_internal_vdc_info(vdc_id);
    if (vdc == nullptr) {
        QORM_ASSERT(0);
        return;
    }
    if (vdc->tokens_pss == 0) return;
    pss2_close(vdc->tokens_pss);
    vdc->tokens_pss = 0;
    char name[kStoreNameSize] = {0};
    const bool named = qorm_make_tokens_pss_uri(name, sizeof(name), vdc_id) == 0;
    QORM_DBG("uri %s is destoying tokens pss.  vdc %d\n", name, vdc_id);
    // The handle is closed either way; a name that cannot be built removes nothing.
    if (named) pss2_destroy(name);
}
