// SPDX-License-Identifier: Apache-2.0
// Typed allocation shared by the three modules; the module path each one
// passes names it in the log lines.
#include "qorm_sdb/typed_alloc.h"

#include <cstring>

#include "qorm/qorm_mtrack.h"
#include "qorm_sdb/log.h"

namespace {

// `ask`: false when the caller knows debug lines are off.
void *typed_malloc(const char *module, int line, const char *function, uint32_t type, uint32_t size, bool ask) {
    void *block = mtrack_alloc(QORM_HIST_UUID, type, size);
    if (block == nullptr) {
        QORM_DBG_RAW(QORM_DBG_ERROR, "Malloc Failure in %s@%s[%d] for size %d\n", QORM_STR(function),
                     QORM_STR(module), line, size);
        return nullptr;
    }
    memset(block, 0, size);
    if (ask)
        QORM_DBG_RAW(QORM_DBG_DEBUG, "Malloc in %s@%s[%d]-ty[%d]%p[%d]\n", QORM_STR(function), QORM_STR(module), line,
                     type, block, size);
    return block;
}

void typed_free(const char *module, int line, const char *function, void **block, bool ask) {
    if (block == nullptr) return;
    if (ask)
        QORM_DBG_RAW(QORM_DBG_DEBUG, "Free ptr in %s@%s[%d] for addr %p\n", QORM_STR(function), QORM_STR(module),
                     line, *block);
    mtrack_free(*block);
    *block = nullptr;
}

}  // namespace

extern "C" void *qorm_internal_typed_malloc(const char *module, int line, const char *function, uint32_t type,
                                            uint32_t size) {
    return typed_malloc(module, line, function, type, size, true);
}

extern "C" void qorm_internal_typed_free(const char *module, int line, const char *function, void **block) {
    typed_free(module, line, function, block, true);
}

extern "C" void *qorm_internal_typed_malloc_if(const char *module, int line, const char *function, uint32_t type,
                                               uint32_t size, int wanted) {
    return typed_malloc(module, line, function, type, size, wanted != 0);
}

extern "C" void qorm_internal_typed_free_if(const char *module, int line, const char *function, void **block,
                                            int wanted) {
    typed_free(module, line, function, block, wanted != 0);
}
