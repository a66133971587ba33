// SPDX-License-Identifier: Apache-2.0
// Opening and closing SDBs in the SDB library, in LATEST or TOKEN mode.
#include "qorm/qorm_sdb_open.h"

#include <sys/time.h>

#include <cstddef>

#include "platform/sdb.h"
#include "platform/sdb_codes.h"
#include "platform/sysmgr.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_sharedb.h"
#include "qorm/qorm_tokens.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/vdc_array.h"

// The open option points at the record's (context_len, context) pair as a token.
static_assert(offsetof(qorm_sdb_info_t, context) - offsetof(qorm_sdb_info_t, context_len) ==
                  offsetof(sdb_token_t, bytes) - offsetof(sdb_token_t, len),
              "record context pair has the token layout");

extern "C" uint32_t qorm_sdb_sharedb_open(const char *uri, qorm_sdb_info_t *record) {
    QORM_DBG("sdb_uri[%s]\n", QORM_STR(uri));
    if (record == nullptr) {
        if (uri == nullptr) return QORM_SYSERR_NOT_MAINTAINED;
        const uint32_t found = qorm_sdb_sharedb_find(qorm_sdb_sharedb, uri, &record);
        if (record == nullptr) {
            QORM_EVT_ERR("error[%x] sharedb[%s] not maintained by QORM", found, uri);
            return QORM_SYSERR_NOT_MAINTAINED;
        }
    }
    // A record without its full name names no SDB to open.
    if (record->sdb_uri == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    const char *sdb_uri = record->sdb_uri;
    QORM_DBG("try 2 open sdb_uri[%s]\n", sdb_uri);
    if ((record->db_flags & QORM_SDB_FLAG_OPENED) != 0) {
        QORM_DBG("SDB [%s] already opened up; Go to the next one\n", sdb_uri);
        return 0;
    }

    uint32_t rc;
    for (;;) {
        // The mode is chosen again on every attempt, from the record and its VDC.
        const qorm_vdc_info_t *vdc = qorm_internal_vdc_info(record->vdc_id);
        const uint32_t uuid = vdc != nullptr ? vdc->uuid : 0;
        const uint32_t flags = vdc != nullptr ? vdc->flags : 0;
        if ((flags & QORM_SBCR_READ_LATEST) != 0) {
            QORM_DBG("open sdb %s with LATEST\n", sdb_uri);
            rc = sdb_open(sdb_uri, 1, uuid, nullptr, 0);
        } else if (record->query_opc == 0) {
            QORM_DBG("query opc not specified.open sdb %s in LATEST mode\n", sdb_uri);
            rc = sdb_open(sdb_uri, 1, uuid, nullptr, 0);
        } else {
            if (record->context == nullptr) {
                QORM_DBG("open sdb %s with tokens. no context yet\n", sdb_uri);
                qorm_read_token_from_pss(record);
                if (record->context == nullptr) {
                    // Not the SDB library's answer: rcode keeps its last one.
                    // An 11 that sdb_open itself gives is stored like any other.
                    QORM_DBG("%s query publisher for token\n", sdb_uri);
                    rc = QORM_OPEN_NEEDS_TOKEN;
                    break;
                }
            }
            QORM_DBG("open sdb %s with TOKENs\n", sdb_uri);
            const sdb_open_opt_t option{SDB_OPEN_OPT_TOKEN, reinterpret_cast<sdb_token_t *>(&record->context_len)};
            rc = sdb_open(sdb_uri, 1, uuid, &option, 0);
            if (sysmgr_is_heartbeat_disabled() == 0) {
                QORM_DBG("sent heartbeat\n");
                sysmgr_heartbeat(0);
            }
        }
        if (rc == 0) gettimeofday(&record->open_ts, nullptr);
        record->rcode = rc;
        QORM_DBG("db[%s] rcode[0x%x]\n", sdb_uri, rc);
        // The SDB library answers "try again" a bounded number of times.
        if (rc != SDB_ERR_TRY_AGAIN) break;
    }

    if (rc == 0) {
        record->db_flags |= QORM_SDB_FLAG_OPENED;
        record->db_flags &= ~QORM_SDB_FLAG_TOKEN_QUERIED;
        QORM_DBG("setting db-flag to open: DB(%s)\n", sdb_uri);
        return 0;
    }
    if (rc == SDB_ERR_ALREADY_OPEN) {
        QORM_DBG("DB (%s) already open: No change in DB flags\n", sdb_uri);
        return rc;
    }
    record->db_flags &= ~QORM_SDB_FLAG_OPENED;
    QORM_DBG("resetting db-flag to close: DB(%s); ret_val[0x%x]\n", sdb_uri, rc);
    return rc;
}

extern "C" uint32_t qorm_sdb_sharedb_close(const char *uri, qorm_sdb_info_t *record) {
    if (uri == nullptr) {
        QORM_ASSERT(0);
        return QORM_SYSERR_FAILURE;
    }
    if (record == nullptr) {
        const uint32_t found = qorm_sdb_sharedb_find(qorm_sdb_sharedb, uri, &record);
        if (record == nullptr) {
            QORM_EVT_ERR("error[%x] sharedb[%s] not maintained by QORM", found, uri);
            return 0;
        }
    }
    const uint32_t deleted = qorm_sdb_del_context_from_pss(uri, record);
    if (deleted != 0) {
        QORM_EVT_ERR("rcode[%x] uri[%s]", deleted, uri);
        QORM_ASSERT(0);
        return deleted;
    }
    if ((record->db_flags & QORM_SDB_FLAG_OPENED) != 0) {
        record->db_flags &= ~QORM_SDB_FLAG_OPENED;
        record->rcode = sdb_close(uri);
        if (record->rcode == 0) gettimeofday(&record->close_ts, nullptr);
        QORM_DBG("DB(%s) ret_val[0x%x]\n", uri, record->rcode);
        if (record->context != nullptr) QORM_DBG("context is valid\n");
    } else {
        record->rcode = 0;
        QORM_DBG("sdb is not opened by QORM;skip sdb-close for DB(%s)\n", uri);
    }
    QORM_DBG("context %p\n", static_cast<void *>(record->context));
    return record->rcode;
}

// The null record makes the close look the record up by URI.
extern "C" uint32_t qorm_sdb_publisher_lib_close(const char *uri) { return qorm_sdb_sharedb_close(uri, nullptr); }
