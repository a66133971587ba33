// SPDX-License-Identifier: Apache-2.0
/*
 * link_relay.h - the transport side of the supervisor link: what a
 * queue standing for the other supervisor receives goes, framed as a
 * notice (link_wire.h), to inproc://relay of the link's context.
 */
#ifndef PLATFORM_SRC_LINK_LINK_RELAY_H
#define PLATFORM_SRC_LINK_LINK_RELAY_H

#include <atomic>
#include <cstdint>

namespace pf::link {

/* Receives on `q` (serving `vdc`) until `stop` is set or the queue closes; a thread of its own. */
void relay_loop(void *ctx, uint32_t q, uint16_t vdc, const std::atomic<int> *stop);

}  // namespace pf::link

#endif
