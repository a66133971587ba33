// SPDX-License-Identifier: Apache-2.0
// The stand-in transport's queues for services and tests (mts_service.h).
#include <cerrno>

#include "core/callsite.h"
#include "mts/mts_backend.h"
#include "core/service_type.h"
#include "platform/mts_service.h"

namespace {

constexpr uint32_t kNodeBase = 0x0A000000u;  // top byte non-zero: the VDC lives in bits 16 to 23

uint32_t node_for(uint16_t vdc, uint8_t index) {
    if (vdc < 1 || vdc > 256) return 0;
    return kNodeBase | (static_cast<uint32_t>(vdc - 1) << 16) | index;
}

}  // namespace

extern "C" {

uint32_t mts_node_for_vdc(uint16_t vdc, uint8_t index) {
    PF_CALL_SITE site("mts_node_for_vdc");
    site.record("vdc=%u, index=%u", vdc, index);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    return node_for(vdc, index);
}

uint32_t mts_queue_open(uint32_t sap, uint16_t vdc, uint32_t node) {
    PF_CALL_SITE site("mts_queue_open");
    site.record("sap=%u, vdc=%u, node=0x%x", sap, vdc, node);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    if (vdc < 1 || vdc > 256) {
        errno = EINVAL;  // the VDC byte of its messages could not say it
        return 0;
    }
    pf::mts::Backend *b = pf::mts::backend();
    if (b == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    pf::mts::QueueConfig config;
    config.sap = sap;
    config.vdc = vdc;
    // A global service serves every VDC from the default VDC; its queues of
    // other VDCs only show those VDCs are there.
    config.every_vdc = pf::service_type() == pf::kSrvTypeGlobal && vdc == 1 && sap != pf::mts::kSdbLibrarySap;
    config.node = node != 0 ? node : node_for(vdc, 0);
    if (!pf::mts::node_of_vdc(config.node, vdc)) {
        errno = EINVAL;  // its messages would claim another VDC's address
        return 0;
    }
    const int32_t depth = pf::mts::setting("mts_queue_depth");
    config.depth = depth <= 0 ? pf::mts::kDefaultDepth
                            : static_cast<uint32_t>(depth) > pf::mts::kMaxDepth ? pf::mts::kMaxDepth
                                                                                : static_cast<uint32_t>(depth);
    errno = 0;
    const uint32_t queue = b->open(config);
    if (queue == 0 && errno == 0) errno = ENOMEM;  // a backend that says nothing ran out of memory
    return queue;
}

void mts_queue_close(uint32_t queue) {
    PF_CALL_SITE site("mts_queue_close");
    site.record("q=%u", queue);
    if (site.enter()) return;
    if (pf::mts::Backend *b = pf::mts::backend()) b->close(queue);
}

uint32_t mts_vdc_share(uint16_t owner_vdc, uint16_t vdc, uint32_t on) {
    PF_CALL_SITE site("mts_vdc_share");
    site.record("owner_vdc=%u, vdc=%u, on=%u", owner_vdc, vdc, on);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    pf::mts::Backend *b = pf::mts::backend();
    if (b == nullptr) return ENOMEM;
    return static_cast<uint32_t>(b->share(owner_vdc, vdc, on != 0));
}

uint32_t mts_queue_pending(uint32_t queue) {
    PF_CALL_SITE site("mts_queue_pending");
    site.record("q=%u", queue);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    pf::mts::Backend *b = pf::mts::backend();
    return b != nullptr ? b->pending(queue) : 0;
}

}  // extern "C"
