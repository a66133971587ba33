// SPDX-License-Identifier: Apache-2.0
// The cross-process receiver's frame check: a sending peer's ring and
// counters as a hostile peer writes them, taken off as the queue's owner
// takes them. Whatever the bytes, every frame handed on lies inside the
// ring and inside what the sender says it wrote, has the sequence number
// that comes next, and stays within the room it was given.
//
// Input: [head: u64] [frames - consumed: i32] [tail - head: i32]
// [consumed: u32] [room: u16] [VDC: u8] [sources: u8] [ring bytes ...]
// (little-endian); the ring bytes are written from the head on, around
// the ring's end. Bit i of `sources` makes source handle i + 1 known
// (node 0x0A000000 + i, SAP 40 + i, own VDC 1); notifications for
// another VDC than the queue's are passed over.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mts/xproc/mts_xproc.h"

namespace {

namespace xp = pf::mts::xproc;

[[noreturn]] void fault(const char *what) {
    fprintf(stderr, "frame check fault: %s\n", what);
    abort();
}

template <class T>
T take(const uint8_t *&p) {
    T v;
    memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

// The ring, allocated to its exact size so a read past it is caught;
// what an input wrote is cleared after it.
unsigned char *ring() {
    static unsigned char *r = static_cast<unsigned char *>(calloc(1, xp::kRingBytes));
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t kHead = 8 + 4 + 4 + 4 + 2 + 1 + 1;
    if (size < kHead) return 0;
    const uint8_t *p = data;
    uint64_t head = take<uint64_t>(p);
    const int32_t frames_delta = take<int32_t>(p);
    const int32_t tail_delta = take<int32_t>(p);
    uint64_t consumed = take<uint32_t>(p);
    const uint16_t room = take<uint16_t>(p);
    const uint8_t vdc = take<uint8_t>(p);
    const uint8_t sources = take<uint8_t>(p);
    const size_t body = size - kHead;
    if (body > xp::kRingBytes) return 0;

    unsigned char *r = ring();
    const uint64_t at = head & (xp::kRingBytes - 1);
    const size_t first = static_cast<size_t>(std::min<uint64_t>(body, xp::kRingBytes - at));
    memcpy(r + at, p, first);
    memcpy(r, p + first, body - first);

    const uint64_t frames = consumed + static_cast<uint64_t>(static_cast<int64_t>(frames_delta));
    const uint64_t tail = head + static_cast<uint64_t>(static_cast<int64_t>(tail_delta));
    const uint64_t head0 = head, consumed0 = consumed;
    uint64_t taken = 0, next_seq = consumed;
    const uint16_t queue_vdc = vdc == 0 ? 1 : vdc;
    xp::take_ring(r, frames, tail, &head, &consumed, room, [&](const xp::FrameHead &f, const unsigned char *payload) {
        if (payload < r + sizeof f || payload + f.size > r + xp::kRingBytes) fault("payload outside the ring");
        if (f.seq != static_cast<uint32_t>(next_seq)) fault("sequence out of order");
        if (f.size > pf::mts::kMaxPayload) fault("payload over the largest");
        const bool response = (f.tag & xp::kTagKindMask) == 2;
        if (!response && (f.tag & xp::kTagReject) != 0) fault("a rejecting notification");
        if (response && f.vdc != f.src_vdc) fault("a response for another VDC than its sender's");
        ++next_seq;
        ++taken;
        const uint32_t i = f.src - 1;
        if (i >= 8 || (sources >> i & 1) == 0 || f.node != 0x0A000000u + i || f.sap != 40 + i || f.src_vdc != 1)
            return false;
        // Taken (copied as the owner copies it) when for the queue's VDC, else passed over.
        if (f.vdc == queue_vdc) {
            volatile unsigned char sum = 0;
            for (uint32_t k = 0; k < f.size; ++k) sum = sum + payload[k];
        }
        return true;
    });
    if (taken > room) fault("more frames than the room");
    if (consumed < consumed0 || consumed - consumed0 > taken) fault("consumed moved past what was taken");
    if (head < head0 || (head != head0 && head > tail)) fault("head past the sender's tail");

    memset(r + at, 0, first);
    memset(r, 0, body - first);
    return 0;
}
