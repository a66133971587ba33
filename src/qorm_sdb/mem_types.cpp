// SPDX-License-Identifier: Apache-2.0
// The memory-type table: names the tracker reports per type.
#include <strings.h>

#include "qorm/qorm_mtrack.h"

namespace {

// Maps memory-type values to their names and back over one constant table. Both lookups walk the
// rows from the top and stop at the row with the empty name, so a new type needs a row above that
// one to be found in either direction.
struct MemTypeRow {
    uint32_t value;
    const char *name;
};

// Ended by the row with the empty name.
constexpr MemTypeRow kMemTypes[] = {
    {QORM_SDB_MEM_NONE_t, "QORM_SDB_MEM_NONE_t"},
    {QORM_SDB_MEM_qorm_sdb_info_t, "QORM_SDB_MEM_qorm_sdb_info_t"},
    {QORM_SDB_MEM_qorm_sdb_id_t, "QORM_SDB_MEM_qorm_sdb_id_t"},
    {QORM_SDB_MEM_char_uri_t, "QORM_SDB_MEM_char_uri_t"},
    {QORM_SDB_MEM_qorm_sdb_pss_data_t, "QORM_SDB_MEM_qorm_sdb_pss_data_t"},
    {QORM_SDB_MEM_sdb_context_t, "QORM_SDB_MEM_sdb_context_t"},
    {QORM_SDB_MEM_mts_opc_array_t, "QORM_SDB_MEM_mts_opc_array_t"},
    {QORM_SDB_MEM_sdb_pss_key_t, "QORM_SDB_MEM_sdb_pss_key_t"},
    {QORM_SDB_MEM_sharedb_key_str_t, "QORM_SDB_MEM_sharedb_key_str_t"},
    {QORM_SDB_MEM_qorm_sdb_mts_msg_info_t, "QORM_SDB_MEM_qorm_sdb_mts_msg_info_t"},
    {QORM_SDB_MEM_mts_q_handle_t, "QORM_SDB_MEM_mts_q_handle_t"},
    {QORM_SDB_MEM_vdc_share_notif_t, "QORM_SDB_MEM_vdc_share_notif_t"},
    {QORM_SDB_MEM_qorm_global_info, "QORM_SDB_MEM_qorm_global_info"},
    {QORM_SDB_MEM_MAX, "QORM_SDB_MEM_MAX"},
    {0, ""},
};

}  // namespace

// Answers null for a value without a row, so a caller that prints the name has to test it first.
extern "C" const char *__qorm_sdb_mem_type_t_find(uint32_t value) {
    for (const MemTypeRow *row = kMemTypes; row->name[0] != '\0'; ++row)
        if (row->value == value) return row->name;
    return nullptr;
}

// Letter case is ignored. A null, empty or unknown name gives 0, the empty one because the walk
// ends before the last row is compared.
extern "C" uint32_t __qorm_sdb_mem_type_t_str2enum(const char *name) {
    if (name == nullptr) return 0;
    for (const MemTypeRow *row = kMemTypes; row->name[0] != '\0'; ++row)
        if (strcasecmp(row->name, name) == 0) return row->value;
    return 0;
}
