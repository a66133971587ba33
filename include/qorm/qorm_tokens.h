/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_tokens.h - the tokens store: one PSS store per VDC in TOKEN mode,
 * holding each SDB's latest context under the SDB's key ('e' + full URI).
 *
 * Store name: "<file prefix>_sdb_tokens" placed in the VDC by the SDB
 * naming rules. A VDC's open store is its qorm_vdc_info_t.tokens_pss
 * (0 = none); every operation on a VDC without a store does nothing.
 */
#ifndef QORM_TOKENS_H
#define QORM_TOKENS_H

#include <stdint.h>

#include "qorm/qorm_types.h"
#include "platform/sdb.h"

QORM_BEGIN_DECLS

/* Name of the VDC's store into `dest` (at most size - 1 characters). 0, or the naming error. */
QORM_API uint32_t qorm_make_tokens_pss_uri(char *dest, uint32_t size, uint16_t vdc_id);

/*
 * Open the VDC's store in TOKEN mode, creating it when missing; with
 * destroy_first 1 the old file is removed first. LATEST mode: a store
 * the VDC still has open is closed, tokens_pss set to 0, no file touched.
 * 0, or the PSS error of the failed creation; QORM_ERR_INVALID_ARG (15,
 * asserted) for a VDC outside the array.
 */
QORM_API uint32_t create_pss2save_sdb_token(uint16_t vdc_id, int32_t destroy_first);

/* Close and remove the VDC's open store; nothing when none is open, or for a VDC outside the array (asserted). */
QORM_API void qorm_destroy_tokens_pss(uint16_t vdc_id);

/* Load the record's context from its VDC's store. 0 (read or nothing there);
 * QORM_ERR_NO_MEMORY when out of memory; QORM_ERR_INVALID_ARG (15, asserted) for a null record. */
QORM_API uint32_t qorm_read_token_from_pss(qorm_sdb_info_t *record);

/* 0 when the record has a stored context or no store is open, else the PSS error;
 * QORM_ERR_INVALID_ARG (15, asserted) for a null record. */
QORM_API uint32_t qorm_find_token_in_pss(qorm_sdb_info_t *record);

/* Store the record's context. 0, or the PSS error; a record without context is not stored;
 * QORM_ERR_INVALID_ARG (15, asserted) for a null record. */
QORM_API uint32_t qorm_save_context_to_pss(qorm_sdb_info_t *record);

/* Remove the record's stored context (only when the current VDC reads tokens). 0; QORM_SYSERR_FAILURE for a null record. */
QORM_API uint32_t qorm_sdb_del_context_from_pss(const char *uri, qorm_sdb_info_t *record);

/*
 * Store `token` as the stored context of the SDB filed under `uri`.
 * 0 (also when its VDC has no store or the store fails: logged);
 * QORM_SYSERR_FAILURE when the uri is not filed.
 */
QORM_API uint32_t qorm_sdb_store_context_to_pss(const char *uri, const sdb_token_t *token);

/* 0 when the uri is filed (nothing is written); QORM_ERR_INVALID_ARG for a null argument;
 * QORM_ERR_OPTION_CHANGE (16) when not filed. */
QORM_API uint32_t sdb_pss_store_context(const char *uri, const sdb_token_t *token);

/* sdb_pss_store_context for every entry of the message's context list; the first failure stops it.
 * QORM_ERR_INVALID_ARG (15, asserted) for a null message. */
QORM_API uint32_t sdb_pss_store_context_in_msg(const mts_msg_t *msg);

QORM_END_DECLS

#endif
