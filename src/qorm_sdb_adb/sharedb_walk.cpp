// SPDX-License-Identifier: Apache-2.0
// Walks over every filed SDB record. Callback failures are logged one by
// one and never stop a walk or become its result.
#include "qorm/qorm_sharedb.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/typed_alloc.h"
#include "qorm_sdb_adb/module.h"

extern "C" uint32_t qorm_sdb_walk_sharedb_delete(adb_table_t *table, qorm_sdb_walk_fn callback, uintptr_t arg) {
    if (table == nullptr) return 0;
    if (callback == nullptr) return QORM_ERR_INVALID_ARG;
    const char *key = nullptr;
    qorm_sdb_info_t *record = nullptr;
    const uint32_t rc = qorm_sdb_sharedb_fwd_itr_get_first(table, &key, &record);
    if (rc == ADB_ERR_NO_ENTRY) return 0;
    if (rc != 0) return rc;
    while (record != nullptr) {
        // The next entry is fetched first: the callback may remove and free
        // the record it is given, key included.
        const char *next_key = nullptr;
        qorm_sdb_info_t *next = nullptr;
        const uint32_t next_rc = qorm_sdb_sharedb_fwd_itr_get_next(table, key, &next_key, &next);
        const uint32_t cb_rc = callback(record, arg);
        if (cb_rc != 0) QORM_EVT_ERR("delete callback error[%2x]", cb_rc);
        if (next_rc != 0) break;
        key = next_key;
        record = next;
    }
    return 0;
}

extern "C" uint32_t qorm_sdb_walk_sharedb_free_db_key(adb_table_t *table, qorm_sdb_walk_fn callback, uintptr_t arg,
                                                      uint32_t free_key) {
    if (table == nullptr) return 0;
    if (callback == nullptr) return QORM_ERR_INVALID_ARG;
    const char *key = nullptr;
    qorm_sdb_info_t *record = nullptr;
    const uint32_t rc = qorm_sdb_sharedb_fwd_itr_get_first(table, &key, &record);
    if (rc == ADB_ERR_NO_ENTRY) return 0;
    if (rc != 0) return rc;
    while (record != nullptr) {
        const uint32_t cb_rc = callback(record, arg);
        if (cb_rc != 0) QORM_EVT_ERR("error[%2x] sharedb[%s]", cb_rc, QORM_STR(key));
        const char *next_key = nullptr;
        qorm_sdb_info_t *next = nullptr;
        const uint32_t next_rc = qorm_sdb_sharedb_fwd_itr_get_next(table, key, &next_key, &next);
        // Frees a key that is still filed: only for callers that drop the
        // whole registry afterwards.
        if (free_key != 0) {
            void *filed_key = const_cast<char *>(key);
            QORM_FREE(&filed_key);
        }
        if (next_rc != 0) break;
        key = next_key;
        record = next;
    }
    return 0;
}
