// SPDX-License-Identifier: Apache-2.0
// Bringing the library up once per process.
#include "qorm_sdb/lib_init.h"

#include <cstdlib>

#include "platform/platform_inf.h"
#include "platform/sdwrap.h"
#include "platform/vdcmgr.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_log.h"
#include "qorm/qorm_msg_db.h"
#include "qorm/qorm_mtrack.h"
#include "qorm/qorm_sharedb.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/process_name.h"
#include "qorm_sdb/vdc_array.h"

namespace {
// Sets up the process-wide state the library runs on and, separately, its event history.
// qorm_sdb_lib_init reads the process name, creates the two registries, registers memory tracking
// and allocates the VDC array before it raises the done flag. qorm_debug_init registers the
// history once.
constexpr uint32_t kHistBufferSize = 51200;
constexpr uint32_t kHistInstances = 2;
constexpr uint32_t kMemTypeNames = 13;  // types 0 .. 12
uint32_t qorm_debug_init_done = 0;
}  // namespace

extern "C" uint32_t qorm_sdb_lib_init(void) {
    qorm_internal_read_proc_name();

    // Needs the process name read just above, since the setting is looked up under it.
    if (get_integer_from_platform_inf(qorm_proc_name, "enable_qorm_trc") != 0) qorm_sdb_trace_enable(1);

    // A repeated call keeps the registries: replacing them would drop every
    // filed record.
    if (qorm_sdb_sharedb == nullptr) qorm_sdb_sharedb = qorm_sdb_sharedb_new();
    // The library cannot work without its registry, so the process stops here rather than return
    // an error.
    if (qorm_sdb_sharedb == nullptr) abort();
    if (qorm_msg_info_db == nullptr) qorm_msg_info_db = qorm_sdb_mts_msg_db_info_new();
    if (qorm_msg_info_db == nullptr) abort();

    const char *names[kMemTypeNames];
    for (uint32_t i = 0; i < kMemTypeNames; ++i) names[i] = __qorm_sdb_mem_type_t_find(i);
    mtrack_init("libqorm", QORM_HIST_UUID, names, kMemTypeNames);

    qorm_internal_vdc_array_alloc(static_cast<uint16_t>(get_max_allowed_vdc()));

    qorm_sdb_lib_init_done = 1;
    return 0;
}

extern "C" uint32_t qorm_debug_init(void) {
    if (qorm_debug_init_done) return 0;
    uint32_t rc = sdwrap_hist_init_for_uuid_multiinst(QORM_HIST_UUID, 0, kHistInstances);
    if (rc != 0) {
        qorm_sdb_assert(0, "qorm_debug_init", __LINE__);
        return rc;
    }
    rc = sdwrap_hist_init_for_uuid_inst(QORM_HIST_UUID, 1, 0, kHistBufferSize, 0, 0);
    if (rc != 0) {
        qorm_sdb_assert(0, "qorm_debug_init", __LINE__);
        return rc;
    }
    // Raised only after both registrations succeed, so a call after a failure runs them again from
    // the start.
    qorm_debug_init_done = 1;
    return 0;
}
