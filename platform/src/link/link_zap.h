// SPDX-License-Identifier: Apache-2.0
/*
 * link_zap.h - ZeroMQ's authentication handler for the supervisor link:
 * only a CURVE client with the other supervisor's public key gets in.
 */
#ifndef PLATFORM_SRC_LINK_LINK_ZAP_H
#define PLATFORM_SRC_LINK_LINK_ZAP_H

#include <atomic>
#include <cstdint>

namespace pf::link {

struct Zap {
    std::atomic<uint64_t> refused{0}, accepted{0};
    uint8_t peer[32]; /* the other supervisor's public key */
};

/* Serves inproc://zeromq.zap.01 of `ctx` until the context ends (a thread of its own). */
void zap_loop(void *ctx, Zap *zap);

}  // namespace pf::link

#endif
