// SPDX-License-Identifier: Apache-2.0
// The supervisor link's authentication handler (link_zap.h).
#include "link/link_zap.h"

#include <zmq.h>

#include <cstring>
#include <string>
#include <vector>

namespace pf::link {

// Answers ZeroMQ's question whether a connecting client may enter. zap_bind claims the handler's
// fixed inproc name, and zap_loop then takes one request at a time from that socket, compares the
// client's key with zap->peer, counts the outcome and replies. The peer key must be in place
// before the loop starts.
void *zap_bind(void *ctx) {
    void *s = zmq_socket(ctx, ZMQ_REP);
    if (s == nullptr) return nullptr;
    int linger = 0;
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_bind(s, "inproc://zeromq.zap.01") != 0) {
        zmq_close(s);
        return nullptr;
    }
    return s;
}

void zap_loop(void *s, Zap *zap) {
    for (;;) {
        std::vector<std::string> parts;
        for (int more = 1; more;) {
            zmq_msg_t m;
            zmq_msg_init(&m);
            // Ending the context makes this fail; the socket must then be closed, or zmq_ctx_term
            // would keep waiting for it.
            if (zmq_msg_recv(&m, s, 0) < 0) {
                zmq_msg_close(&m);
                zmq_close(s);
                return;  // the context ends
            }
            parts.emplace_back(static_cast<const char *>(zmq_msg_data(&m)), zmq_msg_size(&m));
            more = zmq_msg_more(&m);
            zmq_msg_close(&m);
        }
        // version, request id, domain, address, identity, mechanism, credentials...
        const bool ok = parts.size() >= 7 && parts[0] == "1.0" && parts[5] == "CURVE" && parts[6].size() == 32 &&
                        memcmp(parts[6].data(), zap->peer, 32) == 0;
        (ok ? zap->accepted : zap->refused)++;
        // The reply repeats the request id so that ZeroMQ can match it. All six frames must go out
        // before a REP socket may receive again.
        const std::string id = parts.size() > 1 ? parts[1] : "";
        const char *code = ok ? "200" : "400";
        zmq_send(s, "1.0", 3, ZMQ_SNDMORE);
        zmq_send(s, id.data(), id.size(), ZMQ_SNDMORE);
        zmq_send(s, code, 3, ZMQ_SNDMORE);
        zmq_send(s, ok ? "OK" : "unknown key", ok ? 2 : 11, ZMQ_SNDMORE);
        zmq_send(s, "", 0, ZMQ_SNDMORE);
        zmq_send(s, "", 0, 0);
    }
}

}  // namespace pf::link
