// SPDX-License-Identifier: Apache-2.0
// The message-handler registry: one record per handled MTS opcode.
#include "qorm/qorm_msg_db.h"

#include "platform/mts.h"
#include "platform/syserr.h"
#include "qorm/qorm_lib.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb_adb/key_text.h"

extern "C" {
QORM_API const char *resrc_delim = "|";
QORM_API const char *mts_msg_info_heading = "MTS MSG";
}

namespace {

constexpr uint32_t kOpcodeHashMultiplier = 40503u;

// The descriptor holds the address it is given, not the opcode itself, so that variable must live
// until the registry call has returned. The operations below pass the address of their own
// parameter.
adb_key_desc_t opcode_key(const uint32_t *opcode) {
    return adb_key_desc_t{QORM_MSG_DB_KEY_TYPE, static_cast<uint32_t>(sizeof(uint32_t)), opcode};
}

// A missing key value reads as opcode 0, which the validity check refuses as a key.
uint32_t opcode_of(const void *key_value) {
    return key_value != nullptr ? *static_cast<const uint32_t *>(key_value) : 0;
}

const char *qorm_sdb_mts_msg_db_print_data_fn(const void *record, uint32_t *word_out) {
    if (word_out != nullptr) *word_out = 0;
    if (record == nullptr) return nullptr;
    return mts_opc_name_get(static_cast<const qorm_sdb_mts_msg_info_t *>(record)->mts_opc);
}

// The opcode is printed as a signed number, so 0xFFFFFFFF comes out as -1.
int32_t write_opcode_part(char *out, int32_t room, const void *part) {
    return fu_scnprintf(out, room, "%d", static_cast<int>(opcode_of(part)));
}

}  // namespace

// The product wraps at 32 bits and its low 16 bits are kept, so the hash stays within 0..65535.
// Opcode 2 gives 81006, which is cut to 15470.
extern "C" uint32_t qorm_sdb_mts_msg_db_hash_fn(const void *key_value) {
    return (opcode_of(key_value) * kOpcodeHashMultiplier) & 0xFFFFu;
}

extern "C" int qorm_sdb_mts_msg_db_equal_fn(const void *a, const void *b) {
    return opcode_of(a) == opcode_of(b) ? 1 : 0;
}

// Opcodes order as signed values, so 0x80000000 comes before 1. Comparing instead of subtracting
// keeps distant values from overflowing.
extern "C" int qorm_sdb_mts_msg_db_comp_fn(const void *a, const void *b) {
    const auto x = static_cast<int32_t>(opcode_of(a));
    const auto y = static_cast<int32_t>(opcode_of(b));
    return x > y ? 1 : (x < y ? -1 : 0);
}

extern "C" int qorm_sdb_mts_msg_db_key_is_valid_fn(const adb_key_desc_t *desc) {
    return desc != nullptr && desc->key != nullptr && opcode_of(desc->key) != 0 ? 1 : 0;
}

// The caller is told the exported delimiter while the text is joined with the literal, so the two
// have to stay the same.
extern "C" char *qorm_sdb_mts_msg_db_print_key_fn(const adb_key_part_t *parts, uint32_t, const char **delim_out,
                                                  uint32_t *word_out1, uint32_t *word_out2) {
    if (delim_out != nullptr) *delim_out = resrc_delim;
    if (word_out1 != nullptr) *word_out1 = 0;
    if (word_out2 != nullptr) *word_out2 = 1;
    return qorm::registry::build_key_text(parts, "|", write_opcode_part, __func__, __LINE__);
}

extern "C" const char *qorm_sdb_mts_msg_db_print_type_heading_fn(uint32_t, uint32_t, uint32_t *word_out) {
    if (word_out != nullptr) *word_out = 0;
    return mts_msg_info_heading;
}

extern "C" adb_table_t *qorm_sdb_mts_msg_db_info_new(void) {
    const adb_params_t params = {
        QORM_MSG_DB_KEY_TYPE,
        static_cast<uint32_t>(sizeof(uint32_t)),
        qorm_sdb_mts_msg_db_hash_fn,
        qorm_sdb_mts_msg_db_equal_fn,
        qorm_sdb_mts_msg_db_comp_fn,
        0,
        2,
        qorm_sdb_mts_msg_db_print_key_fn,
        qorm_sdb_mts_msg_db_print_data_fn,
        qorm_sdb_mts_msg_db_print_type_heading_fn,
        qorm_sdb_mts_msg_db_key_is_valid_fn,
    };
    adb_table_t *table = adb_new(1, &params);
    QORM_ASSERT(table != nullptr);
    return table;
}

// A null table is an error here, unlike in find and remove below, which return 0 for it.
extern "C" uint32_t qorm_sdb_mts_msg_db_insert(adb_table_t *table, uint32_t opcode, qorm_sdb_mts_msg_info_t *record) {
    if (table == nullptr) return QORM_SYSERR_FAILURE;
    const adb_key_desc_t key = opcode_key(&opcode);
    const uint32_t rc = adb_insert(table, &key, record);
    if (rc != 0) QORM_EVT_ERR("error[%x][%s]", rc, syserr2str(rc));
    return rc;
}

// The result is 0 for a hit and a miss alike, so callers must look at *record, cleared before the
// search. With a null table it is not even cleared and keeps the caller's old value.
extern "C" uint32_t qorm_sdb_mts_msg_adb_find(adb_table_t *table, uint32_t opcode, qorm_sdb_mts_msg_info_t **record) {
    if (table == nullptr || record == nullptr) return 0;
    *record = nullptr;
    const adb_key_desc_t key = opcode_key(&opcode);
    adb_find(table, &key, reinterpret_cast<void **>(record));
    return 0;
}

// As with find, the table's own result is dropped: *record tells whether a record was taken out.
extern "C" uint32_t qorm_sdb_mts_msg_db_remove(adb_table_t *table, uint32_t opcode, qorm_sdb_mts_msg_info_t **record) {
    if (table == nullptr || record == nullptr) return 0;
    *record = nullptr;
    const adb_key_desc_t key = opcode_key(&opcode);
    adb_remove(table, &key, reinterpret_cast<void **>(record), 1);
    return 0;
}
