/* SPDX-License-Identifier: Apache-2.0 */
/*
 * mts_backend.h - the engine behind the transport's public calls.
 *
 * The public calls (mts.cpp, fu_mts.cpp) run their call site, check what
 * needs no transport state (null pointers, magic, selector words), read
 * the platform settings, and leave everything else to the process's
 * Backend: queues, options, delivery, receiving, the messages held.
 * A backend knows nothing of call sites, settings or the C errno; it
 * answers with an errno value (0 = done) and the front stores it on the
 * queue (set_error) and in errno.
 *
 * The cross-process backend (mts_xproc.h: a broker and shared memory
 * under the platform root) is the default; the in-process one
 * (mts_inproc.cpp, PLATFORM_MTS=inproc) keeps every queue of the process
 * in memory under one mutex and one condition variable. backend() picks
 * one; the library and the public headers do not change.
 *
 * What every backend guarantees:
 *  - Queue handles are non-zero, never 0xFFFFFFFF, and not reused while
 *    the process lives (a closed queue's handle stays closed).
 *  - Every message carries the node address and SAP of the queue it was
 *    sent from; nothing the sender passes changes them.
 *  - A queue serves its own VDC; a global service's queue of the default
 *    VDC (opened in VDC 1 by a process of service type 1) serves every
 *    VDC; a queue also serves each VDC the VDC manager shares with its own
 *    VDC (share()).
 *  - A notification is sent for one VDC, carried in its VDC byte: the one
 *    the sender's handle names when the sending queue serves it, else the
 *    queue's own. Sent for its own VDC it reaches every open queue other
 *    than the sender's that serves that VDC and has the opcode registered
 *    (options not -1, bit 0x10); sent for another VDC it reaches the
 *    registered queues whose own VDC it is, so a query made on a shared
 *    or global VDC's behalf goes to that VDC's services only. Each
 *    receiver gets a message of its own, and a notification may name
 *    further queues that get it once whatever their options (the SDB
 *    library's subscribers).
 *  - A response reaches the queue its request came from.
 *  - Per receiving queue, messages are received in the order they were
 *    delivered, but for those a selector passes over, which keep theirs.
 *  - A queue holds at most `depth` messages, waiting or received and not
 *    yet dropped; a delivery to a full queue fails with ENOBUFS. (The
 *    cross-process backend admits a sender's deliveries against the
 *    others' as its receiver last saw them, so senders that race a
 *    receiver that does not look may pass the depth; what passes waits
 *    outside the receiver's count and is received in turn, never dropped.)
 *  - The payload pointer of a held message stays valid until it is
 *    dropped or its queue closes.
 */
#ifndef PLATFORM_SRC_MTS_BACKEND_H
#define PLATFORM_SRC_MTS_BACKEND_H

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/mts.h"

