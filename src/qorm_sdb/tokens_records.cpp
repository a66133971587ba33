// SPDX-License-Identifier: Apache-2.0
// Records of the tokens store: an SDB's context under its key.
#include <cstring>

#include "platform/pss.h"
#include "platform/sdb.h"
#include "platform/sysmgr.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_sharedb.h"
#include "qorm/qorm_tokens.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/module.h"
#include "qorm_sdb/typed_alloc.h"
#include "qorm_sdb/vdc_array.h"

namespace {

// The open store of the record's VDC; 0 = none (or a VDC outside the array).
uint32_t store_of(const qorm_sdb_info_t *record) {
    const qorm_vdc_info_t *vdc = qorm_internal_vdc_info(record->vdc_id);
    return vdc != nullptr ? vdc->tokens_pss : 0;
}

// The datum borrows the record's key without copying it, so the record must outlive each use of
// the result.
pss2_datum_t key_of(const qorm_sdb_info_t *record) { return pss2_datum_t{record->pss_key, record->pss_key_size}; }

}  // namespace

// A return of 0 does not mean a token was read: a VDC without a store and a key without an entry
// also give 0. Callers such as qorm_sdb_sharedb_open must look at record->context afterwards.
extern "C" uint32_t qorm_read_token_from_pss(qorm_sdb_info_t *record) {
    if (record == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    const uint32_t store = store_of(record);
    QORM_DBG("uri %s context %p pss2 %d\n", QORM_STR(record->sdb_uri), static_cast<void *>(record->context), store);
    if (store == 0) return 0;
    QORM_ASSERT(record->context == nullptr);
    const pss2_datum_t key = key_of(record);
    uint32_t error = 0;
    const pss2_datum_t *value = pss2_fetch(store, &key, &error);
    // A fetch error and a missing value are treated alike, and both leave the record's context and
    // length untouched.
    if (error != 0 || value == nullptr) {
        QORM_DBG("token for uri %s not found. query pblr\n", QORM_STR(record->sdb_uri));
        return 0;
    }
    // A context already held is replaced, not leaked.
    if (record->context != nullptr) QORM_FREE(&record->context);
    // The length is zeroed before the allocation, so if that fails the record holds a null context
    // with length 0 and not a stale length.
    record->context_len = 0;
    auto *context = static_cast<uint8_t *>(QORM_MALLOC(QORM_SDB_MEM_sdb_context_t, value->length));
    if (context == nullptr) {
        QORM_EVT_ERR("%s failed to malloc %d bytes", QORM_STR(record->sdb_uri), value->length);
        QORM_ASSERT(0);
        return QORM_ERR_NO_MEMORY;
    }
    // An empty value may come with a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (value->length != 0) memcpy(context, value->data, value->length);
    // The pointer and length are set only once the bytes are copied, and they must change together
    // because sdb_open reads the pair as one token.
    record->context = context;
    record->context_len = value->length;
    return 0;
}

// This only probes the store: the fetched value is dropped and the record stays unchanged. The
// fetch error is returned as it is, but 0 also covers a VDC without an open store, so 0 alone does
// not prove that a token exists.
extern "C" uint32_t qorm_find_token_in_pss(qorm_sdb_info_t *record) {
    if (record == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    const uint32_t store = store_of(record);
    QORM_DBG("uri %s context %p pss2 %d\n", QORM_STR(record->sdb_uri), static_cast<void *>(record->context), store);
    if (store == 0) return 0;
    const pss2_datum_t key = key_of(record);
    uint32_t error = 0;
    pss2_fetch(store, &key, &error);
    QORM_DBG("token for uri %s in token's pss. 0x%x\n", QORM_STR(record->sdb_uri), error);
    return error;
}

// Unlike qorm_sdb_store_context_to_pss, this passes a failed store on to the caller, and it writes
// the context the record holds, not one handed in.
extern "C" uint32_t qorm_save_context_to_pss(qorm_sdb_info_t *record) {
    if (record == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    // Nothing to store without a context; PSS never reads through null.
    if (record->context == nullptr) {
        QORM_ASSERT(0);
        return 0;
    }
    const uint32_t store = store_of(record);
    // Without an open store there is nowhere to save, and that counts as success.
    if (store == 0) return 0;
    const pss2_datum_t key = key_of(record);
    const pss2_datum_t value{record->context, record->context_len};
    const uint32_t rc = pss2_store(store, &key, &value);
    if (rc != 0) {
        QORM_EVT_ERR("rcode[%x] uri[%s]", rc, QORM_STR(record->sdb_uri));
        return rc;
    }
    return 0;
}

extern "C" uint32_t qorm_sdb_del_context_from_pss(const char *uri, qorm_sdb_info_t *record) {
    if (record == nullptr) return QORM_SYSERR_FAILURE;
    // Two VDCs matter here: the current VDC's flags decide whether tokens are in use at all, while
    // the record's own VDC decides which store the entry is deleted from.
    const qorm_vdc_info_t *current = qorm_internal_vdc_info(sysmgr_vdc_get());
    if (current == nullptr || (current->flags & QORM_SBCR_READ_TOKENS) == 0) {
        QORM_DBG("sbcr is reading sdb %s in LATEST mode\n", QORM_STR(uri));
        return 0;
    }
    const uint32_t store = store_of(record);
    QORM_DBG("uri[%s] psshandle %u\n", QORM_STR(uri), store);
    if (store == 0) {
        QORM_ASSERT(0);
        return 0;
    }
    const pss2_datum_t key = key_of(record);
    const uint32_t rc = pss2_delete(store, &key, 1);
    // The failure is logged and not returned, which lets qorm_sdb_sharedb_close carry on and close
    // the SDB.
    if (rc != 0) QORM_EVT_ERR("rcode[%x] uri[%s]", rc, QORM_STR(uri));
    return 0;
}

// The token goes straight from the caller's bytes into the store under the record's key; the
// context held in the record is not updated. Only a URI without a record is reported as a failure.
extern "C" uint32_t qorm_sdb_store_context_to_pss(const char *uri, const sdb_token_t *token) {
    qorm_sdb_info_t *record = nullptr;
    qorm_sdb_sharedb_find(qorm_sdb_sharedb, uri, &record);
    if (record == nullptr) return QORM_SYSERR_FAILURE;
    const uint32_t store = store_of(record);
    if (store == 0) return 0;
    // Null bytes are accepted only with length 0, which stores an empty value; null bytes with a
    // length would make the store read through null.
    if (token == nullptr || (token->bytes == nullptr && token->len != 0)) {
        QORM_ASSERT(0);
        return 0;
    }
    const pss2_datum_t key = key_of(record);
    const pss2_datum_t value{token->bytes, token->len};
    const uint32_t rc = pss2_store(store, &key, &value);
    // A failed write is logged, but the caller still gets 0.
    if (rc != 0) QORM_EVT_ERR("rcode[%x] uri[%s]", rc, uri);
    return 0;
}

// Nothing is written here: the call only confirms that the URI has a record, and the token is
// checked for null but not read.
extern "C" uint32_t sdb_pss_store_context(const char *uri, const sdb_token_t *token) {
    if (uri == nullptr || token == nullptr) return QORM_ERR_INVALID_ARG;
    qorm_sdb_info_t *record = nullptr;
    qorm_sdb_sharedb_find(qorm_sdb_sharedb, uri, &record);
    if (record != nullptr) return 0;
    QORM_ASSERT(0);
    return QORM_ERR_OPTION_CHANGE;
}

extern "C" uint32_t sdb_pss_store_context_in_msg(const mts_msg_t *msg) {
    if (msg == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    // These start out null and zero so that the loop below does not run, and the result is 0, if
    // sdb_get_context leaves them unset.
    sdb_context_entry_t *entries = nullptr;
    uint32_t count = 0;
    uint32_t ctx_len = 0;
    sdb_get_context(msg, &entries, &count, &ctx_len);
    uint32_t rc = 0;
    // The first entry that is refused ends the loop and its code is returned, so the entries after
    // it are not checked.
    for (uint32_t i = 0; entries != nullptr && i < count; ++i) {
        rc = sdb_pss_store_context(entries[i].uri, entries[i].token);
        if (rc != 0) {
            QORM_ASSERT(0);
            break;
        }
    }
    return rc;
}
