// SPDX-License-Identifier: Apache-2.0
// Record operations shared by both message records.
#include "qorm_sdb/formats_ops.h"

namespace qorm::formats {

uint32_t to_struct(const tlvu_table_hdr_t *table, const char *name, void **record, const void *tlv,
                   uint32_t tlv_len, uint32_t option) {
    const uint32_t rc = tlvu_table_convert_tlv_to_struct(record, tlv, tlv_len, table, option);
    if (rc != 0) tlvu_error_print("%s: ERR 0x%x\n", name, rc);
    return rc;
}

uint32_t to_tlv(const tlvu_table_hdr_t *table, const char *name, const void *record, void **tlv, uint32_t tlv_size,
                uint32_t *tlv_len, void *arg, uint32_t option) {
    const uint32_t rc = tlvu_table_convert_struct_to_tlv(tlv, tlv_size, table, record, tlv_len, arg, option);
    if (rc != 0) tlvu_error_print("%s: ERR 0x%x\n", name, rc);
    return rc;
}

int32_t get_struct_sz(const tlvu_table_hdr_t *table, const char *name, const void *tlv) {
    uint32_t size = 0;
    // Length 0: the size comes from the table alone, no byte of tlv is read.
    const uint32_t rc = tlvu_table_get_struct_size_from_tlv(&size, tlv, 0, table);
    if (rc != 0) {
        tlvu_error_print("%s: ERR 0x%x\n", name, rc);
        return -1;
    }
    return static_cast<int32_t>(size);
}

}  // namespace qorm::formats
