// SPDX-License-Identifier: Apache-2.0
// The publisher's side of the token query: answer a subscriber with the
// SDB's current context.
#include <cstring>

#include "platform/fu.h"
#include "platform/mts.h"
#include "platform/sdb.h"
#include "platform/sysmgr.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_msg_db.h"
#include "qorm/qorm_publisher.h"
#include "qorm_sdb/internal_calls.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/module.h"
#include "qorm_sdb/typed_alloc.h"

namespace {

constexpr uint32_t kUuidBytes = 4;
constexpr uint32_t kUriField = 256;
constexpr int16_t kRegisteredPersistent = MTS_OPT_REGISTERED | MTS_OPT_PERSISTENT;

// The URI of a query from a peer, or null when the payload holds no
// terminated URI where one belongs.
const char *queried_uri(const uint8_t *payload, uint32_t size) {
    if (payload == nullptr || size <= kUuidBytes) return nullptr;
    const uint32_t field = size - kUuidBytes < kUriField ? size - kUuidBytes : kUriField;
    if (memchr(payload + kUuidBytes, '\0', field) == nullptr) return nullptr;
    return reinterpret_cast<const char *>(payload + kUuidBytes);
}

}  // namespace

extern "C" uint32_t qorm_register_token_query_opc(uint32_t queue, uint32_t opcode) {
    qorm_sdb_mts_msg_info_t *record = qorm_sdb_mts_msg_info_new();
    if (record == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_NO_MEMORY;
    }
    record->msg_type = QORM_MSG_TYPE_TOKEN_QUERY;
    record->mts_opc = opcode;
    record->handler = qorm_sdb_sharedb_token_query_handler;
    QORM_DBG("registering update mts_opc[%d]\n", opcode);
    const uint32_t rc = qorm_sdb_mts_msg_db_insert(qorm_msg_info_db, opcode, record);
    if (rc != 0) {
        QORM_ASSERT(0);
        qorm_sdb_mts_msg_info_destroy(record);
    }
    // Queries must reach the queue whether or not the record was filed now.
    if (mts_options_set(queue, opcode, kRegisteredPersistent) != 0)
        QORM_DBG("mts_options_set failed %d\n", mts_errno_get(queue));
    return rc;
}

extern "C" uint32_t qorm_sdb_sharedb_token_query_handler(uint32_t queue, mts_msg_t *msg) {
    const auto *payload = static_cast<const uint8_t *>(msg != nullptr ? mts_payload_get(msg) : nullptr);
    const uint32_t size = payload != nullptr ? mts_payload_size(msg) : 0;
    const char *uri = queried_uri(payload, size);
    if (uri == nullptr) {
        // Nothing to answer for; the peer learns nothing from a reply.
        QORM_DBG("malformed token query of %u bytes dropped\n", size);
        return QORM_SYSERR_MSG_CONSUMED;
    }
    uint32_t asker = 0;
    memcpy(&asker, payload, kUuidBytes);

    uint32_t length = 0;
    const uint32_t len_rc = sdb_get_context_len(uri, &length);
    if (len_rc == SDB_ERR_NOT_EXIST) length = sdb_get_context_len_for_destroyed_sdb(uri);

    mts_addr_t sender{0, 0};
    mts_saddr_get(msg, &sender);
    QORM_DBG("uri %s uuid 0x%x ctxtlen %d (node 0x%x sap %d)\n", uri, asker, length, sender.node, sender.sap);

    if (sysmgr_supstate_get() != SYSMGR_SUPSTATE_ACTIVE) {
        QORM_DBG("ignore token query on standby\n");
        return QORM_SYSERR_MSG_CONSUMED;
    }
    if (len_rc != 0 && len_rc != SDB_ERR_NOT_EXIST) {
        // No length known: an answer would carry nothing the asker could use.
        QORM_DBG("uri %s sdb_get_context_len failed 0x%x\n", uri, len_rc);
        return QORM_SYSERR_MSG_CONSUMED;
    }

    auto *context = static_cast<uint8_t *>(QORM_MALLOC(QORM_SDB_MEM_sdb_context_t, length));
    if (context == nullptr) {
        QORM_EVT_ERR("uri %s malloc failed for ctxtlen %d", uri, length);
        QORM_ASSERT(0);
        return QORM_ERR_NO_MEMORY;
    }
    memset(context, 0, length);
    const uint32_t set_rc = sdb_set_context(uri, context);
    if (set_rc != 0) {
        QORM_EVT_ERR("uri %s set_context failed. 0x%x", uri, set_rc);
        QORM_ASSERT(0);
    } else if (fu_mts_send_response(queue, context, length, msg, 0) != 0) {
        QORM_EVT_ERR("uri %s mts_send failed. err %d", uri, mts_errno_get(queue));
        QORM_ASSERT(0);
    }
    QORM_FREE(&context);
    return QORM_SYSERR_MSG_CONSUMED;
}
