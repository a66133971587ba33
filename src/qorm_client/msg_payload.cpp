// SPDX-License-Identifier: Apache-2.0
// Where a service's own data begins in a notification's payload. The
// payload comes from outside the process: every offset read from it is
// checked against the payload size before it is used.
#include "platform/mts.h"
#include "platform/sdb.h"
#include "qorm/qorm_formats.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_msg.h"
#include "qorm_sdb/log.h"

namespace {

constexpr uint8_t kUpdateHeaderPresent = 0x1;
constexpr uint32_t kFlagFieldSize = 4;

}  // namespace

extern "C" uint8_t *qorm_sdb_msg_payload_get(mts_msg_t *msg) {
    auto *payload = msg != nullptr ? static_cast<uint8_t *>(mts_payload_get(msg)) : nullptr;
    if (payload == nullptr) {
        QORM_ASSERT(0);
        return nullptr;
    }
    const uint32_t size = mts_payload_size(msg);
    uint32_t ctx_len = 0;
    sdb_context_entry_t *entries = nullptr;
    uint32_t count = 0;
    if (sdb_get_context(msg, &entries, &count, &ctx_len) != 0 || ctx_len > size) {
        QORM_ASSERT(0);
        return nullptr;
    }

    // Nothing follows the context area: no flag byte to read.
    if (ctx_len == size || (payload[ctx_len] & kUpdateHeaderPresent) == 0) {
        qorm_sdb_context_length_returned = ctx_len;
        return payload + ctx_len;
    }

    if (size - ctx_len < kFlagFieldSize) {
        QORM_ASSERT(0);
        return nullptr;
    }
    const uint32_t header_at = ctx_len + kFlagFieldSize;
    // Zeroed first, so the logged fsm_offset is 0 for a header the decoder does not fill.
    fu_sdb_update_msg_hdr_t header{};
    fu_sdb_update_msg_hdr_t *into = &header;
    const uint32_t decoded =
        fu_sdb_update_msg_hdr_to_struct(&into, payload + header_at, size - header_at, TLVU_OPT_SUPPLIED);
    // The line's rcode has always read 0, whatever the decoder answered.
    QORM_DBG("rcode[%x] mts_opc[%d][%s] ctx_len[%d] fsm_offset[%d]\n", 0u, mts_opc_get(msg),
             mts_opc_name_get(mts_opc_get(msg)), ctx_len, header.fsm_offset);
    // The service's data lies behind the header and inside the payload;
    // anything else would hand it the context area or the header as data.
    if (decoded != 0 || header.fsm_offset < header_at + fu_sdb_update_msg_hdr_get_tlv_sz(&header) ||
        header.fsm_offset > size) {
        QORM_ASSERT(0);
        return nullptr;
    }
    qorm_sdb_context_length_returned = ctx_len;
    return payload + header.fsm_offset;
}
