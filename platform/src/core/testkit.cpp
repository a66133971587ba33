// SPDX-License-Identifier: Apache-2.0
// pf_reset: every module back to a fresh process's state.
#include "platform/testkit.h"
#include "core/reset.h"
#include "core/test_point.h"

extern "C" void pf_reset(void) {
    pf::reset_call_sites();
    pf::reset_test_points();
    pf::reset_sysmgr();
    pf::reset_vdcmgr();
    pf::reset_settings();
    pf::reset_sdwrap();
    pf::reset_mts();
    pf::reset_fu();
}
