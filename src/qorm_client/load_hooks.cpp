// SPDX-License-Identifier: Apache-2.0
// Load and unload hooks: the library initialises itself when it is loaded
// and frees its per-VDC array when it is unloaded. Every shared object
// already has C-runtime _init/_fini symbols, so these are the ELF
// constructor and destructor. Nothing refers to them: the static archive is
// one object (src/CMakeLists.txt) so that they come with any use of it.
#include "qorm/qorm_lib.h"
#include "qorm/qorm_log.h"
#include "qorm_client/module.h"
#include "qorm_sdb/vdc_array.h"

extern "C" {

__attribute__((constructor)) static void qorm_load_hook(void) {
    if (qorm_sdb_lib_init_done == 0) qorm_sdb_lib_init();
}

__attribute__((destructor)) static void qorm_unload_hook(void) {
    // The records' own pss_suffix and mts_q are not released here, and the
    // registries stay as they are.
    qorm_internal_vdc_array_free(QORM_MODULE, __LINE__, "_fini");
    qorm_sdb_trace_enable(0);
}

}  // extern "C"
