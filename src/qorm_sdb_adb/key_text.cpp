// SPDX-License-Identifier: Apache-2.0
#include "qorm_sdb_adb/key_text.h"

#include "qorm/qorm_lib.h"
#include "qorm/qorm_types.h"
#include "qorm_sdb/typed_alloc.h"
#include "qorm_sdb_adb/module.h"

namespace qorm::registry {

namespace {
constexpr int32_t kKeyTextSize = 513;
constexpr int32_t kKeyTextChars = kKeyTextSize - 1;
}  // namespace

char *build_key_text(const adb_key_part_t *parts, const char *delim, PartWriter write_part, const char *function,
                     int line) {
    auto *text = static_cast<char *>(qorm_internal_typed_malloc(QORM_MODULE, line, function,
                                                                QORM_SDB_MEM_sharedb_key_str_t, kKeyTextSize));
    if (text == nullptr || parts == nullptr) return text;
    int32_t used = 0;
    for (const adb_key_part_t *node = parts; node != nullptr && used < kKeyTextChars; node = node->next) {
        if (node != parts) used += fu_scnprintf(text + used, kKeyTextSize - used, "%s", delim);
        // The delimiter may take the last free character: from 511 it brings used to 512, and the
        // part is then left out.
        if (used < kKeyTextChars) used += write_part(text + used, kKeyTextSize - used, node->part);
    }
    return text;
}

}  // namespace qorm::registry
