// SPDX-License-Identifier: Apache-2.0
// The small VDC questions every part asks.
#include "platform/mts.h"
#include "platform/sysmgr.h"
#include "qorm/qorm_lib.h"
#include "qorm_sdb/log.h"

namespace {

constexpr uint32_t kNodeTopByte = 0xFF000000u;
// 0 = not known yet: asked again at the next call.
uint32_t cached_srv_type = 0;

}  // namespace

extern "C" uint16_t qorm_init_vdc_id(uint16_t vdc_id) { return vdc_id != 0 ? vdc_id : sysmgr_vdc_get(); }

extern "C" uint16_t qorm_vdc_id_get(const mts_msg_t *msg) {
    if (msg == nullptr) {
        QORM_ASSERT(0);
        return 0;
    }
    mts_addr_t addr = {0, 0};
    mts_saddr_get(msg, &addr);
    const uint32_t node = addr.node;
    const uint32_t vdc = (node & kNodeTopByte) != 0 ? (node & 0xFF0000u) >> 16 : (node & 0xFCu) >> 2;
    // In 16 bits: VDC number 255 is VDC id 256.
    return static_cast<uint16_t>(static_cast<uint8_t>(vdc) + 1u);
}

extern "C" uint16_t qorm_get_vdc_id_from_mts_q(uint32_t queue) { return mts_get_q_vdc(queue); }

extern "C" uint32_t qorm_is_shared_intf_vdc(uint16_t vdc_id) {
    if (cached_srv_type == 0) cached_srv_type = sysmgr_vdc_srv_type_get();
    QORM_DBG("srv_type: %d vdc_id: %d\n", cached_srv_type, vdc_id);
    if (vdc_id == sysmgr_vdc_get()) return 0;
    return cached_srv_type != SYSMGR_VDC_SRV_TYPE_POLICY_AWARE_GLOBAL ? 1 : 0;
}
