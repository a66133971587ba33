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

/*
 * Binds inproc://zeromq.zap.01 of `ctx`; null when it cannot. Bound before
 * any socket of the link exists: without a handler ZeroMQ lets every
 * CURVE client in, whatever its key.
 */
void *zap_bind(void *ctx);

/* Serves the socket zap_bind gave until the context ends (a thread of its own, which then owns it). */
void zap_loop(void *socket, Zap *zap);

}  // namespace pf::link

#endif
