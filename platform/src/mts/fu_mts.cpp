// SPDX-License-Identifier: Apache-2.0
// Service framework's transport calls: send, answer, receive, drop.
#include <cerrno>
#include <cstring>

#include "core/callsite.h"
#include "mts/mts_backend.h"
#include "platform/fu.h"

namespace {

using pf::mts::Backend;

// A failure is stored on the queue (mts_errno_get) and in errno, which
// the library logs after a failed receive.
uint32_t fail(uint32_t queue, int err) {
    // Without a backend only errno carries the failure. It is set last, so nothing set_error does
    // can disturb it, and the code is also returned so that callers can write "return fail(...)".
    if (Backend *b = pf::mts::backend()) b->set_error(queue, err);
    errno = err;
    return static_cast<uint32_t>(err);
}

int32_t refuse(uint32_t queue, int err) {
    // For the send that returns a receiver count: -1 marks failure, and the reason is left in
    // errno and on the queue.
    fail(queue, err);
    return -1;
}

// A scripted failure looks like a transport failure with that errno.
uint32_t scripted(uint32_t queue, uint64_t answer) {
    // An answer of 0 is a scripted success and leaves the queue's stored error and errno as they
    // were.
    const auto code = static_cast<uint32_t>(answer);
    return code != 0 ? fail(queue, static_cast<int>(code)) : 0;
}

// A handle that names nothing and can be used again.
void empty(mts_msg_t *msg) {
    // The zeroed buf_id tells fu_mts_drop there is nothing to release, while the magic lets
    // prepared() accept the handle again.
    memset(msg, 0, sizeof *msg);
    msg->magic = MTS_MSG_MAGIC;
}

bool prepared(const mts_msg_t *msg) { return msg != nullptr && msg->magic == MTS_MSG_MAGIC; }

bool decode(const fu_mts_recv_sel_t *selector, pf::mts::Selector *sel) {
    // No selector, or a first word of 0, leaves *sel at its defaults and ignores the other words.
    if (selector == nullptr || selector->w[0] == 0) return true;
    // The kind is range-checked here because the cast to Kind below would accept any number.
    if (selector->w[0] != FU_MTS_SEL_SELECTIVE || selector->w[2] > FU_MTS_SEL_RESPONSE) return false;
    sel->opcode = selector->w[1];
    sel->kind = static_cast<pf::mts::Kind>(selector->w[2]);
    sel->token = selector->w[3];
    return true;
}

}  // namespace

int32_t pf::mts::send_notify(const Notice &n, mts_msg_t *msg) noexcept {
    PF_CALL_SITE site("fu_mts_send_notify");
    site.record("q=%u, opc=%u, len=%u", n.queue, n.opcode, n.length);
    if (auto a = site.enter()) {
        if (msg != nullptr) empty(msg);
        // A scripted answer is returned as the receiver count itself; unlike scripted(), this
        // stores no error.
        return static_cast<int32_t>(*a);
    }
    // The handle is optional, but one that is given must carry the magic. A null payload is
    // accepted only with length 0.
    if ((msg != nullptr && msg->magic != MTS_MSG_MAGIC) || (n.payload == nullptr && n.length != 0))
        return refuse(n.queue, EINVAL);
    if (n.length > pf::mts::kMaxPayload) return refuse(n.queue, EMSGSIZE);
    Backend *b = pf::mts::backend();
    if (b == nullptr) return refuse(n.queue, ENOMEM);
    // Stays -1, the failure value, unless the backend fills in a count.
    int32_t receivers = -1;
    const int err = b->notify(n, msg, &receivers);
    if (err != 0) fail(n.queue, err);  // with receivers >= 0: some were counted out
    pf::mts::note_notify(n, err, receivers);
    return receivers;
}

