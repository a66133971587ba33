// SPDX-License-Identifier: Apache-2.0
// SDB records: construction from a description, filing, destruction.
#include "qorm/qorm_sdb_info.h"

#include <cstdlib>
#include <cstring>

#include "platform/syserr.h"
#include "platform/sysmgr.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_sdb_name.h"
#include "qorm/qorm_sharedb.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/module.h"
#include "qorm_sdb/typed_alloc.h"

// Builds SDB records from descriptions, files them in the shared-database registry and frees them.
// The constructor fills a new record step by step and files it last, so a failure on the way can
// hand the partly built record to qorm_sdb_info_destroy. That works because fields not yet reached
// are still null. `out` is written only on success.
extern "C" qorm_sdb_info_t *qorm_sdb_info_new(void) {
    auto *record = static_cast<qorm_sdb_info_t *>(QORM_MALLOC(QORM_SDB_MEM_qorm_sdb_info_t, sizeof(qorm_sdb_info_t)));
    if (record == nullptr) QORM_EVT_ERR("error[%s]", syserr2str(QORM_ERR_NO_MEMORY));
    return record;
}

extern "C" uint32_t qorm_sdb_info_constructor(const qorm_sdb_desc_t *desc, qorm_sdb_info_t **out) {
    if (desc == nullptr || out == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    qorm_sdb_info_t *record = qorm_sdb_info_new();
    if (record == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_NO_MEMORY;
    }

    // A description with VDC 0 means the VDC the process is running in.
    const uint16_t vdc = desc->vdc_id != 0 ? desc->vdc_id : sysmgr_vdc_get();
    char full_name[QORM_SDB_NAME_SIZE];
    const uint32_t named = qorm_sdb_get_name_w_buf(vdc, desc->uri, full_name);
    if (named != 0) {
        QORM_ASSERT(0);
        qorm_sdb_info_destroy(record);
        return named;
    }

    record->vdc_id = vdc;
    record->uri = strdup(desc->uri);
    record->sdb_uri = strdup(full_name);
    // One check serves both copies, since destroy accepts a record with only one of them.
    if (record->uri == nullptr || record->sdb_uri == nullptr) {
        QORM_ASSERT(0);
        qorm_sdb_info_destroy(record);
        return QORM_ERR_NO_MEMORY;
    }
    record->cr_del_opc = desc->cr_del_opc;
    record->query_opc = desc->query_opc;
    record->context_len = 0;
    record->context = nullptr;
    // A new record starts as not opened, whatever the description says.
    record->db_flags = desc->flags & ~QORM_SDB_FLAG_OPENED;

    if ((desc->flags & QORM_SDB_FLAG_GSDB) != 0) {
        record->num_up_opc = 0;
        record->up_opc = nullptr;
    } else {
        // A copy of the update opcodes, allocated here so that its log line names the constructor.
        const uint64_t bytes = uint64_t{desc->num_up_opc} * sizeof(uint32_t);
        // The byte count is formed in 64 bits: 0x40000001 opcodes need 0x100000004 bytes, which 32
        // bits would cut to 4. An SDB that is not global must bring at least one update opcode.
        auto *opcodes = desc->num_up_opc != 0 && desc->up_opc != nullptr && bytes <= UINT32_MAX
                            ? static_cast<uint32_t *>(
                                  QORM_MALLOC(QORM_SDB_MEM_mts_opc_array_t, static_cast<uint32_t>(bytes)))
                            : nullptr;
        if (opcodes == nullptr) {
            qorm_sdb_info_destroy(record);
            return QORM_ERR_INVALID_ARG;
        }
        memcpy(opcodes, desc->up_opc, bytes);
        record->up_opc = opcodes;
        record->num_up_opc = desc->num_up_opc;
    }

    // Two bytes more than the name, for the leading 'e' and the terminator: a name of 10
    // characters gives a key size of 12.
    const auto key_size = static_cast<uint32_t>(strlen(record->sdb_uri) + 2);
    auto *key = static_cast<char *>(QORM_MALLOC(QORM_SDB_MEM_sdb_pss_key_t, key_size));
    if (key == nullptr) {
        QORM_ASSERT(0);
        qorm_sdb_info_destroy(record);
        return QORM_ERR_NO_MEMORY;
    }
    key[0] = 'e';
    memcpy(key + 1, record->sdb_uri, key_size - 2);  // the zero fill terminates it
    record->pss_key = key;
    record->pss_key_size = key_size;

    const uint32_t filed = qorm_sdb_sharedb_insert(qorm_sdb_sharedb, record->sdb_uri, record);
    if (filed != 0) {
        QORM_ASSERT(0);
        qorm_sdb_info_destroy(record);
        return filed;
    }

    QORM_DBG("contextsz %d context %p\n", record->context_len, static_cast<void *>(record->context));
    *out = record;
    return 0;
}

// Does not take the record out of the registry, so a filed record has to be removed there first.
// The URIs came from strdup and go to free; the rest goes back through the typed allocator.
extern "C" uint32_t qorm_sdb_info_destroy(qorm_sdb_info_t *record) {
    if (record == nullptr) {
        QORM_ASSERT(0);
        return QORM_ERR_INVALID_ARG;
    }
    if (record->pss_key != nullptr) QORM_FREE(&record->pss_key);
    free(record->sdb_uri);
    record->sdb_uri = nullptr;
    free(record->uri);
    record->uri = nullptr;
    if (record->up_opc != nullptr) QORM_FREE(&record->up_opc);
    // The saved context belongs to the record too.
    if (record->context != nullptr) QORM_FREE(&record->context);
    record->context_len = 0;
    // Last, since the members are reached through it. The caller's own pointer is not cleared.
    QORM_FREE(&record);
    return 0;
}
