/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The record operations over the TLV utility, written once for both
 * message records: each takes the record's description table and the
 * name of the exported operation it serves, which it prints with a
 * failing utility result.
 */
#ifndef QORM_INTERNAL_FORMATS_OPS_H
#define QORM_INTERNAL_FORMATS_OPS_H

#include <stdint.h>

#include "platform/tlvu.h"

namespace qorm::formats {

uint32_t to_struct(const tlvu_table_hdr_t *table, const char *name, void **record, const void *tlv,
                   uint32_t tlv_len, uint32_t option);
uint32_t to_tlv(const tlvu_table_hdr_t *table, const char *name, const void *record, void **tlv, uint32_t tlv_size,
                uint32_t *tlv_len, void *arg, uint32_t option);
int32_t get_struct_sz(const tlvu_table_hdr_t *table, const char *name, const void *tlv);

}  // namespace qorm::formats

#endif