extern "C" {

int32_t fu_mts_send_notify(uint32_t queue, uint32_t opcode, const void *payload, uint32_t length, mts_msg_t *msg) {
    // The handle counts VDCs from 0 and the notice from 1: handle VDC 0 becomes 1, and 0 is left
    // to mean that no handle named one.
    pf::mts::Notice n;
    n.queue = queue;
    // A queue serving several VDCs sends for the one its handle names.
    n.vdc = msg != nullptr && msg->magic == MTS_MSG_MAGIC ? static_cast<uint16_t>(msg->vdc + 1u) : 0;
    n.opcode = opcode;
    n.payload = payload;
    n.length = length;
    return pf::mts::send_notify(n, msg);
}

uint32_t fu_mts_send_response(uint32_t queue, const void *payload, uint32_t length, const mts_msg_t *request,
                              uint32_t flags) {
    PF_CALL_SITE site("fu_mts_send_response");
    // Recorded before the arguments are checked, so a null request has to be handled here and
    // shows token 0.
    site.record("q=%u, len=%u, tok=%u, flags=%u", queue, length, request != nullptr ? request->rr_token : 0, flags);
    if (auto a = site.enter()) return scripted(queue, *a);
    // Any flag bit other than FU_MTS_RESP_REJECT is refused, not ignored.
    if (!prepared(request) || (payload == nullptr && length != 0) || (flags & ~FU_MTS_RESP_REJECT) != 0)
        return fail(queue, EINVAL);
    if (length > pf::mts::kMaxPayload) return fail(queue, EMSGSIZE);
    Backend *b = pf::mts::backend();
    if (b == nullptr) return fail(queue, ENOMEM);
    const int err = b->respond(queue, request, payload, length, (flags & FU_MTS_RESP_REJECT) != 0);
    if (err != 0) pf::mts::note_respond(queue, request->opcode, err);
    return err != 0 ? fail(queue, err) : 0;
}

uint32_t fu_mts_recv(uint32_t queue, mts_msg_t *msg, const fu_mts_recv_sel_t *selector) {
    PF_CALL_SITE site("fu_mts_recv");
    if (selector == nullptr)
        site.record("q=%u, sel=null", queue);
    else
        site.record("q=%u, sel=%u,%u,%u,%u", queue, selector->w[0], selector->w[1], selector->w[2], selector->w[3]);
    if (auto a = site.enter()) {
        // Emptied before the scripted result is known, so even a scripted failure leaves no
        // earlier message in the handle.
        if (msg != nullptr) empty(msg);
        return scripted(queue, *a);
    }
    pf::mts::Selector sel;
    if (!prepared(msg) || !decode(selector, &sel)) return fail(queue, EINVAL);
    Backend *b = pf::mts::backend();
    if (b == nullptr) return fail(queue, ENOMEM);
    // The first try passes no deadline; only EAGAIN leads to the second, and any other result is
    // final.
    int err = b->receive(queue, sel, nullptr, msg);
    if (err == EAGAIN) {
        // Only a receive that has to wait reads its time slice.
        int32_t ms = pf::mts::setting("mts_recv_timeout_ms");
        // A setting of zero or less selects the default wait.
        if (ms <= 0) ms = pf::mts::kDefaultRecvMs;
        // An absolute deadline, counted from after the first try.
        const pf::mts::Clock::time_point deadline = pf::mts::Clock::now() + std::chrono::milliseconds(ms);
        err = b->receive(queue, sel, &deadline, msg);
    }
    return err != 0 ? fail(queue, err) : 0;
}

uint32_t fu_mts_drop(uint32_t queue, mts_msg_t *msg) {
    PF_CALL_SITE site("fu_mts_drop");
    site.record("q=%u, tok=%u", queue, msg != nullptr ? msg->rr_token : 0);
    if (auto a = site.enter()) return scripted(queue, *a);
    if (!prepared(msg)) return fail(queue, EINVAL);
    if (msg->buf_id != 0) {
        // buf_id 0: a sent or emptied handle, holding nothing to release.
        Backend *b = pf::mts::backend();
        const int err = b != nullptr ? b->drop(msg) : ENOMEM;
        // On failure the handle is left untouched and still names its message.
        if (err != 0) return fail(queue, err);
    }
    // Dropping this same handle again then succeeds with nothing to do. Copies of it are not
    // emptied and keep their old buf_id.
    empty(msg);
    return 0;
}

}  // extern "C"
