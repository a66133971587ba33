// SPDX-License-Identifier: Apache-2.0
// Whether this service publishes; read by message dispatch.
#include "qorm/qorm_lib.h"
#include "qorm_sdb/lib_init.h"
#include "qorm_sdb/log.h"

namespace {
uint32_t qorm_pblr_flag = 0;
}  // namespace

extern "C" void fu_sdb_set_publisher(uint32_t value) {
    qorm_pblr_flag = value;
    qorm_debug_init();
    QORM_EVT_INFO("as %d", value);
}

extern "C" uint32_t fu_sdb_is_publisher(void) { return qorm_pblr_flag; }
