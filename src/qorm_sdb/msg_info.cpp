// SPDX-License-Identifier: Apache-2.0
// Message-handler records, filed by the registering parts.
#include "qorm/qorm_msg_db.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/module.h"
#include "qorm_sdb/typed_alloc.h"

// Allocates and frees message-handler records through the typed allocator. The caller fills in a
// new record and has to check for null; destroying null does nothing and still answers 0.
extern "C" qorm_sdb_mts_msg_info_t *qorm_sdb_mts_msg_info_new(void) {
    auto *record = static_cast<qorm_sdb_mts_msg_info_t *>(
        QORM_MALLOC(QORM_SDB_MEM_qorm_sdb_mts_msg_info_t, sizeof(qorm_sdb_mts_msg_info_t)));
    QORM_ASSERT(record != nullptr);
    return record;
}

extern "C" uint32_t qorm_sdb_mts_msg_info_destroy(qorm_sdb_mts_msg_info_t *record) {
    if (record != nullptr) QORM_FREE(&record);
    return 0;
}
