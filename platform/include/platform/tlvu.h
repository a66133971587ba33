/* SPDX-License-Identifier: Apache-2.0 */
/*
 * tlvu.h - the TLV utility: table-driven conversion between C records and
 * a type-length-value encoding (module 0x4156).
 *
 * Description table. A record type is described by one table object: a
 * head (tlvu_table_hdr_t) followed directly by field entries
 * (tlvu_field_desc_t) and a closing entry (TLVU_FIELD_END). Declare the
 * object with a named TLVU_TABLE(n) type and hand the utility &tbl.hdr:
 *
 *     typedef TLVU_TABLE(2) my_rec_tbl_t;
 *     const my_rec_tbl_t my_rec_tbl = {
 *         {sizeof(my_rec_t), "my_rec_t", my_rec_default_init, 0},
 *         {TLVU_FIELD_U32(4, my_rec_t, action),
 *          TLVU_FIELD_CONV(5, my_rec_t, uri, uri_to_tlv, uri_to_struct, uri_data_sz),
 *          TLVU_FIELD_END}};
 *
 * Every call checks the table (a null one is TLVU_ERR_ARG) before it reads
 * any encoding or record, and fails with TLVU_ERR_TABLE when:
 * the head's struct_size is 0; an entry's type is 0 or repeats an earlier
 * entry's; a type of 0xFFFFFFFF is not a whole closing entry (type, width
 * and offset all 0xFFFFFFFF); offset + width exceeds struct_size; a kind-1
 * entry is not 4 bytes wide; a kind-8 entry lacks one of its three
 * functions; the kind is neither 1 nor 8; no closing entry comes within
 * TLVU_MAX_FIELDS entries. The table itself is trusted memory: it must end
 * with its closing entry.
 *
 * Kinds. Kind 1 (TLVU_KIND_U32): a u32 in the record, copied unchanged in
 * value. Kind 8 (TLVU_KIND_CONV): converted by the entry's functions:
 * data_sz gives the byte count of the field's TLV data, to_tlv hands over
 * those bytes, to_struct stores data into the record. The data of a kind-8
 * field is a C string: at least 1 byte, its last byte NUL, no other NUL.
 * Encoding checks this of what to_tlv hands over; decoding checks it before
 * to_struct sees the data, which to_struct may therefore read with the
 * string functions. The utility never touches a kind-8 field itself.
 *
 * Wire format. All words are u32 in network byte order (big-endian),
 * unaligned, with no padding anywhere:
 *
 *     record := 0 (TLVU_TYPE_RECORD)  L  field...   (field bytes: exactly L)
 *     field  := type  len  data[len]
 *
 * A record header and each field header are 8 bytes. Kind-1 data is the
 * value as a 4-byte word; kind-8 data is the converter's bytes. Fields are
 * written in table order. A valid encoding holds every field of the table
 * exactly once (any order) and no other type. The encoding of a record is
 * therefore 8 + sum over fields of (8 + data length) bytes, which is
 * tlvu_table_size; decoding an encoding and sizing the decoded record give
 * back the encoding's byte count (a decode checks this for kind-8 fields
 * against data_sz). Bytes after the record's L bytes are not the record's
 * and are never read.
 *
 * Bounds. Input is untrusted. Every call that reads an encoding is given
 * tlv_len, the number of bytes that may be read at tlv; nothing outside
 * them is read, whatever the encoding says. tlv_len 0 means no byte at all
 * (never "unbounded"). An encoding is rejected with:
 *   TLVU_ERR_TRUNCATED  fewer than 8 bytes left for a record or field header;
 *   TLVU_ERR_RECORD     the record header's type word is not 0;
 *   TLVU_ERR_LENGTH     L beyond tlv_len, or a field's len beyond the record;
 *   TLVU_ERR_UNKNOWN    a field type not in the table;
 *   TLVU_ERR_DUPLICATE  a field type seen twice;
 *   TLVU_ERR_MISSING    a field of the table absent;
 *   TLVU_ERR_WIDTH      kind-1 data not exactly 4 bytes;
 *   TLVU_ERR_STRING     kind-8 data empty, not ending in NUL, or with an
 *                       earlier NUL.
 * The first fault in wire order decides the code; missing fields are
 * reported after the whole record was read.
 *
 * Results: 0 = success, else a TLVU_ERR_* code, or the non-zero result of
 * a converter or default_init function, returned unchanged.
 *
 * Memory: everything the utility allocates comes from malloc/calloc and is
 * released with free. Not thread-safe (the error stream is process-wide);
 * the conversions themselves keep no state.
 */
#ifndef PLATFORM_TLVU_H
#define PLATFORM_TLVU_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include "platform/platform_export.h"

PF_BEGIN_DECLS