namespace pf::mts {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kNoQueue = 0xFFFFFFFFu;    /* mts_get_vdc_q: VDC not present */
constexpr uint32_t kMaxPayload = 1u << 20;    /* larger payloads: EMSGSIZE */
constexpr uint32_t kDefaultDepth = 4096;      /* "mts_queue_depth" unset or not positive */
constexpr uint32_t kMaxDepth = 1u << 20;      /* larger settings are cut to this */
constexpr uint32_t kMaxOptions = 65536;       /* opcodes with options on one queue: ENOSPC beyond */
constexpr int32_t kDefaultRecvMs = 1000;      /* "mts_recv_timeout_ms" unset or not positive */

/* Kind of a message, as receive selectors name it (fu.h word 2). */
enum class Kind : uint32_t { any = 0, notify = 1, response = 2 };

/* A decoded receive selector; 0 / any = no condition. */
struct Selector {
    uint32_t opcode = 0;
    Kind kind = Kind::any;
    uint32_t token = 0;
};

struct QueueConfig {
    uint32_t sap = 0;
    uint16_t vdc = 0;   /* 1..256 */
    bool every_vdc = false; /* a global service's queue: serves every VDC */
    uint32_t node = 0;  /* source node address of what the queue sends */
    uint32_t depth = 0; /* 1..kMaxDepth */
};

/* What a held message says about itself. */
struct MessageInfo {
    uint32_t opcode = 0;
    uint32_t token = 0;
    uint32_t src_node = 0;
    uint32_t src_sap = 0;
    uint32_t src_queue = 0; /* the sending queue; 0 = made by a test */
    uint8_t vdc = 0;
    Kind kind = Kind::notify;
    bool reject = false;
    unsigned char *payload = nullptr; /* null when size is 0 */
    uint32_t size = 0;
};

/* One notification to send. */
struct Notice {
    uint32_t queue = 0;                     /* sending queue */
    uint16_t vdc = 0;                       /* VDC asked for; 0 or one the queue does not serve: its own */
    uint32_t opcode = 0;
    const void *payload = nullptr;
    uint32_t length = 0;
    bool fanout = true;                     /* to the registered queues serving the VDC */
    const uint32_t *also = nullptr;         /* and to these open queues, once each */
    uint32_t n_also = 0;
    std::vector<uint32_t> *reached = nullptr; /* when not null: the queues it reached */
    std::vector<uint32_t> *gone = nullptr;    /* when not null: queues of `also` that are not open */
};

/* Which VDCs the VDC manager shares with which: bit v of row w = v shared with w's queues. */
class Grants {
public:
    bool has(uint16_t owner, uint16_t vdc) const noexcept {
        return owner <= 256 && vdc <= 256 && (rows_[owner][vdc >> 5] >> (vdc & 31) & 1u) != 0;
    }
    void set(uint16_t owner, uint16_t vdc, bool on) noexcept {
        if (owner > 256 || vdc > 256) return;
        const uint32_t bit = 1u << (vdc & 31);
        rows_[owner][vdc >> 5] = on ? rows_[owner][vdc >> 5] | bit : rows_[owner][vdc >> 5] & ~bit;
    }

private:
    uint32_t rows_[257][9] = {};
};

/* A sent notification's handle: names no held message, carries its token, opcode, queue and VDC byte. */
inline void fill_sent(mts_msg_t *sent, uint32_t opcode, uint32_t token, uint32_t queue, uint16_t vdc) noexcept {
    *sent = mts_msg_t{};
    sent->magic = MTS_MSG_MAGIC;
    sent->opcode = opcode;
    sent->rr_token = token;
    sent->queue = queue;
    sent->vdc = static_cast<uint8_t>(vdc - 1);
}

/*
 * The SDB library's own SAP (sdb.h): every process sends its replays and
 * resync markers from a queue of its own there. It is no service's: never
 * a global service's queue of every VDC, and the one SAP many processes
 * hold at once on the cross-process transport.
 */
constexpr uint32_t kSdbLibrarySap = 0xDB00u;

/* Whether `node` is a node address of `vdc` (mts_service.h): top byte non-zero, VDC - 1 in bits 16 to 23. */
inline bool node_of_vdc(uint32_t node, uint16_t vdc) noexcept {
    return vdc >= 1 && vdc <= 256 && (node >> 24) != 0 && ((node >> 16) & 0xFFu) == static_cast<uint32_t>(vdc - 1);
}

/* Whether a queue of `config` serves `vdc`. */
inline bool serves_vdc(const QueueConfig &config, uint16_t vdc, const Grants &grants) noexcept {
    return config.vdc == vdc || config.every_vdc || grants.has(config.vdc, vdc);
}

/*
 * Whether a notification sent for `vdc` from a queue whose own VDC is
 * `from_vdc` reaches a registered queue of `to`.
 */
inline bool reaches(uint16_t from_vdc, uint16_t vdc, const QueueConfig &to, const Grants &grants) noexcept {
    return vdc == from_vdc ? serves_vdc(to, vdc, grants) : to.vdc == vdc;
}

class Backend {
public:
    virtual ~Backend() = default;

    /* ---- queues ---- */
    /* A new queue (config already checked); 0 on failure, with errno set to why (else out of memory). */
    virtual uint32_t open(const QueueConfig &config) noexcept = 0;
    /* Close; its waiting and held messages are released, its waiters fail with EBADF. */
    virtual void close(uint32_t queue) noexcept = 0;
    /* False for a queue that is not open. */
    virtual bool config(uint32_t queue, QueueConfig *out) noexcept = 0;
    virtual uint32_t pending(uint32_t queue) noexcept = 0;
    /* The open queue of `sap` serving `vdc` opened first; kNoQueue when none. */
    virtual uint32_t find(uint32_t sap, uint16_t vdc) noexcept = 0;
    /* Last error stored on the queue; EBADF for a queue that is not open. */
    virtual int error(uint32_t queue) noexcept = 0;
    virtual void set_error(uint32_t queue, int err) noexcept = 0;
    /* EBADF; otherwise 0 and *out (-1 when never set). */
    virtual int options_get(uint32_t queue, uint32_t opcode, int16_t *out) noexcept = 0;
    /* -1 removes the opcode's options. EBADF, ENOSPC, ENOMEM. */
    virtual int options_set(uint32_t queue, uint32_t opcode, int16_t options) noexcept = 0;

