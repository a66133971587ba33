// SPDX-License-Identifier: Apache-2.0
// qorm_sdb_msg_payload_get: where the service's data begins, for any payload.
// The input is the payload.
#include <cstdint>
#include <cstdlib>

#include "fuzz_world.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mts_msg_t msg = fz::make_msg(5001, data, size, fz::kVdc - 1, fz::kVdc);
    const uint8_t *at = qorm_sdb_msg_payload_get(&msg);
    if (at != nullptr) {
        const uint32_t payload_size = mts_payload_size(&msg);
        fz::check_inside(at, mts_payload_get(&msg), payload_size);
        if (qorm_sdb_context_length_returned > payload_size) abort();
    }
    pf_msg_free(&msg);
    return 0;
}
