// The shared-database registry: SDB records filed under their full URI.
#include "qorm/qorm_sharedb.h"

#include <cstring>

#include "platform/syserr.h"
#include "qorm/qorm_lib.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb_adb/key_text.h"
#include "qorm_sdb_adb/first_carrier.h"

extern "C" {
QORM_API const char *sharedb_delim = "|";
QORM_API const char *sharedb_heading = "Shared Database";
}

namespace {

// First carriers found so far, per opcode: direct-mapped, so a collision
// only costs one more search. A slot is valid while the registry is as it
// was when the slot was filled: every insert and remove moves the
// generation on, and nothing else changes the registry.
struct CarrierSlot {
    uint32_t opc;
    uint64_t generation;
    const adb_table_t *table;
    qorm_sdb_info_t *record;
};
constexpr uint32_t kCarrierSlots = 256;
CarrierSlot carrier_slots[kCarrierSlots];
uint64_t generation = 0;

CarrierSlot &carrier_slot(uint32_t opc) { return carrier_slots[(opc * 40503u) & (kCarrierSlots - 1)]; }

// The create/delete opcode or one of the update opcodes, as
// qorm_is_opc_in_sdb_opc_list matches them, without its debug line.
bool carries(const qorm_sdb_info_t *record, uint32_t opc) {
    if (opc == record->cr_del_opc) return true;
    if (record->up_opc == nullptr) return false;
    for (uint32_t i = 0; i < record->num_up_opc; ++i)
        if (record->up_opc[i] == opc) return true;
    return false;
}

// The key value is a word holding the URI pointer.
adb_key_desc_t uri_key(const char *const *uri) {
    return adb_key_desc_t{QORM_SHAREDB_KEY_TYPE, static_cast<uint32_t>(sizeof(const char *)), uri};
}

const char *uri_of(const void *key_value) {
    return key_value != nullptr ? *static_cast<const char *const *>(key_value) : nullptr;
}

// Null URIs never reach strcmp: they order first and equal only each other.
int compare_uris(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
    return strcmp(a, b);
}

const char *qorm_sdb_sharedb_print_data_fn(const void *record, uint32_t *word_out) {
    if (word_out != nullptr) *word_out = 0;
    return record != nullptr ? static_cast<const qorm_sdb_info_t *>(record)->sdb_uri : nullptr;
}

int32_t write_uri_part(char *out, int32_t room, const void *part) {
    return fu_scnprintf(out, room, "%s", QORM_STR(static_cast<const char *>(part)));
}

}  // namespace

extern "C" uint32_t qorm_sdb_sharedb_hash_fn(const void *) { return 0; }

extern "C" int qorm_sdb_sharedb_equal_fn(const void *a, const void *b) {
    return compare_uris(uri_of(a), uri_of(b)) == 0 ? 1 : 0;
}

extern "C" int qorm_sdb_sharedb_comp_fn(const void *a, const void *b) { return compare_uris(uri_of(a), uri_of(b)); }

extern "C" int qorm_sdb_sharedb_key_is_valid_fn(const adb_key_desc_t *desc) {
    return desc != nullptr && desc->key != nullptr ? 1 : 0;
}

extern "C" char *qorm_sdb_sharedb_print_key_fn(const adb_key_part_t *parts, uint32_t, const char **delim_out,
                                               uint32_t *word_out1, uint32_t *word_out2) {
    if (delim_out != nullptr) *delim_out = sharedb_delim;
    if (word_out1 != nullptr) *word_out1 = 0;
    if (word_out2 != nullptr) *word_out2 = 1;
    return qorm::registry::build_key_text(parts, "|", write_uri_part, __func__, __LINE__);
}

extern "C" const char *qorm_sdb_sharedb_print_type_heading_fn(uint32_t, uint32_t, uint32_t *word_out) {
    if (word_out != nullptr) *word_out = 0;
    return sharedb_heading;
}

extern "C" adb_table_t *qorm_sdb_sharedb_new(void) {
    const adb_params_t params = {
        QORM_SHAREDB_KEY_TYPE,
        static_cast<uint32_t>(sizeof(const char *)),
        qorm_sdb_sharedb_hash_fn,
        qorm_sdb_sharedb_equal_fn,
        qorm_sdb_sharedb_comp_fn,
        0,
        2,
        qorm_sdb_sharedb_print_key_fn,
        qorm_sdb_sharedb_print_data_fn,
        qorm_sdb_sharedb_print_type_heading_fn,
        qorm_sdb_sharedb_key_is_valid_fn,
    };
    adb_table_t *table = adb_new(1, &params);
    QORM_ASSERT(table != nullptr);
    ++generation;  // a table made where a dropped one was is another table
    return table;
}