    /* ---- messages ---- */
    /*
     * Send a notification with a fresh token. *receivers: the queues it
     * reached, or -1 when nothing was sent (EBADF, ENOMEM). A result of
     * ENOBUFS or ENOMEM with *receivers >= 0: some receivers were full or
     * could not be given a copy and are not counted. *sent, when not
     * null, is filled to carry the token, opcode, queue and VDC byte; it
     * names no held message.
     */
    virtual int notify(const Notice &n, mts_msg_t *sent, int32_t *receivers) noexcept = 0;
    /*
     * The VDC manager shares `vdc` with the queues of `owner_vdc` (on) or
     * stops (off). EINVAL for ids outside 1..256, ENOMEM.
     */
    virtual int share(uint16_t owner_vdc, uint16_t vdc, bool on) noexcept = 0;
    /*
     * The queues a notification of `opcode` sent from `queue` for its own
     * VDC would reach through their options, into *out (cleared first).
     * EBADF, ENOMEM.
     */
    virtual int receivers(uint32_t queue, uint32_t opcode, std::vector<uint32_t> *out) noexcept = 0;
    /*
     * The queue of this process opened first that serves `vdc` (0: any)
     * and has SAP `prefer_sap`, else the first one whose SAP is not
     * `skip_sap`; kNoQueue when none.
     */
    virtual uint32_t local_for(uint16_t vdc, uint32_t prefer_sap, uint32_t skip_sap) noexcept = 0;
    /*
     * Answer a held notification: to its sending queue (a test-made one:
     * to the first open queue with its source node and SAP) with its
     * opcode and token. EBADF (queue), ENOENT (request not held), EINVAL
     * (request is a response), EHOSTUNREACH (requester gone), ENOBUFS.
     */
    virtual int respond(uint32_t queue, const mts_msg_t *request, const void *payload, uint32_t length,
                        bool reject) noexcept = 0;
    /*
     * Take the first waiting message `sel` passes into *handle (the
     * message becomes held by the queue). Without a deadline: EAGAIN when
     * none waits; with one: wait for it, ETIMEDOUT when it passes. EBADF
     * for a queue that is not open or closes meanwhile.
     */
    virtual int receive(uint32_t queue, const Selector &sel, const Clock::time_point *deadline,
                        mts_msg_t *handle) noexcept = 0;
    /* Release the held message a handle names; ENOENT when it names none. */
    virtual int drop(const mts_msg_t *handle) noexcept = 0;
    /* False when the handle names no held message. */
    virtual bool info(const mts_msg_t *handle, MessageInfo *out) noexcept = 0;

    /* ---- test kit ---- */
    /* A held message with any source, owned by no queue, with a fresh token. */
    virtual int inject(const MessageInfo &m, mts_msg_t *handle) noexcept = 0;
    /* Close every queue and release every message; handles and queues turn stale. */
    virtual void reset() noexcept = 0;
};

/*
 * fu_mts_send_notify with the whole notice (its call site, checks and
 * errors): what the SDB stand-in sends its subscribers with.
 */
int32_t send_notify(const Notice &n, mts_msg_t *msg) noexcept;

/* The process's backend, never destroyed; null only when memory ran out. */
Backend *backend() noexcept;

/* The in-process backend (mts_inproc.cpp). Throws bad_alloc. */
Backend *make_inproc_backend();

/*
 * The first delivery of each kind that failed says why on the debug
 * printer (debug_note.h): a notification that reached no receiver, one
 * that met a full receiving queue, a response whose requester is gone.
 * Each note names the transport in use and what it cannot reach.
 */
void note_notify(const Notice &n, int err, int32_t receivers) noexcept;
void note_respond(uint32_t queue, uint32_t opcode, int err) noexcept;

/* Platform setting `key` of this process (get_integer_from_platform_inf). */
int32_t setting(const char *key) noexcept;

/*
 * A held message as the accessors (mts_payload_get, ...) read it, for the
 * stand-in's other services (the SDB library reads a notification's
 * payload and sender): the same description, kept per thread, valid until
 * this thread's next accessor call. Null when the handle names none.
 */
const MessageInfo *held_message(const mts_msg_t *msg) noexcept;

}  // namespace pf::mts

#endif
