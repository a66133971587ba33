// SPDX-License-Identifier: Apache-2.0
// The test's tlvu_table_convert_tlv_to_struct, before the stand-in's (tlvu_leftover.h).
#include "msg/tlvu_leftover.h"

#include <dlfcn.h>

#include "platform/tlvu.h"

namespace {

qt::Leftover g_leftover = nullptr;

using Convert = uint32_t (*)(void **, const void *, uint32_t, const tlvu_table_hdr_t *, uint32_t);

}  // namespace

void qt::leave_record_on_failed_decode(Leftover leftover) { g_leftover = leftover; }

extern "C" uint32_t tlvu_table_convert_tlv_to_struct(void **record, const void *tlv, uint32_t tlv_len,
                                                     const tlvu_table_hdr_t *table, uint32_t option) {
    static const auto next = reinterpret_cast<Convert>(dlsym(RTLD_NEXT, "tlvu_table_convert_tlv_to_struct"));
    const uint32_t rc = next(record, tlv, tlv_len, table, option);
    if (rc != 0 && g_leftover != nullptr && option == TLVU_OPT_ALLOC && record != nullptr && *record == nullptr)
        *record = g_leftover();
    return rc;
}