/* ---- result codes ---- */
#define TLVU_OK 0u
#define TLVU_ERR_ARG 0x41560001u       /* null or invalid argument, unknown option or flag */
#define TLVU_ERR_TABLE 0x41560002u     /* malformed description table (see above) */
#define TLVU_ERR_NOMEM 0x41560003u     /* out of memory */
#define TLVU_ERR_TRUNCATED 0x41560004u /* a record or field header cut short */
#define TLVU_ERR_LENGTH 0x41560005u    /* a length beyond the bytes that hold it */
#define TLVU_ERR_RECORD 0x41560006u    /* no record header: type word not 0 */
#define TLVU_ERR_UNKNOWN 0x41560007u   /* field type not in the table */
#define TLVU_ERR_DUPLICATE 0x41560008u /* field type seen twice */
#define TLVU_ERR_MISSING 0x41560009u   /* field of the table absent */
#define TLVU_ERR_WIDTH 0x4156000Au     /* kind-1 data not 4 bytes */
#define TLVU_ERR_STRING 0x4156000Bu    /* kind-8 data not one C string filling it */
#define TLVU_ERR_CONVERTER 0x4156000Cu /* converter answer unusable (see each call) */
#define TLVU_ERR_SPACE 0x4156000Du     /* output buffer too small */
#define TLVU_ERR_TOO_BIG 0x4156000Eu   /* encoding would exceed TLVU_MAX_TLV_SIZE */
#define TLVU_ERR_END 0x4156000Fu       /* iterator: no more fields */

/* ---- table words ---- */
#define TLVU_KIND_U32 1u             /* u32 copied unchanged */
#define TLVU_KIND_CONV 8u            /* converted by the entry's three functions */
#define TLVU_TYPE_RECORD 0u          /* type word of the record header */
#define TLVU_TYPE_END 0xFFFFFFFFu    /* type of the closing entry */
#define TLVU_SIZE_INVALID 0xFFFFFFFFu /* data_sz / tlvu_table_size: no size */
#define TLVU_HDR_SIZE 8u             /* record and field header bytes */
#define TLVU_MAX_FIELDS 256u         /* entries before the closing one, at most */
#define TLVU_MAX_TLV_SIZE 0xFFFFFFFEu /* largest encoding in bytes */

/* Options of the conversions. */
#define TLVU_OPT_ALLOC 0u    /* the utility allocates the result */
#define TLVU_OPT_SUPPLIED 1u /* the caller supplies the record or buffer */

/*
 * Record defaults: bring *record to its initial state, releasing whatever
 * the record owns (kind-8 allocations). 0 = done.
 */
typedef uint32_t (*tlvu_default_init_fn)(void *record);

/*
 * Kind 8, record to TLV: hand over the field's data in *data and its byte
 * count in *len; set *copy to 1 when *data is a malloc'd block the utility
 * is to free (it does, once written or on failure, whatever the result),
 * else leave it 0 (then *data must stay valid until the call returns).
 * `arg` is the conversion argument given to tlvu_table_convert_struct_to_tlv.
 * The utility sets *data null, *len 0 and *copy 0 before the call.
 */
typedef uint32_t (*tlvu_to_tlv_fn)(const void *record, void *arg, const void **data, uint32_t *len,
                                   uint32_t *copy);
/* Kind 8, TLV to record: store `data` (a C string, see Kinds) into the record. */
typedef uint32_t (*tlvu_to_struct_fn)(void *record, const void *data);
/* Kind 8: byte count of the field's TLV data, or TLVU_SIZE_INVALID. */
typedef uint32_t (*tlvu_data_sz_fn)(const void *record);

/* Table head: four words, pointers at their real size. */
typedef struct tlvu_table_hdr {
    uint32_t struct_size;              /* record size in bytes (sizeof) */
    const char *type_name;             /* record type name, for messages; may be null */
    tlvu_default_init_fn default_init; /* may be null: calloc'd zeroes are the defaults */
    uint32_t reserved;                 /* 0 */
} tlvu_table_hdr_t;

/* Field entry: twelve words, pointers at their real size. */
typedef struct tlvu_field_desc {
    uint32_t type;   /* TLV type: 1 to 0xFFFFFFFE, unique in the table */
    uint32_t width;  /* bytes of the field in the record (sizeof) */
    uint32_t offset; /* of the field in the record (offsetof) */
    uint32_t kind;   /* TLVU_KIND_U32 or TLVU_KIND_CONV */
    tlvu_to_tlv_fn to_tlv;       /* kind 8; null in kind 1 (ignored there) */
    tlvu_to_struct_fn to_struct; /* kind 8; null in kind 1 (ignored there) */
    tlvu_data_sz_fn data_sz;     /* kind 8; null in kind 1 (ignored there) */
    uint32_t reserved0; /* 0 */
    uint32_t reserved1; /* 0 */
    uint32_t reserved2; /* 4 */
    uint32_t reserved3; /* 0xFFFFFFFF */
    uint32_t reserved4; /* 0 */
} tlvu_field_desc_t;

