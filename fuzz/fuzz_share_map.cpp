// SPDX-License-Identifier: Apache-2.0
// The VDC share map: the VDC manager's record holds the fuzz bytes, and a
// subscriber initialisation reads it (once per input here, although the
// library reads it once per process).
//
// Input: the share-map record (big-endian: 516 bytes, u32, u16 FCoE VDC,
// u32 count, count u16 VDC ids); empty input: no record at all.
//
// This file compiles the library's share-map source itself so that it can
// clear the once-per-process flag before each input.
#include "qorm_client/share_map.cpp"

#include <cstdlib>

#include "fuzz_world.h"
#include "platform/sdb_peers.h"

namespace {

sdb_vdcmgr_t *g_mgr = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fz::init_process();
    fz::file_records();
    // Every SDB is live: a map may name a VDC many times, and each mention
    // opens again every SDB not open yet, so a missing one would cost a
    // directory walk per mention. Missing SDBs of shared VDCs are the
    // message targets' part (their VDC 1 has none).
    for (const fz::Sdb &s : fz::kSdbs)
        for (uint16_t v : {1, 2, 3}) fz::make_live(fz::full(s.uri, v));
    g_mgr = sdb_vdcmgr_new(900, fz::kVdc);
    if (g_mgr == nullptr) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        sdb_vdcmgr_clear(g_mgr);
    else
        sdb_vdcmgr_set_raw(g_mgr, data, static_cast<uint32_t>(size));
    process_shared_sdb_init_done = 0;
    // Failures of the map never stop initialisation.
    if (fz::subscribe(QORM_SBCR_READ_LATEST) != 0) abort();
    fz::check_library_state();
    fz::reset_other_vdcs();
    fz::drain(fz::g_sdbq);
    fz::drain(fz::g_other_q);
    return 0;
}
