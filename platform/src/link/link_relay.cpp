// SPDX-License-Identifier: Apache-2.0
// The transport side of the supervisor link (link_relay.h).
#include "link/link_relay.h"

#include <errno.h>
#include <zmq.h>

#include "link/link_wire.h"
#include "platform/fu.h"
#include "platform/mts.h"

namespace pf::link {

// Turns messages received on a queue into ZeroMQ frames: a 7-byte head of kind, vdc and opcode,
// then the payload. EBADF or the stop flag ends the loop; after other receive errors it checks the
// flag and tries again.
void relay_loop(void *ctx, uint32_t q, uint16_t vdc, const std::atomic<int> *stop) {
    void *out = zmq_socket(ctx, ZMQ_PUSH);
    // With zero linger, frames still unsent at zmq_close are discarded and cannot hold up the
    // context's end.
    int linger = 0;
    zmq_setsockopt(out, ZMQ_LINGER, &linger, sizeof linger);
    zmq_connect(out, "inproc://relay");
    mts_msg_t msg{};
    msg.magic = MTS_MSG_MAGIC;
    while (stop->load(std::memory_order_relaxed) == 0) {
        const uint32_t rc = fu_mts_recv(q, &msg, nullptr);
        if (rc == EBADF) break;
        if (rc != 0) continue;
        const void *p = mts_payload_get(&msg);
        const uint32_t n = p != nullptr ? mts_payload_size(&msg) : 0;
        Out o;
        o.u8(kNotify).u16(vdc).u32(mts_opc_get(&msg)).raw(p, n);
        zmq_send(out, o.b.data(), o.b.size(), 0);
        fu_mts_drop(q, &msg);
    }
    zmq_close(out);
}

}  // namespace pf::link
