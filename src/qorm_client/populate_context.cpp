// SPDX-License-Identifier: Apache-2.0
// Copying the contexts of a notification's context list into the SDB
// records, for a sender VDC that reads with tokens.
#include <cstring>

#include "qorm/qorm_lib.h"
#include "qorm/qorm_msg.h"
#include "qorm/qorm_sharedb.h"
#include "qorm_client/module.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/internal_calls.h"
#include "qorm_sdb/typed_alloc.h"
#include "qorm_sdb/vdc_array.h"

namespace {

bool reads_tokens(uint16_t vdc_id) {
    const qorm_vdc_info_t *vdc = qorm_internal_vdc_info(vdc_id);
    return vdc != nullptr && (vdc->flags & QORM_SBCR_READ_TOKENS) != 0;
}

}  // namespace

extern "C" uint32_t populate_sdb_context(mts_msg_t *msg, sdb_context_entry_t *entries, uint32_t count) {
    return qorm_internal_populate_sdb_context(msg, entries, count, qorm_internal_dbg_wanted(QORM_DBG_DEBUG));
}

extern "C" uint32_t qorm_internal_populate_sdb_context(mts_msg_t *msg, sdb_context_entry_t *entries, uint32_t count,
                                                       int dbg_wanted) {
    // Its lines and checks are populate_sdb_context's.
    static constexpr const char *kName = "populate_sdb_context";
    if (msg == nullptr || (entries == nullptr && count != 0)) {
        QORM_ASSERT_AT(0, kName);
        return QORM_ERR_INVALID_ARG;
    }
    const bool dbg = dbg_wanted != 0;
    if (!reads_tokens(qorm_vdc_id_get(msg))) {
        QORM_DBG_AT_IF(dbg, kName, "sbcr is reading with latest\n");
        return 0;
    }
    QORM_DBG_AT_IF(dbg, kName, "have token info for %d URIs\n", count);

    uint32_t rc = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const sdb_context_entry_t &entry = entries[i];
        qorm_sdb_info_t *record = nullptr;
        rc = qorm_sdb_sharedb_find(qorm_sdb_sharedb, entry.uri, &record);
        if (record == nullptr) {
            if (rc == 0) rc = QORM_SYSERR_NOT_MAINTAINED;
            QORM_DBG_AT_IF(dbg, kName, "sdb %s not found\n", QORM_STR(entry.uri));
            continue;
        }
        if (record->query_opc == 0) {
            QORM_DBG_AT_IF(dbg, kName, "sdb %s is NOT read with tokens. ignore\n", QORM_STR(entry.uri));
            continue;
        }
        QORM_DBG_AT_IF(dbg, kName, "sdb %s vdcid %d\n", QORM_STR(entry.uri), record->vdc_id);
        const uint32_t len = entry.token != nullptr && entry.token->bytes != nullptr ? entry.token->len : 0;
        // The old buffer goes first, whatever the new length: one context
        // buffer per SDB at a time, each a typed allocation of its own.
        if (record->context != nullptr) QORM_FREE_AT_IF(dbg, kName, __LINE__, &record->context);
        record->context_len = len;
        record->context =
            static_cast<uint8_t *>(QORM_MALLOC_AT_IF(dbg, kName, __LINE__, QORM_SDB_MEM_sdb_context_t, len));
        if (record->context == nullptr) {
            // No buffer, no length: a later save must not describe bytes that are not there.
            record->context_len = 0;
            QORM_DBG_AT_IF(dbg, kName, "malloc for %d bytes failed\n", len);
            QORM_ASSERT_AT(0, kName);
            return QORM_ERR_NO_MEMORY;
        }
        if (len != 0) memcpy(record->context, entry.token->bytes, len);
    }
    QORM_DBG_AT_IF(dbg, kName, "return err 0x%x\n", rc);
    return rc;
}
