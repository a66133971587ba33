// SPDX-License-Identifier: Apache-2.0
// The shared-database registry: SDB records filed under their full URI.
#include "qorm/qorm_sharedb.h"

#include <cstdlib>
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

// Every insert and remove moves the generation on, and nothing else
// changes the registry.
uint64_t generation = 0;

// The first carrier of every opcode of one table, made by one walk and
// valid while the table's generation is the one it was made at: any
// number of opcodes and records costs one probe per message. Open
// addressing, at most half full; an entry without record is free.
class CarrierIndex {
  public:
    struct Entry {
        uint32_t opc;
        qorm_sdb_info_t *record;
    };

    bool valid_for(const adb_table_t *table) const { return table_ == table && made_at_ == generation && whole_; }

    // Null when no record carries the opcode.
    qorm_sdb_info_t *find(uint32_t opc) const {
        if (slots_ == nullptr) return nullptr;
        for (size_t i = home(opc);; i = (i + 1) & mask_) {
            const Entry &e = slots_[i];
            if (e.record == nullptr) return nullptr;
            if (e.opc == opc) return e.record;
        }
    }

    // False when no memory is left for it: the caller searches by walking.
    bool start(const adb_table_t *table, size_t records) {
        table_ = table;
        made_at_ = generation;
        whole_ = false;
        size_t size = 16;
        while (size < records * 4) size <<= 1;  // about two opcodes a record, half full
        return reset(size);
    }

    // The record's opcodes, unless an earlier record carries them; false
    // when the index could not grow (it is then empty).
    bool add(qorm_sdb_info_t *record) {
        if (!note(record->cr_del_opc, record)) return false;
        if (record->up_opc == nullptr) return true;
        for (uint32_t i = 0; i < record->num_up_opc; ++i)
            if (!note(record->up_opc[i], record)) return false;
        return true;
    }

    void finish() { whole_ = true; }

  private:
    size_t home(uint32_t opc) const { return (static_cast<size_t>(opc) * 0x9E3779B97F4A7C15ull >> 32) & mask_; }

    bool reset(size_t size) {
        free(slots_);
        slots_ = static_cast<Entry *>(calloc(size, sizeof(Entry)));
        size_ = slots_ != nullptr ? size : 0;
        mask_ = size_ - 1;
        used_ = 0;
        return slots_ != nullptr;
    }

    bool note(uint32_t opc, qorm_sdb_info_t *record) {
        if ((used_ + 1) * 2 > size_ && !grow()) return false;
        for (size_t i = home(opc);; i = (i + 1) & mask_) {
            Entry &e = slots_[i];
            if (e.record == nullptr) {
                e = Entry{opc, record};
                ++used_;
                return true;
            }
            if (e.opc == opc) return true;  // the first carrier stays
        }
    }

    bool grow() {
        Entry *old = slots_;
        const size_t old_size = size_;
        slots_ = nullptr;
        if (!reset(old_size * 2)) {
            free(old);
            return false;
        }
        for (size_t i = 0; i < old_size; ++i)
            if (old[i].record != nullptr) note(old[i].opc, old[i].record);
        free(old);
        return true;
    }

    const adb_table_t *table_ = nullptr;
    uint64_t made_at_ = 0;
    bool whole_ = false;
    Entry *slots_ = nullptr;  // kept for the process's life, like the registry
    size_t size_ = 0;
    size_t mask_ = 0;
    size_t used_ = 0;
};
CarrierIndex carrier_index;
size_t filed_count = 0;  // records filed in the registry tables, for the index's first size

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
    if (rc == 0) ++filed_count;
    ++generation;
    return rc;
}

extern "C" uint32_t qorm_sdb_sharedb_remove(adb_table_t *table, const char *uri, qorm_sdb_info_t **record) {
    if (table == nullptr || record == nullptr) return 0;
    *record = nullptr;
    if (uri == nullptr) return QORM_ERR_INVALID_ARG;
    const adb_key_desc_t key = uri_key(&uri);
    adb_remove(table, &key, reinterpret_cast<void **>(record), 1);
    if (*record != nullptr && filed_count != 0) --filed_count;
    ++generation;
    return 0;
}

extern "C" uint32_t qorm_internal_sharedb_first_carrier(adb_table_t *table, uint32_t opc, qorm_sdb_info_t **carrier) {
    *carrier = nullptr;
    const char *key = nullptr;
    qorm_sdb_info_t *record = nullptr;
    const uint32_t rc = qorm_sdb_sharedb_fwd_itr_get_first(table, &key, &record);
    if (rc != 0) return rc;

    if (carrier_index.valid_for(table)) {
        *carrier = carrier_index.find(opc);
        return 0;
    }
    // One walk records the first carrier of every opcode; without memory
    // for the index the walk itself looks for this one.
    bool indexing = carrier_index.start(table, filed_count);
    while (record != nullptr) {
        if (indexing) indexing = carrier_index.add(record);
        if (*carrier == nullptr && carries(record, opc)) *carrier = record;
        const char *next_key = nullptr;
        qorm_sdb_info_t *next = nullptr;
        const uint32_t next_rc = qorm_sdb_sharedb_fwd_itr_get_next(table, key, &next_key, &next);
        if (next_rc == ADB_ERR_NO_ENTRY) break;  // past the last entry
        if (next_rc != 0) {
            // A fetch that fails otherwise ends this walk only: what it
            // met is the truth for the opcodes it found, and nothing is
            // remembered, so the next message walks again.
            return 0;
        }
        key = next_key;
        record = next;
    }
    if (indexing) carrier_index.finish();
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