PF_STATIC_ASSERT(sizeof(tlvu_table_hdr_t) % PF_ALIGNOF(tlvu_field_desc_t) == 0, "entries follow the head directly");

/* A table type with n field entries and the closing entry. */
#define TLVU_TABLE(n)              \
    struct {                       \
        tlvu_table_hdr_t hdr;      \
        tlvu_field_desc_t field[(n) + 1]; \
    }

#define TLVU_FIELD_U32(type, rec_t, member) \
    {(type), (uint32_t)sizeof(((rec_t *)0)->member), (uint32_t)offsetof(rec_t, member), TLVU_KIND_U32, \
     NULL, NULL, NULL, 0u, 0u, 4u, 0xFFFFFFFFu, 0u}
#define TLVU_FIELD_CONV(type, rec_t, member, to_tlv, to_struct, data_sz) \
    {(type), (uint32_t)sizeof(((rec_t *)0)->member), (uint32_t)offsetof(rec_t, member), TLVU_KIND_CONV, \
     (to_tlv), (to_struct), (data_sz), 0u, 0u, 4u, 0xFFFFFFFFu, 0u}
#define TLVU_FIELD_END \
    {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0u, NULL, NULL, NULL, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0u}

/* ---- conversions ---- */

/*
 * Decode the record encoded in the first tlv_len bytes at tlv.
 * option TLVU_OPT_SUPPLIED: *record is the caller's record (struct_size
 *   bytes). The whole encoding is checked before the record is touched, so
 *   a malformed one leaves it as it was; then every field is stored (kind 8
 *   through to_struct). Bytes of the record not described by the table are
 *   left as they are.
 * option TLVU_OPT_ALLOC: *record must be null. After the check the record
 *   is calloc'd (zeroed), given to default_init, filled, and stored in
 *   *record; release it with tlvu_table_free_struct (or free its kind-8
 *   allocations, then free it). On any failure everything is released and
 *   *record stays null.
 * Fails with the codes of Bounds; TLVU_ERR_ARG for a null record pointer
 * or table, a null tlv with tlv_len > 0, a bad option, a non-null *record with
 * TLVU_OPT_ALLOC or a null one with TLVU_OPT_SUPPLIED; TLVU_ERR_NOMEM;
 * a converter's or default_init's result; TLVU_ERR_CONVERTER when data_sz
 * of a decoded kind-8 field differs from its data length. After a failing
 * converter (or TLVU_ERR_CONVERTER) a supplied record may hold some fields.
 */
PF_API uint32_t tlvu_table_convert_tlv_to_struct(void **record, const void *tlv, uint32_t tlv_len,
                                                 const tlvu_table_hdr_t *table, uint32_t option);

/*
 * Encode *record.
 * option TLVU_OPT_SUPPLIED: *tlv is a buffer of tlv_size bytes.
 * option TLVU_OPT_ALLOC: *tlv must be null; it receives a malloc'd buffer
 *   of exactly the encoding's size (tlv_size is not used); release it with
 *   free. On failure *tlv stays null.
 * *tlv_len receives the bytes written (= tlvu_table_size), or with
 * TLVU_ERR_SPACE the bytes needed; 0 on other failures. `arg` goes to
 * every to_tlv function. Fails with TLVU_ERR_ARG (null tlv, table, record
 * or tlv_len; bad option; *tlv null with TLVU_OPT_SUPPLIED or non-null with
 * TLVU_OPT_ALLOC), TLVU_ERR_SPACE, TLVU_ERR_NOMEM, TLVU_ERR_TOO_BIG, a
 * to_tlv result, TLVU_ERR_CONVERTER (data_sz gives TLVU_SIZE_INVALID, or
 * to_tlv hands over a null data pointer or a byte count other than data_sz
 * gave), TLVU_ERR_STRING (the data handed over is not a C string filling
 * it). A supplied buffer may have been written in part on failure.
 */
PF_API uint32_t tlvu_table_convert_struct_to_tlv(void **tlv, uint32_t tlv_size, const tlvu_table_hdr_t *table,
                                                 const void *record, uint32_t *tlv_len, void *arg,
                                                 uint32_t option);

/*
 * Size in bytes of the record a decode produces: the table's struct_size
 * (records have a fixed layout). With tlv_len > 0 the encoding is first
 * checked as a decode checks it, and a fault is returned; with tlv_len 0
 * no byte is read (tlv may then be null). *size is 0 on failure.
 * TLVU_ERR_ARG: null size or table, null tlv with tlv_len > 0.
 */
