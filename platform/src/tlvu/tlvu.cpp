// SPDX-License-Identifier: Apache-2.0
// TLV utility: records <-> TLV by description table. Everything read from
// an encoding is checked against the bytes the caller says exist.
#include "platform/tlvu.h"

#include <cstdlib>
#include <cstring>

#include "core/callsite.h"

namespace {

// Converts between C structs and a type-length-value encoding, driven by a caller's description
// table, and also walks or picks single fields out of an encoding. Apart from freeing a record,
// the entry points run the table through check_table first. Decoding and field lookup then use
// check_encoding to record where each field's data lies, and touch the output only after the whole
// input has passed. Encoding goes the other way in two passes, encoded_size to measure and
// write_fields to fill, and the two must agree on every length. Iterator state lives in the
// caller's struct, which keeps pointers to the encoding and the table, so both must outlive it.
constexpr uint32_t kItrMagic = 0x544C5649u;  // "TLVI"

// A checked table: its head, its entries and their count.
struct Table {
    const tlvu_table_hdr_t *hdr;
    const tlvu_field_desc_t *field;
    // Counts the real entries without the end entry; check_table keeps it at TLVU_MAX_FIELDS or
    // less, which is what lets the fixed arrays below be indexed by it.
    uint32_t n;
};

// Where one field's data lies, from the start of the record's field bytes.
struct Span {
    // Points at the data itself, past the field's own header.
    uint32_t off;
    uint32_t len;
};

// A checked encoding: the field bytes and, per table entry, its data.
struct Encoding {
    const unsigned char *fields;
    uint32_t end;
    // Indexed by table entry, not by order of appearance in the encoding. Filled only by a full
    // check; after a framing-only check it holds nothing usable.
    Span span[TLVU_MAX_FIELDS];
};

// Works byte by byte, so p needs no alignment and the host's byte order does not matter: 00 00 01
// 02 gives 258. Each byte is widened before its shift because a plain int could not hold a top
// byte of 0x80 or more shifted by 24.
uint32_t load_be(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

void store_be(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// The entries follow the head directly (static_assert in tlvu.h).
const tlvu_field_desc_t *entries_of(const tlvu_table_hdr_t *hdr) {
    return reinterpret_cast<const tlvu_field_desc_t *>(hdr + 1);
}

// Walks the entries up to the end entry and fills t only when all of them pass. Later code relies
// on this for every struct offset and callback it uses without testing again.
uint32_t check_table(const tlvu_table_hdr_t *hdr, Table &t) {
    if (hdr == nullptr) return TLVU_ERR_ARG;
    if (hdr->struct_size == 0) return TLVU_ERR_TABLE;
    const tlvu_field_desc_t *f = entries_of(hdr);
    for (uint32_t i = 0;; ++i) {
        const tlvu_field_desc_t &e = f[i];
        if (e.type == TLVU_TYPE_END) {
            // The end type alone is not enough: width and offset must both be all ones, so a
            // damaged entry is not taken for the end of the table.
            if (e.width != 0xFFFFFFFFu || e.offset != 0xFFFFFFFFu) return TLVU_ERR_TABLE;
            t = {hdr, f, i};
            return TLVU_OK;
        }
        // Tested after the end entry, so a table of exactly TLVU_MAX_FIELDS fields plus its end
        // entry still passes, while one more field is refused before it could overrun the arrays.
        if (i == TLVU_MAX_FIELDS || e.type == TLVU_TYPE_RECORD) return TLVU_ERR_TABLE;
        // Subtracting instead of adding offset and width avoids wrap-around. With struct_size 16
        // and offset 12, width 4 fits and width 8 is refused; the offset test first keeps the
        // subtraction from going below zero.
        if (e.width == 0 || e.offset > hdr->struct_size || e.width > hdr->struct_size - e.offset)
            return TLVU_ERR_TABLE;
        if (e.kind == TLVU_KIND_U32) {
            if (e.width != 4) return TLVU_ERR_TABLE;
        } else if (e.kind == TLVU_KIND_CONV) {
            if (e.to_tlv == nullptr || e.to_struct == nullptr || e.data_sz == nullptr) return TLVU_ERR_TABLE;
        } else {
            return TLVU_ERR_TABLE;
        }
        // Types must be unique because find_type stops at the first match; a second entry of the
        // same type could never be matched and would always be reported missing.
        for (uint32_t j = 0; j < i; ++j)
            if (f[j].type == e.type) return TLVU_ERR_TABLE;
    }
}

// Index of `type` in the table, or -1.
int find_type(const Table &t, uint32_t type) {
    for (uint32_t i = 0; i < t.n; ++i)
        if (t.field[i].type == type) return (int)i;
    return -1;
}

// One C string exactly filling the data: the terminator is the last byte.
bool is_cstring(const void *data, uint32_t len) {
    const auto *d = static_cast<const unsigned char *>(data);
    // The first zero byte must also be the last byte. For length 3, "ab" plus its terminator
    // passes, while 'a', 0, 'b' fails because the zero is found at index 1. Length 0 is refused
    // before the end pointer is formed.
    return len != 0 && memchr(d, 0, len) == d + len - 1;
}

uint32_t read_record(const void *tlv, uint32_t tlv_len, const unsigned char **fields, uint32_t *end) {
    // Also covers a null tlv, which check_input lets through only with length 0, before any byte
    // is read.
    if (tlv_len < TLVU_HDR_SIZE) return TLVU_ERR_TRUNCATED;
    const auto *p = static_cast<const unsigned char *>(tlv);
    if (load_be(p) != TLVU_TYPE_RECORD) return TLVU_ERR_RECORD;
    const uint32_t len = load_be(p + 4);
    // Bytes after the record are allowed, so an encoding may be followed by other data; only a
    // length reaching past tlv_len is an error.
    if (len > tlv_len - TLVU_HDR_SIZE) return TLVU_ERR_LENGTH;
    *fields = p + TLVU_HDR_SIZE;
    *end = len;
    return TLVU_OK;
}

// The field header at pos (< end) of the field bytes.
uint32_t read_field(const unsigned char *fields, uint32_t end, uint32_t pos, uint32_t *type, uint32_t *len) {
    // The caller guarantees pos < end, so the subtraction cannot wrap. Comparing against what is
    // left, rather than adding len to pos, keeps a length near the 32-bit limit from wrapping past
    // the test below.
    if (end - pos < TLVU_HDR_SIZE) return TLVU_ERR_TRUNCATED;
    *type = load_be(fields + pos);
    *len = load_be(fields + pos + 4);
    if (*len > end - pos - TLVU_HDR_SIZE) return TLVU_ERR_LENGTH;
    return TLVU_OK;
}

// Check an encoding; unless framing_only, as a decode requires it (every
// table field once, nothing else, data fit for its kind).
uint32_t check_encoding(const Table &t, const void *tlv, uint32_t tlv_len, bool framing_only, Encoding &enc) {
    uint32_t rc = read_record(tlv, tlv_len, &enc.fields, &enc.end);
    if (rc != TLVU_OK) return rc;
    bool seen[TLVU_MAX_FIELDS] = {};
    uint32_t pos = 0;
    // Equality is enough to stop: read_field has proved that each field ends at or before end, so
    // pos cannot jump over it. An empty record skips the loop and then fails as missing if the
    // table has any fields.
    while (pos != enc.end) {
        uint32_t type, len;
        rc = read_field(enc.fields, enc.end, pos, &type, &len);
        if (rc != TLVU_OK) return rc;
        const uint32_t data = pos + TLVU_HDR_SIZE;
        pos = data + len;
        if (framing_only) continue;
        const int i = find_type(t, type);
        if (i < 0) return TLVU_ERR_UNKNOWN;
        if (seen[i]) return TLVU_ERR_DUPLICATE;
        seen[i] = true;
        // These two tests are what let store_fields read four bytes blindly and hand a converter a
        // pointer without a length.
        if (t.field[i].kind == TLVU_KIND_U32) {
            if (len != 4) return TLVU_ERR_WIDTH;
        } else if (!is_cstring(enc.fields + data, len)) {
            return TLVU_ERR_STRING;
        }
        enc.span[i] = {data, len};
    }
    if (!framing_only)
        for (uint32_t i = 0; i < t.n; ++i)
            if (!seen[i]) return TLVU_ERR_MISSING;
    return TLVU_OK;
}

uint32_t check_input(const tlvu_table_hdr_t *table, const void *tlv, uint32_t tlv_len, Table &t) {
    if (tlv == nullptr && tlv_len != 0) return TLVU_ERR_ARG;
    return check_table(table, t);
}

// Runs default_init on the record before freeing it, the same steps as tlvu_table_free_struct.
// Only for records whose first default_init succeeded; its result is not needed here.
void release(const Table &t, void *rec) {
    if (t.hdr->default_init != nullptr) t.hdr->default_init(rec);
    free(rec);
}

// Store every field of a checked encoding into rec.
uint32_t store_fields(const Table &t, const Encoding &enc, void *rec) {
    auto *r = static_cast<unsigned char *>(rec);
    for (uint32_t i = 0; i < t.n; ++i) {
        const tlvu_field_desc_t &e = t.field[i];
        const unsigned char *data = enc.fields + enc.span[i].off;
        if (e.kind == TLVU_KIND_U32) {
            const uint32_t v = load_be(data);
            // Copied with memcpy, since the table does not promise that the offset is aligned for
            // a uint32_t. The value lands in host byte order.
            memcpy(r + e.offset, &v, sizeof v);
            continue;
        }
        const uint32_t rc = e.to_struct(rec, data);
        if (rc != TLVU_OK) return rc;
        // Sizing the decoded record must give back what was read, or a
        // caller locating what follows the encoding would be misled.
        if (e.data_sz(rec) != enc.span[i].len) return TLVU_ERR_CONVERTER;
    }
    return TLVU_OK;
}

// Encoding size of rec; sizes[i] gets each field's data length.
uint32_t encoded_size(const Table &t, const void *rec, uint32_t *sizes, uint32_t *total) {
    // The sum is 64 bits wide so that adding a large 32-bit length cannot wrap below the limit.
    // With an 8-byte header, a record with one U32 field and one 3-byte string comes to 8 + 12 +
    // 11 = 31.
    uint64_t sum = TLVU_HDR_SIZE;
    for (uint32_t i = 0; i < t.n; ++i) {
        const tlvu_field_desc_t &e = t.field[i];
        uint32_t len = 4;
        if (e.kind == TLVU_KIND_CONV) {
            len = e.data_sz(rec);
            if (len == TLVU_SIZE_INVALID || len == 0) return TLVU_ERR_CONVERTER;
        }
        sizes[i] = len;
        sum += TLVU_HDR_SIZE + (uint64_t)len;
        if (sum > TLVU_MAX_TLV_SIZE) return TLVU_ERR_TOO_BIG;
    }
    *total = (uint32_t)sum;
    return TLVU_OK;
}

// Write the fields of rec at buf (room checked by the caller).
uint32_t write_fields(const Table &t, const void *rec, void *arg, const uint32_t *sizes, unsigned char *buf) {
    const auto *r = static_cast<const unsigned char *>(rec);
    for (uint32_t i = 0; i < t.n; ++i) {
        const tlvu_field_desc_t &e = t.field[i];
        store_be(buf, e.type);
        store_be(buf + 4, sizes[i]);
        if (e.kind == TLVU_KIND_U32) {
            uint32_t v;
            memcpy(&v, r + e.offset, sizeof v);
            store_be(buf + TLVU_HDR_SIZE, v);
        } else {
            const void *data = nullptr;
            uint32_t len = 0, copy = 0;
            uint32_t rc = e.to_tlv(rec, arg, &data, &len, &copy);
            if (rc == TLVU_OK) {
                // The header already carries sizes[i] and the buffer was sized from it, so a
                // converter that now reports another length is refused before the copy; a longer
                // one would run past the space set aside.
                if (data == nullptr || len != sizes[i])
                    rc = TLVU_ERR_CONVERTER;
                else if (!is_cstring(data, len))
                    rc = TLVU_ERR_STRING;
                else
                    memcpy(buf + TLVU_HDR_SIZE, data, len);
            }
            // A nonzero copy flag hands the data to this function, so it is freed on failure as
            // well as success. It must therefore come from malloc.
            if (copy != 0) free(const_cast<void *>(data));
            if (rc != TLVU_OK) return rc;
        }
        buf += TLVU_HDR_SIZE + sizes[i];
    }
    return TLVU_OK;
}

}  // namespace

extern "C" uint32_t tlvu_table_convert_tlv_to_struct(void **record, const void *tlv, uint32_t tlv_len,
                                                     const tlvu_table_hdr_t *table, uint32_t option) {
    PF_CALL_SITE site("tlvu_table_convert_tlv_to_struct");
    if (auto a = site.enter()) return (uint32_t)*a;
    if (record == nullptr) return TLVU_ERR_ARG;
    // The option and the pointer must agree: TLVU_OPT_ALLOC wants *record null, so that no
    // existing record is overwritten, and TLVU_OPT_SUPPLIED wants it set. Any other option is
    // refused.
    if (option == TLVU_OPT_ALLOC ? *record != nullptr : option != TLVU_OPT_SUPPLIED || *record == nullptr)
        return TLVU_ERR_ARG;
    Table t;
    uint32_t rc = check_input(table, tlv, tlv_len, t);
    if (rc != TLVU_OK) return rc;
    Encoding enc;
    rc = check_encoding(t, tlv, tlv_len, false, enc);
    if (rc != TLVU_OK) return rc;

    // Malformed input has been refused by now with the caller's record untouched, but a converter
    // failing partway leaves the earlier fields stored.
    if (option == TLVU_OPT_SUPPLIED) return store_fields(t, enc, *record);

    void *rec = calloc(1, t.hdr->struct_size);
    if (rec == nullptr) return TLVU_ERR_NOMEM;
    if (t.hdr->default_init != nullptr) {
        rc = t.hdr->default_init(rec);
        if (rc != TLVU_OK) {
            // A record whose default_init failed is freed directly, without the second
            // default_init call that release would make.
            free(rec);
            return rc;
        }
    }
    rc = store_fields(t, enc, rec);
    if (rc != TLVU_OK) {
        release(t, rec);
        return rc;
    }
    *record = rec;
    return TLVU_OK;
}

extern "C" uint32_t tlvu_table_convert_struct_to_tlv(void **tlv, uint32_t tlv_size, const tlvu_table_hdr_t *table,
                                                     const void *record, uint32_t *tlv_len, void *arg,
                                                     uint32_t option) {
    PF_CALL_SITE site("tlvu_table_convert_struct_to_tlv");
    // Cleared before anything can fail, so the length is 0 after every error except
    // TLVU_ERR_SPACE, which reports the size needed.
    if (tlv_len != nullptr) *tlv_len = 0;
    if (auto a = site.enter()) return (uint32_t)*a;
    if (tlv == nullptr || record == nullptr || tlv_len == nullptr) return TLVU_ERR_ARG;
    if (option == TLVU_OPT_ALLOC ? *tlv != nullptr : option != TLVU_OPT_SUPPLIED || *tlv == nullptr)
        return TLVU_ERR_ARG;
    Table t;
    uint32_t rc = check_table(table, t);
    if (rc != TLVU_OK) return rc;
    uint32_t sizes[TLVU_MAX_FIELDS];
    uint32_t total;
    rc = encoded_size(t, record, sizes, &total);
    if (rc != TLVU_OK) return rc;

    unsigned char *buf;
    if (option == TLVU_OPT_SUPPLIED) {
        if (tlv_size < total) {
            *tlv_len = total;
            return TLVU_ERR_SPACE;
        }
        buf = static_cast<unsigned char *>(*tlv);
    } else {
        buf = static_cast<unsigned char *>(malloc(total));
        if (buf == nullptr) return TLVU_ERR_NOMEM;
    }
    store_be(buf, TLVU_TYPE_RECORD);
    // The record's length covers the field bytes only, not its own header, matching what
    // read_record expects.
    store_be(buf + 4, total - TLVU_HDR_SIZE);
    rc = write_fields(t, record, arg, sizes, buf + TLVU_HDR_SIZE);
    if (rc != TLVU_OK) {
        if (option == TLVU_OPT_ALLOC) free(buf);
        return rc;
    }
    // Handed over only on success, so after an error *tlv is still null and the caller has nothing
    // to free.
    if (option == TLVU_OPT_ALLOC) *tlv = buf;
    *tlv_len = total;
    return TLVU_OK;
}

extern "C" uint32_t tlvu_table_get_struct_size_from_tlv(uint32_t *size, const void *tlv, uint32_t tlv_len,
                                                        const tlvu_table_hdr_t *table) {
    PF_CALL_SITE site("tlvu_table_get_struct_size_from_tlv");
    if (size != nullptr) *size = 0;
    if (auto a = site.enter()) return (uint32_t)*a;
    if (size == nullptr) return TLVU_ERR_ARG;
    Table t;
    uint32_t rc = check_input(table, tlv, tlv_len, t);
    if (rc != TLVU_OK) return rc;
    // With no encoding the answer comes from the table alone. A given one must pass the full
    // check, though the size is struct_size either way.
    if (tlv_len != 0) {
        Encoding enc;
        rc = check_encoding(t, tlv, tlv_len, false, enc);
        if (rc != TLVU_OK) return rc;
    }
    *size = t.hdr->struct_size;
    return TLVU_OK;
}

extern "C" uint32_t tlvu_table_size(const tlvu_table_hdr_t *table, const void *record) {
    PF_CALL_SITE site("tlvu_table_size");
    if (auto a = site.enter()) return (uint32_t)*a;
    Table t;
    if (record == nullptr || check_table(table, t) != TLVU_OK) return TLVU_SIZE_INVALID;
    uint32_t sizes[TLVU_MAX_FIELDS];
    uint32_t total;
    return encoded_size(t, record, sizes, &total) == TLVU_OK ? total : TLVU_SIZE_INVALID;
}

extern "C" void tlvu_table_free_struct(const tlvu_table_hdr_t *table, void *record) {
    PF_CALL_SITE site("tlvu_table_free_struct");
    if (site.enter()) return;
    if (record == nullptr) return;
    // Only the table's head is used, and a null table just skips this step.
    if (table != nullptr && table->default_init != nullptr) table->default_init(record);
    free(record);
}

extern "C" uint32_t tlvu_field_itr_init(tlvu_field_itr_t *itr, const void *tlv, uint32_t tlv_len,
                                        const tlvu_table_hdr_t *table, uint32_t flags, uint16_t type) {
    PF_CALL_SITE site("tlvu_field_itr_init");
    // Clearing first sets pos and index to the start and leaves magic at 0, so an iterator whose
    // init failed is refused by tlvu_field_itr_get_next.
    if (itr != nullptr) *itr = {};
    if (auto a = site.enter()) return (uint32_t)*a;
    if (itr == nullptr || (flags & ~TLVU_ITR_FRAMING) != 0) return TLVU_ERR_ARG;
    Table t;
    uint32_t rc = check_input(table, tlv, tlv_len, t);
    if (rc != TLVU_OK) return rc;
    Encoding enc;
    // With TLVU_ITR_FRAMING, fields that are unknown to the table, repeated or missing are
    // accepted, as only headers and lengths are checked.
    rc = check_encoding(t, tlv, tlv_len, (flags & TLVU_ITR_FRAMING) != 0, enc);
    if (rc != TLVU_OK) return rc;
    itr->magic = kItrMagic;
    itr->flags = flags;
    itr->end = enc.end;
    itr->type = type;
    itr->fields = enc.fields;
    itr->table = table;
    return TLVU_OK;
}

extern "C" uint32_t tlvu_field_itr_get_next(tlvu_field_itr_t *itr, tlvu_field_t *field) {
    PF_CALL_SITE site("tlvu_field_itr_get_next");
    if (field != nullptr) *field = {};
    if (auto a = site.enter()) return (uint32_t)*a;
    if (itr == nullptr || field == nullptr || itr->magic != kItrMagic) return TLVU_ERR_ARG;
    Table t;
    if (check_table(itr->table, t) != TLVU_OK) return TLVU_ERR_ARG;
    while (itr->pos < itr->end) {
        uint32_t type, len;
        // Re-read within the record's bounds: the bytes are the caller's.
        const uint32_t rc = read_field(itr->fields, itr->end, itr->pos, &type, &len);
        if (rc != TLVU_OK) return rc;
        const unsigned char *data = itr->fields + itr->pos + TLVU_HDR_SIZE;
        // Advanced before the filter, so a skipped field is not read again. A header that fails
        // above leaves pos alone, and the next call gives the same error.
        itr->pos += TLVU_HDR_SIZE + len;
        // Counts skipped fields too: with a filter on type 7 and fields of types 5 and 7, the
        // returned field has index 1.
        const uint32_t index = itr->index++;
        if (itr->type != 0 && type != itr->type) continue;
        const int i = find_type(t, type);
        field->type = type;
        field->len = len;
        field->data = data;
        // Points into the caller's table, not the local t, so it stays valid after the return;
        // null for a type the table lacks.
        field->desc = i >= 0 ? &t.field[i] : nullptr;
        // The length is tested again because a framing-only walk may meet a U32 field that is not
        // four bytes wide.
        field->value = i >= 0 && t.field[i].kind == TLVU_KIND_U32 && len == 4 ? load_be(data) : 0;
        field->index = index;
        return TLVU_OK;
    }
    return TLVU_ERR_END;
}

extern "C" uint32_t tlvu_get_field(const void *tlv, uint32_t tlv_len, uint32_t type, void *buf, uint32_t *buf_len,
                                   const tlvu_table_hdr_t *table) {
    PF_CALL_SITE site("tlvu_get_field");
    // *buf_len is both capacity in and length out, so the capacity is saved before the clearing
    // below.
    const uint32_t cap = buf_len != nullptr ? *buf_len : 0;
    if (buf_len != nullptr) *buf_len = 0;
    if (auto a = site.enter()) return (uint32_t)*a;
    if (buf_len == nullptr) return TLVU_ERR_ARG;
    Table t;
    uint32_t rc = check_input(table, tlv, tlv_len, t);
    if (rc != TLVU_OK) return rc;
    const int i = find_type(t, type);
    if (i < 0) return TLVU_ERR_UNKNOWN;
    Encoding enc;
    rc = check_encoding(t, tlv, tlv_len, false, enc);
    if (rc != TLVU_OK) return rc;
    const Span s = enc.span[i];
    const uint32_t need = t.field[i].kind == TLVU_KIND_U32 ? 4 : s.len;
    // A null buf serves as a size query: the needed length comes back with TLVU_ERR_SPACE. For a
    // string it includes the terminator.
    if (buf == nullptr || cap < need) {
        *buf_len = need;
        return TLVU_ERR_SPACE;
    }
    // Numbers are returned in host byte order, strings as the bytes stand in the encoding.
    if (t.field[i].kind == TLVU_KIND_U32) {
        const uint32_t v = load_be(enc.fields + s.off);
        memcpy(buf, &v, sizeof v);
    } else {
        memcpy(buf, enc.fields + s.off, s.len);
    }
    *buf_len = need;
    return TLVU_OK;
}
