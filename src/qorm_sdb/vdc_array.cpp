// SPDX-License-Identifier: Apache-2.0
// The per-VDC array: allocated once, reached through one bounded accessor.
#include "qorm_sdb/vdc_array.h"

#include <cstring>

#include "qorm/qorm_lib.h"
#include "qorm_sdb/module.h"
#include "qorm_sdb/typed_alloc.h"

namespace {
// Entries of qorm_global_info, remembered when it is allocated.
uint32_t vdc_array_count = 0;
}  // namespace

extern "C" uint32_t qorm_internal_vdc_count(void) { return qorm_global_info != nullptr ? vdc_array_count : 0; }

extern "C" qorm_vdc_info_t *qorm_internal_vdc_info(uint32_t vdc_id) {
    if (qorm_global_info == nullptr || vdc_id >= vdc_array_count) return nullptr;
    return &qorm_global_info[vdc_id];
}

extern "C" void qorm_internal_vdc_array_alloc(uint16_t max_vdc) {
    if (qorm_global_info != nullptr) return;
    // In 32 bits: a maximum of 0xFFFF must not wrap to an empty array.
    const uint32_t count = static_cast<uint32_t>(max_vdc) + 1u;
    const uint32_t bytes = count * static_cast<uint32_t>(sizeof(qorm_vdc_info_t));
    auto *array = static_cast<qorm_vdc_info_t *>(
        qorm_internal_typed_malloc(QORM_MODULE, __LINE__, "qorm_sdb_lib_init", QORM_SDB_MEM_qorm_global_info, bytes));
    if (array == nullptr) return;  // every VDC then reads as uninitialised
    memset(array, 0, bytes);
    qorm_global_info = array;
    vdc_array_count = count;
}

extern "C" void qorm_internal_vdc_array_free(const char *module, int line, const char *function) {
    if (qorm_global_info == nullptr) return;
    vdc_array_count = 0;
    qorm_internal_typed_free(module, line, function, reinterpret_cast<void **>(&qorm_global_info));
}
