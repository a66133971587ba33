// SPDX-License-Identifier: Apache-2.0
// Asking publishers for the tokens of SDBs that could not be opened with a
// saved context, waiting for the answers in the order asked, and applying
// each answer.
#include <time.h>

#include <cerrno>
#include <cstring>

#include "platform/fu.h"
#include "platform/mts.h"
#include "platform/platform_inf.h"
#include "platform/sdb.h"
#include "platform/sysmgr.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_msg.h"
#include "qorm/qorm_sdb_open.h"
#include "qorm/qorm_sharedb.h"
#include "qorm/qorm_subscriber.h"
#include "qorm/qorm_tokens.h"
#include "qorm_client/module.h"
#include "qorm_client/internal_calls.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/typed_alloc.h"
#include "qorm_sdb/vdc_array.h"

namespace {

constexpr uint32_t kQueryPayloadSize = 260;
constexpr uint32_t kQueryUriField = 256;
constexpr const char *kWaitSetting = "qorm_token_wait_ms";
constexpr int32_t kDefaultWaitMs = 30000;
// A receive that fails at once is tried again no sooner than this after
// the previous attempt began, so a broken transport cannot spin the wait.
constexpr int64_t kRetryPaceNs = 5 * 1000 * 1000;
constexpr int64_t kNsPerMs = 1000 * 1000;
// Lines of the query pass name the exported operation, whichever caller ran it.
constexpr const char *kPassName = "qorm_query_pblr_for_token";

// What the SDB library said of the context list of the answer this thread
// handled last: the wait, which hands the answer to the handler itself,
// tells a forged answer from the publisher's by it.
thread_local uint32_t last_answer_context_rc = 0;

// One awaited answer: the SDB asked for and the query as sent.
struct qorm_pblr_wait_entry_t {
    qorm_sdb_info_t *sdb;
    mts_msg_t msg;
    qorm_pblr_wait_entry_t *next;
};

// One query pass over the registry.
struct qorm_pblr_query_ctx_t {
    uint16_t vdc_id;
    uint32_t queue;
    qorm_pblr_wait_entry_t *wait_list;
    qorm_pblr_wait_entry_t *tail;  // appended here: answers are awaited in the order asked
};

mts_msg_t fresh_handle() {
    mts_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.magic = MTS_MSG_MAGIC;
    return msg;
}

// Monotonic clock in nanoseconds; plain C time calls keep the library
// linkable statically from C.
int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_until_ns(int64_t when) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(when / 1000000000);
    ts.tv_nsec = static_cast<long>(when % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// A publisher that never answers must not hold initialisation for ever.
int32_t wait_bound_ms() {
    const int32_t ms = get_integer_from_platform_inf(qorm_proc_name, kWaitSetting);
    return ms > 0 ? ms : kDefaultWaitMs;
}

uint32_t qorm_add_msg_to_wait_list(qorm_sdb_info_t *record, qorm_pblr_query_ctx_t *ctx, mts_msg_t *query) {
    auto *entry = static_cast<qorm_pblr_wait_entry_t *>(
        QORM_MALLOC(QORM_SDB_MEM_char_uri_t, static_cast<uint32_t>(sizeof(qorm_pblr_wait_entry_t))));
    if (entry == nullptr) {
        QORM_DBG("failed to alloc %d bytes\n", static_cast<int>(sizeof(qorm_pblr_wait_entry_t)));
        QORM_ASSERT(0);
        // Not awaited: its answer, if any, arrives through dispatch.
        fu_mts_drop(ctx->queue, query);
        return QORM_ERR_NO_MEMORY;
    }
    entry->sdb = record;
    entry->msg = *query;
    entry->next = nullptr;
    if (ctx->tail != nullptr)
        ctx->tail->next = entry;
    else
        ctx->wait_list = entry;
    ctx->tail = entry;
    QORM_DBG("wait for token for uri %s\n", record->sdb_uri);
    return 0;
}

uint32_t qorm_send_query_to_pblr_for_token(qorm_sdb_info_t *record, uintptr_t arg) {
    auto *ctx = reinterpret_cast<qorm_pblr_query_ctx_t *>(arg);
    if (record == nullptr || ctx == nullptr) return QORM_ERR_INVALID_ARG;
    const char *uri = QORM_STR(record->sdb_uri);
    if (record->vdc_id != ctx->vdc_id) {
        QORM_DBG("skip %s..doesnt belong to vdc %d\n", uri, ctx->vdc_id);
        return 0;
    }
    if ((record->db_flags & QORM_SDB_FLAG_GSDB) != 0) {
        QORM_DBG("URI %s is GSDB. skip\n", uri);
        return 0;
    }
    if ((record->db_flags & QORM_SDB_FLAG_OPENED) != 0) {
        QORM_DBG("URI %s is already opened\n", uri);
        if (record->query_opc != 0) QORM_ASSERT(record->context != nullptr);
        return 0;
    }
    if ((record->db_flags & QORM_SDB_FLAG_TOKEN_QUERIED) != 0) {
        QORM_DBG("token for URI %s is already queried\n", uri);
        return 0;
    }
    if (fu_is_sdb_created_by_pblr(record->sdb_uri) == 1) {
        QORM_DBG("service is publisher for uri %s. do not send query\n", uri);
        return 0;
    }
    if (record->query_opc == 0) {
        QORM_EVT_ERR("sbcr query opc is not specified for %s", uri);
        return 0;
    }

    uint8_t payload[kQueryPayloadSize] = {0};
    memcpy(payload, &fu_global.uuid, sizeof fu_global.uuid);
    // At most 255 bytes of the name, so the field always ends in NUL.
    memcpy(payload + 4, uri, strnlen(uri, kQueryUriField - 1));
    mts_msg_t query = fresh_handle();
    // The VDC the query is for: a queue that serves several VDCs sends it
    // to that VDC's publishers.
    query.vdc = static_cast<uint8_t>(ctx->vdc_id - 1);
    const int32_t receivers = fu_mts_send_notify(ctx->queue, record->query_opc, payload, kQueryPayloadSize, &query);
    QORM_DBG("query token of %s in vdc %d. nr_rcvrs %d\n", uri, ctx->vdc_id, receivers);
    if (receivers == 0) return 0;  // nobody to ask: a later pass tries again
    if (receivers < 0) {
        QORM_ASSERT(0);
        return 0;
    }
    QORM_ASSERT(receivers == 1);
    record->db_flags |= QORM_SDB_FLAG_TOKEN_QUERIED;
    return qorm_add_msg_to_wait_list(record, ctx, &query);
}

// Drops the queries still awaited when the wait ends without their answers.
void give_up(qorm_pblr_query_ctx_t *ctx, int32_t waited_ms, const char *op, int line) {
    uint32_t abandoned = 0;
    for (qorm_pblr_wait_entry_t *entry = ctx->wait_list; entry != nullptr;) {
        qorm_pblr_wait_entry_t *next = entry->next;
        // The SDB stays closed and marked queried; a late answer still
        // reaches the answer handler through dispatch.
        QORM_DBG_AT(op, line, "no token for uri %s after %d ms. stop waiting\n", QORM_STR(entry->sdb->sdb_uri),
                    waited_ms);
        fu_mts_drop(ctx->queue, &entry->msg);
        QORM_FREE_AT(op, line, &entry);
        ++abandoned;
        entry = next;
    }
    ctx->wait_list = nullptr;
    ctx->tail = nullptr;
    if (abandoned != 0)
        QORM_EVT_ERR_AT(op, line, "vdc %d: %u token queries unanswered after %d ms", ctx->vdc_id, abandoned,
                        waited_ms);
}

uint32_t qorm_wait_for_pblr_response(qorm_pblr_query_ctx_t *ctx, mts_msg_t *answer, fu_mts_recv_sel_t *selector) {
    const int32_t bound_ms = wait_bound_ms();
    const int64_t deadline = now_ns() + static_cast<int64_t>(bound_ms) * kNsPerMs;
    uint32_t result = 0;
    // The bound is checked before and after each receive, so the wait ends
    // within the bound plus at most one receive slice.
    while (ctx->wait_list != nullptr) {
        const int64_t started = now_ns();
        if (started >= deadline) {
            give_up(ctx, bound_ms, __func__, __LINE__);
            break;
        }
        qorm_pblr_wait_entry_t *entry = ctx->wait_list;
        selector->w[1] = 0;
        selector->w[2] = FU_MTS_SEL_RESPONSE;
        selector->w[3] = mts_rr_token_get(&entry->msg);
        selector->w[5] = 0;
        bool pace = false;
        if (fu_mts_recv(ctx->queue, answer, selector) != 0) {
            const int err = errno;
            QORM_DBG("mts_recv failed with %d for uri %s opc %d\n", err, QORM_STR(entry->sdb->sdb_uri),
                     entry->sdb->query_opc);
            // Paced whatever the error: a timeout may be answered at once
            // too, and only the time the receive took tells it waited.
            pace = true;
        } else {
            QORM_DBG("have context for URI %s\n", QORM_STR(entry->sdb->sdb_uri));
            result = qorm_sdb_sharedb_pblr_query_resp_msg_handler(ctx->queue, answer);
            QORM_ASSERT(result == QORM_SYSERR_MSG_CONSUMED);
            if (last_answer_context_rc == SDB_ERR_CONTEXT_STALE) {
                // A context the SDB never issued: not its publisher's answer
                // (another receiver of the query answered first). Passed
                // over, unused; the publisher's answer is awaited still.
                QORM_DBG("answer for uri %s passed over. wait on\n", QORM_STR(entry->sdb->sdb_uri));
                fu_mts_drop(ctx->queue, answer);
                pace = true;
            } else {
                ctx->wait_list = entry->next;
                if (ctx->wait_list == nullptr) ctx->tail = nullptr;
                fu_mts_drop(ctx->queue, &entry->msg);
                fu_mts_drop(ctx->queue, answer);
                QORM_FREE(&entry);
            }
        }
        if (sysmgr_is_heartbeat_disabled() == 0) {
            sysmgr_heartbeat(0);
            QORM_DBG("sent heartbeat\n");
        }
        if (ctx->wait_list == nullptr) break;
        const int64_t ended = now_ns();
        if (ended >= deadline) {
            give_up(ctx, bound_ms, __func__, __LINE__);
            break;
        }
        if (pace) {
            const int64_t next_try = started + kRetryPaceNs;
            if (next_try > ended) sleep_until_ns(next_try < deadline ? next_try : deadline);
        }
    }
    return result;
}

}  // namespace

// The query pass of one VDC, sent and awaited on `queue`; the VDC is the
// one being initialised, which for a shared VDC or a global service's
// other VDCs is not the VDC the queue itself serves.
extern "C" uint32_t qorm_internal_query_pblr_for_vdc(uint32_t queue, uint16_t vdc_id) {
    const qorm_vdc_info_t *vdc = qorm_internal_vdc_info(vdc_id);
    const uint32_t flags = vdc != nullptr ? vdc->flags : 0;
    QORM_DBG_AT(kPassName, __LINE__, "for vdc %d flags 0x%x\n", vdc_id, flags);
    if (sysmgr_supstate_get() != SYSMGR_SUPSTATE_ACTIVE) {
        QORM_DBG_AT(kPassName, __LINE__, "no need to query pblr on standby\n");
        return 0;
    }
    if ((flags & QORM_SBCR_READ_TOKENS) == 0) {
        QORM_DBG_AT(kPassName, __LINE__, "subscriber is reading SDB with latest.\n");
        return 0;
    }

    qorm_pblr_query_ctx_t ctx{vdc_id, queue, nullptr, nullptr};
    const uint32_t walked = qorm_sdb_walk_sharedb_free_db_key(qorm_sdb_sharedb, qorm_send_query_to_pblr_for_token,
                                                              reinterpret_cast<uintptr_t>(&ctx), 0);
    if (walked != 0) {
        give_up(&ctx, 0, kPassName, __LINE__);
        return walked;
    }
    mts_msg_t answer = fresh_handle();
    fu_mts_recv_sel_t selector;
    memset(&selector, 0, sizeof selector);
    selector.w[0] = FU_MTS_SEL_SELECTIVE;
    if (ctx.wait_list == nullptr) return 0;
    return qorm_wait_for_pblr_response(&ctx, &answer, &selector);
}

extern "C" uint32_t qorm_query_pblr_for_token(uint32_t queue) {
    return qorm_internal_query_pblr_for_vdc(queue, qorm_get_vdc_id_from_mts_q(queue));
}

extern "C" uint32_t qorm_sdb_sharedb_pblr_query_resp_msg_handler(uint32_t, mts_msg_t *msg) {
    last_answer_context_rc = 0;
    if (msg == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    mts_addr_t sender{0, 0};
    mts_saddr_get(msg, &sender);
    QORM_DBG("opc %d from node 0x%x sap %d %d\n", mts_opc_get(msg), sender.node, sender.sap, mts_sync_event_get(msg));
    if (sysmgr_supstate_get() != SYSMGR_SUPSTATE_ACTIVE) {
        QORM_DBG("opc %d ignore on standby\n", mts_opc_get(msg));
        return QORM_SYSERR_MSG_CONSUMED;
    }

    sdb_context_entry_t *entries = nullptr;
    uint32_t count = 0;
    uint32_t ctx_len = 0;
    uint32_t rc = sdb_get_context(msg, &entries, &count, &ctx_len);
    last_answer_context_rc = rc;
    if (rc != 0) {
        QORM_DBG("sdb_get_context failed rcode 0x%x\n", rc);
        QORM_ASSERT(0);
    } else {
        // Only the first SDB of the answer is opened and saved; an empty answer names none.
        const char *first = count != 0 && entries != nullptr ? entries[0].uri : nullptr;
        qorm_sdb_info_t *record = nullptr;
        rc = qorm_sdb_sharedb_find(qorm_sdb_sharedb, first, &record);
        if (record == nullptr) {
            QORM_DBG("URI %s not found rcode 0x%x\n", QORM_STR(first), rc);
            QORM_ASSERT(0);
        } else if ((record->db_flags & QORM_SDB_FLAG_OPENED) != 0) {
            QORM_ASSERT(0);
            QORM_DBG("URI %s is already opened\n", first);
        } else if ((rc = populate_sdb_context(msg, entries, count)) != 0) {
            QORM_DBG("populate_sdb_context failed rcode 0x%x\n", rc);
            QORM_ASSERT(0);
        } else {
            rc = qorm_sdb_sharedb_open(first, nullptr);
            QORM_DBG("sdb_open %s rcode 0x%x. save token in pss\n", first, rc);
            if (rc != SDB_ERR_CONTEXT_REJECTED) {
                rc = qorm_save_context_to_pss(record);
                if (rc != 0) {
                    QORM_DBG("save context of %s to PSS failed. 0x%x\n", first, rc);
                    QORM_ASSERT(0);
                }
            }
        }
    }
    QORM_DBG("rcode 0x%x\n", rc);
    return QORM_SYSERR_MSG_CONSUMED;
}
