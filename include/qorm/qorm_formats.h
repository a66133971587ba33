/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_formats.h - the two small records carried in SDB notification
 * payloads next to the SDB library's context area, their description
 * tables for the TLV utility, and one operation per utility call.
 *
 * Update notification payload:
 *   [0, ctx_len)        context area (sdb_get_context reports ctx_len)
 *   byte ctx_len bit 0  set: a 4-byte flag field follows, then the TLV of
 *                       fu_sdb_update_msg_hdr_t; clear: the service's data
 *                       begins at ctx_len
 *   [fsm_offset, end)   the service's data (fsm_offset from the payload start)
 *
 * Create/delete notification payload:
 *   [0, n)              TLV of fu_sdb_create_del_msg_t
 *                       (n = fu_sdb_create_del_msg_get_tlv_sz of the record)
 *   [n, end)            only when the payload is longer: a context area
 *
 * TLV types: update header 1, 2 (fsm_offset), 3; create/delete 4 (action),
 * 5 (uri, its bytes with the terminating NUL).
 */
#ifndef QORM_FORMATS_H
#define QORM_FORMATS_H

#include <stdint.h>

#include "qorm/qorm_export.h"
#include "platform/tlvu.h"

QORM_BEGIN_DECLS

/* The update header. The first and third words are the publisher's; the library neither sets nor reads them. */
typedef struct fu_sdb_update_msg_hdr {
    uint32_t reserved0;  /* TLV type 1 */
    uint32_t fsm_offset; /* TLV type 2: where the service's data begins, from the payload start */
    uint32_t reserved1;  /* TLV type 3 */
} fu_sdb_update_msg_hdr_t;

#define FU_SDB_CREATE_DEL_ACTION_CREATE 1u
#define FU_SDB_CREATE_DEL_ACTION_DELETE 2u

/* The create/delete announcement. */
typedef struct fu_sdb_create_del_msg {
    uint32_t action; /* TLV type 4: FU_SDB_CREATE_DEL_ACTION_*; other values are ignored */
    char *uri;       /* TLV type 5: the full SDB URI; malloc'd (strdup) when decoded */
} fu_sdb_create_del_msg_t;

/* Description tables: the head, one entry per field, the closing entry. */
typedef TLVU_TABLE(3) fu_sdb_update_msg_hdr_tbl_t;
typedef TLVU_TABLE(2) fu_sdb_create_del_msg_tbl_t;

QORM_API extern const fu_sdb_update_msg_hdr_tbl_t fu_sdb_update_msg_hdr_tbl;
QORM_API extern const fu_sdb_create_del_msg_tbl_t fu_sdb_create_del_msg_tbl;

/* ---- field functions ---- */

/* Zero the three words. 0 (QORM_ERR_INVALID_ARG for a null record). */
QORM_API uint32_t fu_sdb_update_msg_hdr_default_init(void *record);

/* action 0; a uri held is released (free) and set to null. 0 (QORM_ERR_INVALID_ARG for a null record). */
QORM_API uint32_t fu_sdb_create_del_msg_default_init(void *record);

/* strlen(uri) + 1; 0xFFFFFFFF for a null record or uri. */
QORM_API uint32_t fu_sdb_create_del_uri_get_tlv_data_sz(const void *record);

/*
 * Hand a fresh copy of uri (with its NUL) to the utility: *data, *len =
 * strlen + 1, *copy = 1 (the utility frees it). QORM_ERR_INVALID_ARG for a null record,
 * uri or output; QORM_ERR_NO_MEMORY when the copy cannot be made (*data null).
 */
QORM_API uint32_t fu_sdb_create_del_uri_to_tlv(const void *record, void *arg, const void **data, uint32_t *len,
                                               uint32_t *copy);

/* uri becomes a fresh copy of `data` (a C string); an old uri is released.
 * QORM_ERR_INVALID_ARG for null; QORM_ERR_NO_MEMORY when out of memory. */
QORM_API uint32_t fu_sdb_create_del_uri_to_struct(void *record, const void *data);

/* ---- record operations (a non-zero utility result is printed "<operation>: ERR 0x<code>") ---- */

/*
 * Decode the first tlv_len bytes at tlv. option TLVU_OPT_SUPPLIED (1):
 * into *record; TLVU_OPT_ALLOC (0): *record must be null and receives a
 * malloc'd record (release its uri, then the record, with free).
 */
QORM_API uint32_t fu_sdb_update_msg_hdr_to_struct(fu_sdb_update_msg_hdr_t **record, const void *tlv,
                                                  uint32_t tlv_len, uint32_t option);
QORM_API uint32_t fu_sdb_create_del_msg_to_struct(fu_sdb_create_del_msg_t **record, const void *tlv,
                                                  uint32_t tlv_len, uint32_t option);

/* Encode *record into *tlv (tlvu_table_convert_struct_to_tlv: buffer, size, record, out length, arg, option). */
QORM_API uint32_t fu_sdb_update_msg_hdr_to_tlv(const fu_sdb_update_msg_hdr_t *record, void **tlv,
                                               uint32_t tlv_size, uint32_t *tlv_len, void *arg, uint32_t option);
QORM_API uint32_t fu_sdb_create_del_msg_to_tlv(const fu_sdb_create_del_msg_t *record, void **tlv,
                                               uint32_t tlv_size, uint32_t *tlv_len, void *arg, uint32_t option);

/* Size of the decoded record (no byte of tlv is read); -1 on failure. */
QORM_API int32_t fu_sdb_update_msg_hdr_get_struct_sz(const void *tlv);
QORM_API int32_t fu_sdb_create_del_msg_get_struct_sz(const void *tlv);

/* Bytes of the record's TLV encoding; 0xFFFFFFFF when it cannot be sized. */
QORM_API uint32_t fu_sdb_update_msg_hdr_get_tlv_sz(const fu_sdb_update_msg_hdr_t *record);
QORM_API uint32_t fu_sdb_create_del_msg_get_tlv_sz(const fu_sdb_create_del_msg_t *record);

/* Walk the fields of an encoding (tlvu_field_itr_init / tlvu_field_itr_get_next). */
QORM_API uint32_t fu_sdb_update_msg_hdr_field_itr_init(tlvu_field_itr_t *itr, const void *tlv, uint32_t tlv_len,
                                                       uint32_t flags, uint16_t type);
QORM_API uint32_t fu_sdb_create_del_msg_field_itr_init(tlvu_field_itr_t *itr, const void *tlv, uint32_t tlv_len,
                                                       uint32_t flags, uint16_t type);
QORM_API uint32_t fu_sdb_update_msg_hdr_field_get_next(tlvu_field_itr_t *itr, tlvu_field_t *field);
QORM_API uint32_t fu_sdb_create_del_msg_field_get_next(tlvu_field_itr_t *itr, tlvu_field_t *field);

/* Copy one field's data out of an encoding (tlvu_get_field). */
QORM_API uint32_t fu_sdb_update_msg_hdr_get_field(const void *tlv, uint32_t tlv_len, uint32_t type, void *buf,
                                                  uint32_t *buf_len);
QORM_API uint32_t fu_sdb_create_del_msg_get_field(const void *tlv, uint32_t tlv_len, uint32_t type, void *buf,
                                                  uint32_t *buf_len);

QORM_END_DECLS

#endif