extern "C" uint32_t qorm_sdb_sharedb_find(adb_table_t *table, const char *uri, qorm_sdb_info_t **record) {
    if (table == nullptr || record == nullptr) return 0;
    *record = nullptr;
    if (uri == nullptr) return QORM_ERR_INVALID_ARG;
    const adb_key_desc_t key = uri_key(&uri);
    return adb_find(table, &key, reinterpret_cast<void **>(record));
}

extern "C" uint32_t qorm_sdb_sharedb_insert(adb_table_t *table, const char *uri, qorm_sdb_info_t *record) {
    if (table == nullptr) return QORM_SYSERR_FAILURE;
    if (uri == nullptr) return QORM_ERR_INVALID_ARG;
    // A null record filed would end every walk there, so the records after
    // it would never be opened or saved.
    if (record == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    const adb_key_desc_t key = uri_key(&uri);
    const uint32_t rc = adb_insert(table, &key, record);
    if (rc != 0) QORM_EVT_ERR("error[%x][%s]", rc, syserr2str(rc));
    ++generation;
    return rc;
}

extern "C" uint32_t qorm_sdb_sharedb_remove(adb_table_t *table, const char *uri, qorm_sdb_info_t **record) {
    if (table == nullptr || record == nullptr) return 0;
    *record = nullptr;
    if (uri == nullptr) return QORM_ERR_INVALID_ARG;
    const adb_key_desc_t key = uri_key(&uri);
    adb_remove(table, &key, reinterpret_cast<void **>(record), 1);
    ++generation;
    return 0;
}

extern "C" uint32_t qorm_internal_sharedb_first_carrier(adb_table_t *table, uint32_t opc, qorm_sdb_info_t **carrier) {
    *carrier = nullptr;
    const char *key = nullptr;
    qorm_sdb_info_t *record = nullptr;
    const uint32_t rc = qorm_sdb_sharedb_fwd_itr_get_first(table, &key, &record);
    if (rc != 0) return rc;

    CarrierSlot &slot = carrier_slot(opc);
    // A slot never filled names no table, so it never matches.
    if (slot.table == table && slot.opc == opc && slot.generation == generation) {
        *carrier = slot.record;
        return 0;
    }
    while (record != nullptr) {
        if (carries(record, opc)) {
            *carrier = record;
            break;
        }
        const char *next_key = nullptr;
        qorm_sdb_info_t *next = nullptr;
        const uint32_t next_rc = qorm_sdb_sharedb_fwd_itr_get_next(table, key, &next_key, &next);
        if (next_rc == ADB_ERR_NO_ENTRY) break;  // past the last entry: no carrier
        // A fetch that fails otherwise ends this search only: not
        // remembered, so the next message searches again.
        if (next_rc != 0) return 0;
        key = next_key;
        record = next;
    }
    slot = CarrierSlot{opc, generation, table, *carrier};
    return 0;
}

extern "C" uint32_t qorm_sdb_sharedb_fwd_itr_get_first(adb_table_t *table, const char **key,
                                                       qorm_sdb_info_t **record) {
    if (table == nullptr || record == nullptr) return 0;
    if (key != nullptr) *key = nullptr;
    *record = nullptr;
    const void *key_value = nullptr;
    const uint32_t rc =
        adb_fwd_itr_get_first(table, QORM_SHAREDB_KEY_TYPE, &key_value, reinterpret_cast<void **>(record));
    if (rc == 0 && key != nullptr) *key = uri_of(key_value);
    return rc;
}

extern "C" uint32_t qorm_sdb_sharedb_fwd_itr_get_next(adb_table_t *table, const char *current, const char **key,
                                                      qorm_sdb_info_t **record) {
    if (table == nullptr || record == nullptr || key == nullptr) return 0;
    *key = nullptr;
    *record = nullptr;
    const void *key_value = nullptr;
    const uint32_t rc = adb_fwd_itr_get_next(table, QORM_SHAREDB_KEY_TYPE, &current, &key_value,
                                             reinterpret_cast<void **>(record));
    if (rc == 0) *key = uri_of(key_value);
    return rc;
}
