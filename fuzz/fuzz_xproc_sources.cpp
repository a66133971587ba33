// SPDX-License-Identifier: Apache-2.0
// The cross-process receiver's source and VDC checks, on frames a hostile
// peer stamps as it likes: a frame is taken only from a source queue of
// the slot's own process with the address and own VDC the directory has
// for it, and a notification only when both the receiving queue and its
// sender serve the VDC it names. Whatever the words, no VDC id reads
// outside the shares' table.
//
// Input: [queue VDC: u16] [queue serves every VDC: u8] [shares: u8 n, then
// n pairs of u16 owner VDC, u16 VDC] [8 source records of u8 owned by the
// slot's process, u32 node, u32 SAP, u16 own VDC, u8 every VDC] then
// frame headers of 40 bytes (little-endian) to the end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mts/xproc/mts_xproc.h"
#include "fuzz_input.h"

namespace {

namespace xp = pf::mts::xproc;

[[noreturn]] void fault(const char *what) {
    fprintf(stderr, "source check fault: %s\n", what);
    abort();
}

using Reader = fz::Input;

struct Source {
    uint8_t ours;
    uint32_t node, sap;
    uint16_t vdc;
    uint8_t every;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader r{data, data + size};
    pf::mts::QueueConfig q;
    uint8_t every = 0, n = 0;
    if (!r.get(&q.vdc) || !r.get(&every) || !r.get(&n)) return 0;
    q.every_vdc = (every & 1) != 0;
    static pf::mts::Grants grants;
    grants = pf::mts::Grants{};
    uint16_t pairs[256][2];
    for (uint8_t i = 0; i < n; ++i) {
        if (!r.get(&pairs[i][0]) || !r.get(&pairs[i][1])) return 0;
        grants.set(pairs[i][0], pairs[i][1], true);
    }
    Source sources[8];
    for (Source &s : sources)
        if (!r.get(&s.ours) || !r.get(&s.node) || !r.get(&s.sap) || !r.get(&s.vdc) || !r.get(&s.every)) return 0;
    constexpr uint32_t kClient = 7;  // the slot's process
    for (xp::FrameHead f; r.get(&f);) {
        const uint32_t i = f.src - 1;
        if (i < 8) {
            const Source &s = sources[i];
            const bool ok = xp::source_matches(f, kClient, (s.ours & 1) != 0 ? kClient : kClient + 1, s.node, s.sap, s.vdc);
            if (ok && ((s.ours & 1) == 0 || s.node != f.node || s.sap != f.sap || s.vdc != f.src_vdc))
                fault("a source that is not the slot's, or stamped with another address, passed");
            if (!ok) continue;
        }
        const bool every_src = i < 8 && (sources[i].every & 1) != 0;
        if (!xp::frame_served(q, f, every_src, grants)) continue;
        if ((f.tag & xp::kTagKindMask) != static_cast<uint32_t>(pf::mts::Kind::notify)) continue;
        // Taken: the queue serves the VDC, and so does its sender.
        bool shared = false, sender_shared = false;
        for (uint8_t k = 0; k < n; ++k) {
            shared |= pairs[k][0] == q.vdc && pairs[k][1] == f.vdc && f.vdc <= 256 && q.vdc <= 256;
            sender_shared |= pairs[k][0] == f.src_vdc && pairs[k][1] == f.vdc && f.vdc <= 256 && f.src_vdc <= 256;
        }
        if (!(q.vdc == f.vdc || q.every_vdc || shared)) fault("a notification for a VDC the queue does not serve");
        if (!(f.src_vdc == f.vdc || every_src || sender_shared)) fault("a notification its sender could not send");
    }
    return 0;
}