PF_API uint32_t tlvu_table_get_struct_size_from_tlv(uint32_t *size, const void *tlv, uint32_t tlv_len,
                                                    const tlvu_table_hdr_t *table);

/*
 * Bytes of the encoding of *record (see Wire format), the count
 * tlvu_table_convert_struct_to_tlv writes. TLVU_SIZE_INVALID for a null
 * table or record, a bad table, a data_sz answering TLVU_SIZE_INVALID or
 * 0, or a total above TLVU_MAX_TLV_SIZE.
 */
PF_API uint32_t tlvu_table_size(const tlvu_table_hdr_t *table, const void *record);

/*
 * Release a record from tlvu_table_convert_tlv_to_struct(TLVU_OPT_ALLOC):
 * default_init (which releases the kind-8 allocations) then free. A null
 * record does nothing; a null table only frees.
 */
PF_API void tlvu_table_free_struct(const tlvu_table_hdr_t *table, void *record);

/* ---- reading fields of an encoding ---- */

/* Iterator flag: check the framing only (headers and lengths within the
 * bounds); unknown, duplicate and missing types and kind rules are not
 * faults, so encodings of other tables can be listed. */
#define TLVU_ITR_FRAMING 0x1u

/* One field of an encoding, as the iterator yields it. */
typedef struct tlvu_field {
    uint32_t type;
    uint32_t len;                  /* data bytes */
    const void *data;              /* inside the caller's bytes */
    const tlvu_field_desc_t *desc; /* table entry of the type; null if none (framing only) */
    uint32_t value;                /* kind-1 field of 4 bytes: the value, host order; else 0 */
    uint32_t index;                /* position in the encoding, from 0 */
} tlvu_field_t;

/* Iterator state; its words belong to the utility. */
typedef struct tlvu_field_itr {
    uint32_t magic; /* set by a successful init */
    uint32_t flags;
    uint32_t end;   /* field bytes of the record */
    uint32_t pos;   /* next field, from the start of the field bytes */
    uint32_t index;
    uint16_t type;  /* 0 = every type */
    uint16_t spare;
    const unsigned char *fields;
    const tlvu_table_hdr_t *table;
} tlvu_field_itr_t;

/*
 * Start walking the fields of the record encoded in the first tlv_len
 * bytes at tlv, in wire order. flags 0: the encoding must be valid as for
 * a decode (checked here, same codes); TLVU_ITR_FRAMING: only the framing
 * is checked. type: 0 = every field, else only fields of that type. The
 * bytes must stay in place and unchanged while the iterator is used; they
 * are nevertheless never read outside their tlv_len. On failure *itr is
 * zeroed. TLVU_ERR_ARG: null itr or table, null tlv with tlv_len > 0,
 * unknown flags.
 */
PF_API uint32_t tlvu_field_itr_init(tlvu_field_itr_t *itr, const void *tlv, uint32_t tlv_len,
                                    const tlvu_table_hdr_t *table, uint32_t flags, uint16_t type);

/*
 * Next field into *field: 0; TLVU_ERR_END after the last one (and on every
 * later call); TLVU_ERR_ARG for a null argument or an iterator no init
 * succeeded on; TLVU_ERR_TRUNCATED/TLVU_ERR_LENGTH if the bytes changed
 * under the iterator. *field is zeroed unless 0 is returned.
 */
PF_API uint32_t tlvu_field_itr_get_next(tlvu_field_itr_t *itr, tlvu_field_t *field);

/*
 * Copy the data of field `type` of the record encoded in the first tlv_len
 * bytes at tlv (checked as a decode checks it) into buf, whose capacity is
 * *buf_len. A kind-1 field gives its value as a host-order u32 (4 bytes);
 * a kind-8 field its data bytes, the NUL included. *buf_len receives the
 * bytes written; with TLVU_ERR_SPACE (buf null or too small) the bytes
 * needed, and buf is untouched. TLVU_ERR_UNKNOWN: the table has no such
 * type. TLVU_ERR_ARG: null buf_len or table, null tlv with tlv_len > 0.
 * On other failures *buf_len is 0.
 */
PF_API uint32_t tlvu_get_field(const void *tlv, uint32_t tlv_len, uint32_t type, void *buf, uint32_t *buf_len,
                               const tlvu_table_hdr_t *table);

/* ---- messages ---- */

/*
 * printf-like: write to the error stream (standard error unless set) and
 * flush it. Returns what vfprintf returns; -1 for a null format.
 */
PF_API int tlvu_error_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Stream for tlvu_error_print; null = standard error again. */
PF_API void tlvu_error_stream_set(FILE *stream);

/* Text of a result of this utility; never null ("unknown TLV result" otherwise). */
PF_API const char *tlvu_strerror(uint32_t code);

PF_END_DECLS

#endif
