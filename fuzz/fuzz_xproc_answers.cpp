// SPDX-License-Identifier: Apache-2.0
// The cross-process receiver's response check (AskedRing), on deliveries
// and responses in any order: tokens and queues repeat, answers come twice,
// from the wrong queue, or after their delivery left the remembered window.
// On every response the ring's verdict is checked against a model kept
// apart: a response is taken only when its token is that of a delivery
// among the last kAskedPairs, it comes from the queue that delivery
// reached, and no earlier response took that delivery (a response counts
// for the latest delivery it may answer).
//
// Input: records to the end, each [op: u8] then
//   op % 4 == 0  delivery  [token] [queue]
//   op % 4 == 1  response  [token] [queue]
//   op % 4 == 2  burst     [count: u16] [token] [queue] [stride: u8]:
//                count % 2048 + 1 deliveries, tokens token, token + stride, ...
//   op % 4 == 3  answer a past delivery [back: u16]: the delivery `back`
//                before the latest, with its token, from its queue, or
//                (op bit 2) from the next queue
// where [token] and [queue] are a u8, or when the u8 is 0xFF a u32 after it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "mts/xproc/mts_xproc.h"
#include "fuzz_input.h"

namespace {

namespace xp = pf::mts::xproc;

[[noreturn]] void fault(const char *what, uint32_t token, uint32_t queue) {
    fprintf(stderr, "response check fault: %s (token %u, queue %u)\n", what, token, queue);
    abort();
}

using Reader = fz::Input;

// Deliveries an input makes at most: past the window several times over, cheap per input.
constexpr uint64_t kMaxDeliveries = 4 * xp::kAskedPairs;

// What must be taken, by delivery number rather than by a ring's slots:
// the latest unanswered delivery among the last kAskedPairs with the
// response's token, to the queue it comes from.
struct Model {
    struct Delivery {
        uint32_t token, queue;
        bool answered;
    };
    std::vector<Delivery> deliveries;

    void deliver(uint32_t token, uint32_t queue) { deliveries.push_back({token, queue, false}); }

    // Not traced: the model's own compares would only slow every input and steer the fuzzer by them.
    __attribute__((no_sanitize("coverage"))) bool take(uint32_t token, uint32_t queue) {
        if (token == 0) return false;  // no request goes out without a token
        const size_t n = deliveries.size();
        const size_t oldest = n > xp::kAskedPairs ? n - xp::kAskedPairs : 0;
        for (size_t i = n; i-- > oldest;) {
            Delivery &d = deliveries[i];
            if (d.token == token && d.queue == queue && !d.answered) {
                d.answered = true;
                return true;
            }
        }
        return false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader r{data, data + size};
    xp::AskedRing ring;
    Model model;
    model.deliveries.reserve(kMaxDeliveries);
    auto deliver = [&](uint32_t token, uint32_t queue) {
        ring.remember(token, queue);
        model.deliver(token, queue);
    };
    auto respond = [&](uint32_t token, uint32_t queue) {
        xp::FrameHead f{};
        f.tag = xp::kFrameMagic | static_cast<uint32_t>(pf::mts::Kind::response);
        f.token = token;
        f.src = queue;
        const bool taken = ring.answers(f);
        const bool due = model.take(token, queue);
        if (taken && !due) fault("a response no remembered delivery awaits was taken", token, queue);
        if (!taken && due) fault("the answer of a remembered delivery was passed over", token, queue);
    };
    for (uint8_t op = 0; r.get(&op);) {
        uint32_t token = 0, queue = 0;
        switch (op % 4) {
        case 0:
            if (!r.word(&token) || !r.word(&queue)) return 0;
            if (model.deliveries.size() < kMaxDeliveries) deliver(token, queue);
            break;
        case 1:
            if (!r.word(&token) || !r.word(&queue)) return 0;
            respond(token, queue);
            break;
        case 2: {
            uint16_t count = 0;
            uint8_t stride = 0;
            if (!r.get(&count) || !r.word(&token) || !r.word(&queue) || !r.get(&stride)) return 0;
            for (uint32_t i = 0; i <= count % 2048u && model.deliveries.size() < kMaxDeliveries; ++i)
                deliver(token + i * stride, queue);
            break;
        }
        default: {
            uint16_t back = 0;
            if (!r.get(&back)) return 0;
            const size_t n = model.deliveries.size();
            if (back >= n) break;
            const Model::Delivery d = model.deliveries[n - 1 - back];
            respond(d.token, (op & 4) != 0 ? d.queue + 1 : d.queue);
            break;
        }
        }
    }
    return 0;
}
