// SPDX-License-Identifier: Apache-2.0
// The update header: its description table and its record operations.
#include <cstddef>

#include "qorm/qorm_formats.h"
#include "qorm/qorm_types.h"
#include "qorm_sdb/formats_ops.h"

extern "C" {

// Describes the update header as three 32-bit fields with types 1 to 3 and offers encoding,
// decoding, sizing and field access over that table. It names no field converters, so the TLV
// utility handles the values by itself. Encoding, decoding and struct sizing pass through the
// shared helpers, which print a failing result; the rest call the utility directly.
const fu_sdb_update_msg_hdr_tbl_t fu_sdb_update_msg_hdr_tbl = {
    {sizeof(fu_sdb_update_msg_hdr_t), "fu_sdb_update_msg_hdr_t", fu_sdb_update_msg_hdr_default_init, 0},
    {TLVU_FIELD_U32(1, fu_sdb_update_msg_hdr_t, reserved0),
     TLVU_FIELD_U32(2, fu_sdb_update_msg_hdr_t, fsm_offset),
     TLVU_FIELD_U32(3, fu_sdb_update_msg_hdr_t, reserved1),
     TLVU_FIELD_END}};

// Overwrites the whole record without reading it, so uninitialised memory is acceptable, and
// nothing held before is freed.
uint32_t fu_sdb_update_msg_hdr_default_init(void *record) {
    if (record == nullptr) return QORM_ERR_INVALID_ARG;
    *static_cast<fu_sdb_update_msg_hdr_t *>(record) = fu_sdb_update_msg_hdr_t{};
    return 0;
}

uint32_t fu_sdb_update_msg_hdr_to_struct(fu_sdb_update_msg_hdr_t **record, const void *tlv, uint32_t tlv_len,
                                         uint32_t option) {
    // Passing __func__ makes the helper's error line name this exported operation instead of the
    // helper.
    return qorm::formats::to_struct(&fu_sdb_update_msg_hdr_tbl.hdr, __func__, reinterpret_cast<void **>(record), tlv,
                                    tlv_len, option);
}

uint32_t fu_sdb_update_msg_hdr_to_tlv(const fu_sdb_update_msg_hdr_t *record, void **tlv, uint32_t tlv_size,
                                      uint32_t *tlv_len, void *arg, uint32_t option) {
    return qorm::formats::to_tlv(&fu_sdb_update_msg_hdr_tbl.hdr, __func__, record, tlv, tlv_size, tlv_len, arg,
                                 option);
}

// Returns -1 when the utility fails, so test the sign before using the result as a size.
int32_t fu_sdb_update_msg_hdr_get_struct_sz(const void *tlv) {
    return qorm::formats::get_struct_sz(&fu_sdb_update_msg_hdr_tbl.hdr, __func__, tlv);
}

uint32_t fu_sdb_update_msg_hdr_get_tlv_sz(const fu_sdb_update_msg_hdr_t *record) {
    return tlvu_table_size(&fu_sdb_update_msg_hdr_tbl.hdr, record);
}

uint32_t fu_sdb_update_msg_hdr_field_itr_init(tlvu_field_itr_t *itr, const void *tlv, uint32_t tlv_len,
                                              uint32_t flags, uint16_t type) {
    return tlvu_field_itr_init(itr, tlv, tlv_len, &fu_sdb_update_msg_hdr_tbl.hdr, flags, type);
}

// Run the init operation first: the table is bound to the iterator there, not here.
uint32_t fu_sdb_update_msg_hdr_field_get_next(tlvu_field_itr_t *itr, tlvu_field_t *field) {
    return tlvu_field_itr_get_next(itr, field);
}

uint32_t fu_sdb_update_msg_hdr_get_field(const void *tlv, uint32_t tlv_len, uint32_t type, void *buf,
                                         uint32_t *buf_len) {
    return tlvu_get_field(tlv, tlv_len, type, buf, buf_len, &fu_sdb_update_msg_hdr_tbl.hdr);
}

}  // extern "C"
