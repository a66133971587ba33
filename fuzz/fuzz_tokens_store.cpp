// SPDX-License-Identifier: Apache-2.0
// Records read back from a tokens store: the fuzz bytes are the value
// stored under an SDB's key, read into its record (qorm_read_token_from_pss)
// and handed to the SDB library as the token to open from.
// The input is the stored value.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_world.h"
#include "platform/pss.h"
#include "qorm/qorm.h"

namespace {

qorm_sdb_info_t *g_alpha = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fz::init_process();
    fz::file_records();
    fz::make_live(fz::full("alpha"));
    // Nobody answers token queries: alpha stays closed without a context.
    if (fz::subscribe(QORM_SBCR_READ_TOKENS) != 0) abort();
    g_alpha = fz::record(fz::full("alpha"));
    if (g_alpha == nullptr || qorm_global_info[fz::kVdc].tokens_pss == 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint32_t store = qorm_global_info[fz::kVdc].tokens_pss;
    const pss2_datum_t key{g_alpha->pss_key, g_alpha->pss_key_size};
    const pss2_datum_t value{size != 0 ? data : nullptr, static_cast<uint32_t>(size)};
    if (pss2_store(store, &key, &value) != 0) return 0;

    // A record without context reads the stored one.
    if (g_alpha->context != nullptr) mtrack_free(g_alpha->context);
    g_alpha->context = nullptr;
    g_alpha->context_len = 0;
    if (qorm_read_token_from_pss(g_alpha) == 0) {
        if (g_alpha->context == nullptr || g_alpha->context_len != size ||
            (size != 0 && memcmp(g_alpha->context, data, size) != 0))
            abort();
    }
    qorm_sdb_sharedb_open(g_alpha->sdb_uri, g_alpha);
    // Closing deletes the stored token: the next input stores its own.
    qorm_sdb_sharedb_close(g_alpha->sdb_uri, g_alpha);
    fz::check_library_state();
    fz::drain(fz::g_sdbq);
    fz::drain(fz::g_other_q);
    return 0;
}
