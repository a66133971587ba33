// SPDX-License-Identifier: Apache-2.0
// The handler of every update opcode: the SDB library applies the
// notification's contexts, then the records take them over in memory.
// The tokens store is written later, just before the message is dropped.
#include "platform/sdb.h"
#include "platform/syserr.h"
#include "qorm/qorm_msg.h"
#include "qorm_sdb/internal_calls.h"
#include "qorm_sdb/log.h"

extern "C" uint32_t qorm_sdb_sharedb_update_msg_handler(uint32_t queue, mts_msg_t *msg) {
    return qorm_internal_update_msg_handler(queue, msg, qorm_internal_dbg_wanted(QORM_DBG_DEBUG));
}

extern "C" uint32_t qorm_internal_update_msg_handler(uint32_t, mts_msg_t *msg, int dbg) {
    // Its lines and checks are the update handler's.
    static constexpr const char *kName = "qorm_sdb_sharedb_update_msg_handler";
    if (msg == nullptr) {
        QORM_ASSERT_AT(0, kName);
        return QORM_ERR_INVALID_ARG;
    }
    sdb_context_entry_t *entries = nullptr;
    uint32_t count = 0;
    uint32_t length = 0;
    const uint32_t rc = sdb_get_context(msg, &entries, &count, &length);
    if (rc != 0) {
        QORM_EVT_ERR_AT(kName, __LINE__, "sdb_get_context failed with rcode[%s]", QORM_STR(syserr2str(rc)));
        QORM_ASSERT_AT(0, kName);
        return rc;
    }
    const uint32_t refreshed = sdb_refresh_context(msg);
    QORM_DBG_AT_IF(dbg, kName, "rcode[%x]\n", refreshed);
    if (refreshed == 0) qorm_internal_populate_sdb_context(msg, entries, count, dbg);
    return 0;
}
