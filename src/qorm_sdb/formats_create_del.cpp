// SPDX-License-Identifier: Apache-2.0
// The create/delete record: its description table, the converters of its
// URI field and its record operations. Decoded records and their URIs
// come from the process allocator (the utility's calloc, strdup here), so
// whoever holds one releases both with free.
#include <cstdlib>
#include <cstring>

#include "qorm/qorm_formats.h"
#include "qorm/qorm_types.h"
#include "qorm_sdb/formats_ops.h"

namespace {

// Converts create/delete records between struct and TLV form, driven by one description table. The
// exported operations hand that table to the shared helpers or straight to the TLV utility, and
// the URI converters named in it handle the field that owns memory. A record owns its URI, so
// replacing or resetting the field frees the old string; the encoder hands out a duplicate and
// leaves the record as it was.
fu_sdb_create_del_msg_t *as_record(void *record) { return static_cast<fu_sdb_create_del_msg_t *>(record); }
const fu_sdb_create_del_msg_t *as_record(const void *record) {
    return static_cast<const fu_sdb_create_del_msg_t *>(record);
}

}  // namespace

extern "C" {

// Types 4 and 5 identify the fields in the encoded form, so changing either breaks exchange with
// peers that use the present numbers.
const fu_sdb_create_del_msg_tbl_t fu_sdb_create_del_msg_tbl = {
    {sizeof(fu_sdb_create_del_msg_t), "fu_sdb_create_del_msg_t", fu_sdb_create_del_msg_default_init, 0},
    {TLVU_FIELD_U32(4, fu_sdb_create_del_msg_t, action),
     TLVU_FIELD_CONV(5, fu_sdb_create_del_msg_t, uri, fu_sdb_create_del_uri_to_tlv, fu_sdb_create_del_uri_to_struct,
                     fu_sdb_create_del_uri_get_tlv_data_sz),
     TLVU_FIELD_END}};

// Frees the URI it finds, so the record must come in zeroed or holding a heap string; an
// uninitialised pointer would be passed to free.
uint32_t fu_sdb_create_del_msg_default_init(void *record) {
    fu_sdb_create_del_msg_t *r = as_record(record);
    if (r == nullptr) return QORM_ERR_INVALID_ARG;
    r->action = 0;
    free(r->uri);
    r->uri = nullptr;
    return 0;
}

uint32_t fu_sdb_create_del_uri_get_tlv_data_sz(const void *record) {
    const fu_sdb_create_del_msg_t *r = as_record(record);
    if (r == nullptr || r->uri == nullptr) return TLVU_SIZE_INVALID;
    // The terminator counts, so "abc" needs 4 bytes; the encoder below reports its length by the
    // same rule.
    return static_cast<uint32_t>(strlen(r->uri) + 1);
}

uint32_t fu_sdb_create_del_uri_to_tlv(const void *record, void *, const void **data, uint32_t *len, uint32_t *copy) {
    const fu_sdb_create_del_msg_t *r = as_record(record);
    if (r == nullptr || r->uri == nullptr || data == nullptr || len == nullptr || copy == nullptr)
        return QORM_ERR_INVALID_ARG;
    *len = static_cast<uint32_t>(strlen(r->uri) + 1);
    char *dup = strdup(r->uri);
    *data = dup;
    // *data is then null and *copy untouched although *len is already set, so the outputs count
    // only when 0 is returned.
    if (dup == nullptr) return QORM_ERR_NO_MEMORY;
    *copy = 1;
    return 0;
}

uint32_t fu_sdb_create_del_uri_to_struct(void *record, const void *data) {
    fu_sdb_create_del_msg_t *r = as_record(record);
    if (r == nullptr || data == nullptr) return QORM_ERR_INVALID_ARG;
    // The utility has checked that data is one C string filling its bytes.
    char *dup = strdup(static_cast<const char *>(data));
    // The duplicate is made before the old URI is freed, so running out of memory leaves the
    // record unchanged.
    if (dup == nullptr) return QORM_ERR_NO_MEMORY;
    free(r->uri);  // a URI held already is replaced, not leaked
    r->uri = dup;
    return 0;
}

uint32_t fu_sdb_create_del_msg_to_struct(fu_sdb_create_del_msg_t **record, const void *tlv, uint32_t tlv_len,
                                         uint32_t option) {
    return qorm::formats::to_struct(&fu_sdb_create_del_msg_tbl.hdr, __func__, reinterpret_cast<void **>(record), tlv,
                                    tlv_len, option);
}

uint32_t fu_sdb_create_del_msg_to_tlv(const fu_sdb_create_del_msg_t *record, void **tlv, uint32_t tlv_size,
                                      uint32_t *tlv_len, void *arg, uint32_t option) {
    return qorm::formats::to_tlv(&fu_sdb_create_del_msg_tbl.hdr, __func__, record, tlv, tlv_size, tlv_len, arg,
                                 option);
}

int32_t fu_sdb_create_del_msg_get_struct_sz(const void *tlv) {
    return qorm::formats::get_struct_sz(&fu_sdb_create_del_msg_tbl.hdr, __func__, tlv);
}

uint32_t fu_sdb_create_del_msg_get_tlv_sz(const fu_sdb_create_del_msg_t *record) {
    // Measured from the decoded record, not from received bytes; the create/delete handler uses it
    // as the offset where a trailing context starts.
    return tlvu_table_size(&fu_sdb_create_del_msg_tbl.hdr, record);
}

uint32_t fu_sdb_create_del_msg_field_itr_init(tlvu_field_itr_t *itr, const void *tlv, uint32_t tlv_len,
                                              uint32_t flags, uint16_t type) {
    return tlvu_field_itr_init(itr, tlv, tlv_len, &fu_sdb_create_del_msg_tbl.hdr, flags, type);
}

// Takes no table, so the iterator must first have been set up by the init operation above, which
// supplies it.
uint32_t fu_sdb_create_del_msg_field_get_next(tlvu_field_itr_t *itr, tlvu_field_t *field) {
    return tlvu_field_itr_get_next(itr, field);
}

uint32_t fu_sdb_create_del_msg_get_field(const void *tlv, uint32_t tlv_len, uint32_t type, void *buf,
                                         uint32_t *buf_len) {
    return tlvu_get_field(tlv, tlv_len, type, buf, buf_len, &fu_sdb_create_del_msg_tbl.hdr);
}

}  // extern "C"
