// SPDX-License-Identifier: Apache-2.0
// Plugin application callbacks: the handlers a subscriber gave in its plugin map.
#include "qorm/qorm_plugin.h"

#include "platform/sysmgr.h"
#include "platform/vdcmgr.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/vdc_array.h"

namespace {

// 0 = not known yet: asked again at the next call.
uint32_t plugin_srv_type = 0;

// Runs the handlers in one VDC's plugin map, in map order. They take no arguments, so a handler is
// not told the VDC or the plugin id.
void qorm_plugin_app_load_init_helper(uint16_t vdc, uint32_t plugin_id) {
    const qorm_vdc_info_t *info = qorm_internal_vdc_info(vdc);
    const uint16_t map_len = info != nullptr ? info->map_len : 0;
    QORM_DBG("map_len:%d vdc_id: %d plugin id: %d\n\n", map_len, vdc, plugin_id);
    // A VDC outside the array has length 0 as well, so info is not null below this line.
    if (map_len == 0) return;
    if (info->plugin_map == nullptr) {
        // Nothing to read through: report the first entry and pass over the map.
        QORM_EVT_ERR("No valid element in map at entry: %d\n", 0);
        return;
    }
    // The length was taken once before the loop, while the map pointer is read anew for each
    // entry. A null entry is logged and the rest still run.
    for (uint16_t i = 0; i < map_len; ++i) {
        QORM_EVT_ERR("Valid Map element\n");
        qorm_plugin_handler_fn handler = info->plugin_map[i];
        if (handler != nullptr) {
            handler();
            QORM_EVT_ERR("Plugin map handler called successfully.\n");
        } else {
            QORM_EVT_ERR("No valid handler in map at entry: %d\n", i);
        }
    }
}

}  // namespace

extern "C" uint32_t qorm_plugincb_apps_load_init(uint32_t plugin_id, uint32_t, uint32_t) {
    if (plugin_srv_type == 0) plugin_srv_type = sysmgr_vdc_srv_type_get();
    QORM_DBG("plugin id :%d srv_type: %d\n\n", plugin_id, plugin_srv_type);
    if (plugin_srv_type == SYSMGR_VDC_SRV_TYPE_POLICY_AWARE_GLOBAL) {
        QORM_DBG("qorm_plugincb_apps_load_init: SYSMGR_VDC_SRV_TYPE_POLICY_AWARE_GLOBAL\n");
        // VDC ids start at 1 and both limits apply: a maximum of 8 with an array count of 5 visits
        // 1 to 4.
        for (uint32_t vdc = 1;
             vdc <= static_cast<uint16_t>(get_max_allowed_vdc()) && vdc < qorm_internal_vdc_count(); ++vdc)
            qorm_plugin_app_load_init_helper(static_cast<uint16_t>(vdc), plugin_id);
        return 0;
    }
    QORM_DBG("qorm_plugincb_apps_load_init: default\n");
    // Any other service type handles only the VDC the caller is running in.
    qorm_plugin_app_load_init_helper(sysmgr_vdc_get(), plugin_id);
    return 0;
}

// The same entry point under a second name; a and b are passed on, but the callee leaves them
// unused.
extern "C" uint32_t plugincb_apps_load_init(uint32_t plugin_id, uint32_t a, uint32_t b) {
    return qorm_plugincb_apps_load_init(plugin_id, a, b);
}
