// SPDX-License-Identifier: Apache-2.0
// VDC manager stand-in: the highest VDC id the device allows.
#include "platform/vdcmgr.h"

#include "core/callsite.h"
#include "core/environment.h"
#include "platform/testkit.h"
#include "core/reset.h"

namespace {

constexpr uint32_t kDefaultMaxVdc = 8;
constexpr uint32_t kMaxVdcLimit = 0xFFFF;

// Constant-initialised: asked from the client library's ELF constructor.
struct VdcState {
    bool loaded;
    uint32_t max_vdc;
};

constinit VdcState g_vdc{};

VdcState &vdc_state() {
    if (!g_vdc.loaded) [[unlikely]] {
        g_vdc.max_vdc = pf::env_u32("PLATFORM_MAX_VDC", kMaxVdcLimit, kDefaultMaxVdc);
        g_vdc.loaded = true;
    }
    return g_vdc;
}

}  // namespace

void pf::reset_vdcmgr() noexcept { g_vdc.loaded = false; }

extern "C" {

uint32_t get_max_allowed_vdc(void) {
    PF_CALL_SITE site("get_max_allowed_vdc");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    return vdc_state().max_vdc;
}

void pf_set_max_vdc(uint32_t max_vdc) { vdc_state().max_vdc = max_vdc > kMaxVdcLimit ? kMaxVdcLimit : max_vdc; }

}  // extern "C"
