// The handler of every update opcode: the SDB library applies the
// notification's contexts, then the records take them over in memory.
// The tokens store is written later, just before the message is dropped.
#include "platform/sdb.h"
#include "platform/syserr.h"
#include "qorm/qorm_msg.h"
#include "qorm_sdb/internal_calls.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/msg_in_hand.h"

extern "C" uint32_t qorm_sdb_sharedb_update_msg_handler(uint32_t, mts_msg_t *msg) {
    if (msg == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    // This message's refresh follows: what was learnt of an earlier one no longer stands.
    qorm_internal_msg_moved_on();
    sdb_context_entry_t *entries = nullptr;
    uint32_t count = 0;
    uint32_t length = 0;
    const uint32_t rc = sdb_get_context(msg, &entries, &count, &length);
    if (rc != 0) {
        QORM_EVT_ERR("sdb_get_context failed with rcode[%s]", QORM_STR(syserr2str(rc)));
        QORM_ASSERT(0);
        return rc;
    }
    // The payload accessor and the save before drop of this message read the same list.
    qorm_msg_hand_t *hand = qorm_internal_msg_parsed(msg, entries, count, length);
    const uint32_t refreshed = sdb_refresh_context(msg);
    qorm_internal_msg_refreshed(hand, msg, refreshed);
    const int dbg = qorm_internal_dbg_wanted(QORM_DBG_DEBUG);
    QORM_DBG_IF(dbg, "rcode[%x]\n", refreshed);
    if (refreshed == 0) qorm_internal_populate_sdb_context(msg, entries, count, dbg, hand);
    return 0;
}
