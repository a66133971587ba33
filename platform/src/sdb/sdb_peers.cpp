// SPDX-License-Identifier: Apache-2.0
// Scripted peers for tests: the fake publisher and the VDC manager (sdb_peers.h).
#include "platform/sdb_peers.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/sdb_publisher.h"
#include "sdb/sdb_proc.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kQueryUriField = 256;
// Keeps a notification's payload to at most 8 + 2 * 4096 = 8200 bytes.
constexpr uint32_t kMaxShareIds = 4096;
constexpr int16_t kRegistered = MTS_OPT_REGISTERED | MTS_OPT_PERSISTENT;

struct Step {
    uint32_t mode = SDB_FAKE_ANSWER;
    uint32_t delay_ms = 0;
    std::string uri;
    std::vector<uint8_t> raw;
};

// Checks the caller's step and copies it with its URI and bytes, so the caller's buffers may go
// afterwards. A refused step leaves *out untouched. Copying may throw, which the callers turn into
// SDB_ERR_NO_MEMORY.
bool step_from(const sdb_fake_step_t *in, Step *out) {
    if (in == nullptr || in->mode > SDB_FAKE_RAW) return false;
    if (in->mode == SDB_FAKE_OTHER_URI && in->uri == nullptr) return false;
    if (in->mode == SDB_FAKE_RAW && in->raw == nullptr && in->raw_len != 0) return false;
    out->mode = in->mode;
    out->delay_ms = in->delay_ms;
    out->uri = in->uri != nullptr ? in->uri : "";
    const auto *r = static_cast<const uint8_t *>(in->raw);
    // raw_len counts only in raw mode; in the other modes the range is empty, even with a null
    // pointer.
    out->raw.assign(r, r + (in->mode == SDB_FAKE_RAW ? in->raw_len : 0));
    return true;
}

// Wake a peer blocked in a receive on `vdc`: a notification the peers' queues take.
void wake(uint16_t vdc) {
    // A failed wake is swallowed: the peer then notices its stop flag when its receive next
    // returns.
    try {
        pf::sdb::send_all({pf::sdb::Outgoing{vdc, SDB_OPC_PEER_WAKE, {}}});
    } catch (...) {
    }
}

// The area of one SDB as it is, or empty when none.
std::vector<uint8_t> area_of(const char *uri) {
    // The first call, without a buffer, asks for the length; the second fills the bytes. If the
    // second fails, the result is empty, like that of an SDB that is not there.
    uint32_t len = 0;
    sdb_pub_area(&uri, 1, nullptr, 0, &len);
    std::vector<uint8_t> a(len);
    if (len == 0 || sdb_pub_area(&uri, 1, a.data(), len, &len) != 0) a.clear();
    return a;
}

}  // namespace

// A publisher that answers queries by script. Each well-formed query takes one Step, is answered
// or left alone as the step says, and is then recorded for the test to read. Messages are handled
// either on the caller's thread by sdb_fake_pub_pump or on the peer's own by run(), never both:
// pump does nothing while the thread exists. The script and the records are shared between threads
// under mu; queue, vdc and query_opc are set before any thread starts.
struct sdb_fake_pub {
    uint32_t queue = 0;
    uint16_t vdc = 0;
    uint32_t query_opc = 0;

    // Mutable so that the readers taking a const peer can lock it.
    mutable std::mutex mu;
    std::condition_variable cv; // signalled at each query handled
    // Used whenever the pushed steps have run out; it is copied, not consumed.
    Step fallback;
    std::deque<Step> steps;
    std::vector<sdb_fake_query_t> queries;

    std::thread thread;
    std::atomic<bool> stop{false};

    // Takes pushed steps in order, each once. With two pushed, the third query gets the fallback.
    Step next_step() {
        std::lock_guard<std::mutex> lock(mu);
        if (steps.empty()) return fallback;
        Step s = std::move(steps.front());
        steps.pop_front();
        return s;
    }

    void record(const sdb_fake_query_t &q) {
        {
            std::lock_guard<std::mutex> lock(mu);
            queries.push_back(q);
        }
        cv.notify_all();
    }

    // One received message; true when it was a query.
    bool handle(mts_msg_t *msg) {
        // Anything else, the wake message included, is dropped and leaves no record.
        if (mts_opc_get(msg) != query_opc) {
            fu_mts_drop(queue, msg);
            return false;
        }
        sdb_fake_query_t q{};
        const auto *p = static_cast<const uint8_t *>(mts_payload_get(msg));
        // A message without a payload counts as 0 bytes and so ends up malformed.
        const uint32_t size = p != nullptr ? mts_payload_size(msg) : 0;
        q.payload_len = size;
        // A payload under 4 bytes leaves the uuid 0.
        if (size >= 4) memcpy(&q.uuid, p, 4);
        // The NUL is sought only in the bytes received, and in no more than 256 of them: a 10-byte
        // payload gives 6, one of 300 bytes gives 256.
        const uint32_t field = size > 4 ? std::min(size - 4, kQueryUriField) : 0;
        const void *nul = field != 0 ? memchr(p + 4, '\0', field) : nullptr;
        if (nul == nullptr) {
            // A malformed query is recorded without an answer and takes no step, so the script
            // stays where it was for the next one.
            q.malformed = 1;
            fu_mts_drop(queue, msg);
            record(q);
            return true;
        }
        memcpy(q.uri, p + 4, static_cast<const uint8_t *>(nul) - (p + 4) + 1);

        Step s;
        try {
            s = next_step();
        } catch (...) {
            // Copying the fallback can run out of memory; a default step, a plain answer, stands
            // in for it.
            s = Step{};
        }
        q.mode = s.mode;
        std::vector<uint8_t> answer;
        bool send = true;
        try {
            switch (s.mode) {
            case SDB_FAKE_SILENT:
                send = false;
                break;
            case SDB_FAKE_LATE:
                // Sleeps while handling, so queries queued behind this one wait too. The area is
                // read after the delay and shows the SDB as it is then.
                std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
                [[fallthrough]];
            case SDB_FAKE_ANSWER:
                answer = area_of(q.uri);
                // No SDB of that name means no reply at all, rather than an empty one.
                send = !answer.empty();
                break;
            case SDB_FAKE_EMPTY: {
                uint32_t len = 0;
                // An area of no entries is just its header.
                answer.resize(SDB_AREA_HEADER);
                sdb_area_build(nullptr, 0, answer.data(), SDB_AREA_HEADER, &len);
                break;
            }
            case SDB_FAKE_OTHER_URI:
                answer = area_of(s.uri.c_str());
                send = !answer.empty();
                break;
            case SDB_FAKE_RAW:
                // Sent as given, even when it has no bytes.
                answer = s.raw;
                break;
            }
        } catch (...) {
            send = false;
        }
        if (send)
            q.answered = fu_mts_send_response(queue, answer.data(), static_cast<uint32_t>(answer.size()), msg, 0) == 0;
        // Dropped only now, since the response above is addressed by this message.
        fu_mts_drop(queue, msg);
        // Recorded last: once sdb_fake_pub_wait counts a query, its reply has already been tried
        // and `answered` is final.
        record(q);
        return true;
    }

    void run() {
        // The flag is looked at between receives, so a stop takes effect when the current receive
        // returns, through the wake or a timeout.
        while (!stop.load()) {
            mts_msg_t msg{};
            msg.magic = MTS_MSG_MAGIC;
            const uint32_t rc = fu_mts_recv(queue, &msg, nullptr);
            if (rc == 0)
                handle(&msg);
            else if (rc != ETIMEDOUT)
                // A queue the transport closed under us fails at once: no busy loop.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

namespace {
// Share/unshare notification operations (share, unshare, gsync share).
constexpr uint32_t kOperShare = 1, kOperUnshare = 2, kOperGsync = 3;
}  // namespace

// Stands in for the VDC manager: it writes the share map record, sends share notifications and
// keeps the transport's routing in step with both. Notifications go out at once through
// sdb_vdcmgr_notify, or are queued by sdb_vdcmgr_post and sent when due, by sdb_vdcmgr_pump or by
// the thread in run(). The queued posts are guarded by mu; `listed` is not, and is touched only by
// the calls that set or clear the map.
struct sdb_vdcmgr {
    struct Post {
        Clock::time_point due;
        uint32_t opcode;
        std::vector<uint8_t> payload;
    };

    uint32_t queue = 0;
    uint16_t vdc = 0;             // the VDCs it shares are shared with this one's queues
    std::vector<uint16_t> listed; // shared through the share map
    mutable std::mutex mu;
    std::condition_variable cv;
    // Kept sorted by sdb_vdcmgr_post, so only the front needs a look to know whether anything is
    // due.
    std::deque<Post> posts; // in due order

    // Routing follows a notification: shared before it goes out (so the
    // service's queries for the VDC reach it), unshared after.
    void send(uint32_t opcode, const std::vector<uint8_t> &payload, int32_t *receivers) {
        // Read back from the payload in the layout share_notif writes. Under 8 bytes both stay 0
        // and no routing changes.
        uint32_t oper = 0, n = 0;
        if (payload.size() >= 8) {
            memcpy(&oper, payload.data(), 4);
            memcpy(&n, payload.data() + 4, 4);
        }
        auto apply = [&](bool on) {
            // Stops at the count or at the end of the payload, whichever comes first: with n = 3
            // and 12 bytes, the ids at 8 and 10 are used and the third is not.
            for (uint32_t i = 0; i < n && 8 + 2 * static_cast<size_t>(i) + 2 <= payload.size(); ++i) {
                uint16_t id;
                memcpy(&id, payload.data() + 8 + 2 * i, 2);
                if (id != vdc) mts_vdc_share(vdc, id, on ? 1 : 0);
            }
        };
        if (oper == kOperShare || oper == kOperGsync) apply(true);
        mts_msg_t h{};
        h.magic = MTS_MSG_MAGIC;
        const int32_t r =
            fu_mts_send_notify(queue, opcode, payload.data(), static_cast<uint32_t>(payload.size()), &h);
        if (receivers != nullptr) *receivers = r;
        if (oper == kOperUnshare) apply(false);
    }
    std::thread thread;
    bool stop = false;

    // Sends at most one post. The caller holds the lock, and holds it again on return, but it is
    // released during the send, so posts may have changed by then.
    bool send_due(std::unique_lock<std::mutex> &lock) {
        if (posts.empty() || posts.front().due > Clock::now()) return false;
        Post p = std::move(posts.front());
        // Taken off the queue before the lock is released, so no other caller can send it again.
        posts.pop_front();
        lock.unlock();
        send(p.opcode, p.payload, nullptr);
        lock.lock();
        return true;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mu);
        while (!stop) {
            // After a send it goes round again without waiting, which checks `stop` before the
            // next post. Posts still queued at a stop stay queued.
            if (send_due(lock)) continue;
            if (posts.empty())
                cv.wait(lock);
            else
                cv.wait_until(lock, posts.front().due);
        }
    }
};

namespace {

// Operation at 0, count at 4, ids from 8, all in native byte order, unlike the share map record.
// Two ids make 12 bytes.
std::vector<uint8_t> share_notif(uint32_t oper, const uint16_t *ids, uint32_t n) {
    std::vector<uint8_t> b(8 + 2 * static_cast<size_t>(n));
    memcpy(b.data(), &oper, 4);
    memcpy(b.data() + 4, &n, 4);
    if (n != 0) memcpy(b.data() + 8, ids, 2 * static_cast<size_t>(n));
    return b;
}

// A null list is accepted only with a count of 0.
bool ids_ok(const uint16_t *ids, uint32_t n) { return n <= kMaxShareIds && (n == 0 || ids != nullptr); }

}  // namespace

extern "C" {

sdb_fake_pub_t *sdb_fake_pub_new(uint32_t sap, uint16_t vdc, uint32_t query_opc) {
    sdb_fake_pub_t *p = new (std::nothrow) sdb_fake_pub_t;
    if (p == nullptr) return nullptr;
    p->vdc = vdc;
    p->query_opc = query_opc;
    p->queue = mts_queue_open(sap, vdc, 0);
    // Both opcodes are registered on the queue: queries to be served, and the wake that lets a
    // stop end a blocked receive.
    if (p->queue == 0 || mts_options_set(p->queue, query_opc, kRegistered) != 0 ||
        mts_options_set(p->queue, SDB_OPC_PEER_WAKE, kRegistered) != 0) {
        if (p->queue != 0) mts_queue_close(p->queue);
        delete p;
        return nullptr;
    }
    return p;
}

void sdb_fake_pub_free(sdb_fake_pub_t *p) {
    if (p == nullptr) return;
    // The thread must be gone before the queue it receives on is closed and the mutex it uses is
    // deleted.
    sdb_fake_pub_stop(p);
    mts_queue_close(p->queue);
    delete p;
}

uint32_t sdb_fake_pub_queue(const sdb_fake_pub_t *p) { return p != nullptr ? p->queue : 0; }

uint32_t sdb_fake_pub_set_default(sdb_fake_pub_t *p, const sdb_fake_step_t *step) {
    if (p == nullptr) return SDB_ERR_INVALID;
    try {
        Step s;
        // Checked and copied outside the lock; a bad step leaves the current default in force.
        if (!step_from(step, &s)) return SDB_ERR_INVALID;
        std::lock_guard<std::mutex> lock(p->mu);
        p->fallback = std::move(s);
        return 0;
    } catch (...) {
        return SDB_ERR_NO_MEMORY;
    }
}

// Adds a step behind those already waiting; it serves one query and is then gone.
uint32_t sdb_fake_pub_push(sdb_fake_pub_t *p, const sdb_fake_step_t *step) {
    if (p == nullptr) return SDB_ERR_INVALID;
    try {
        Step s;
        if (!step_from(step, &s)) return SDB_ERR_INVALID;
        std::lock_guard<std::mutex> lock(p->mu);
        p->steps.push_back(std::move(s));
        return 0;
    } catch (...) {
        return SDB_ERR_NO_MEMORY;
    }
}

// Handles up to `max` queries on the caller's thread and returns how many there were. Other
// messages are taken off the queue but not counted.
uint32_t sdb_fake_pub_pump(sdb_fake_pub_t *p, uint32_t max, uint32_t wait_ms) {
    if (p == nullptr || p->thread.joinable()) return 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    uint32_t handled = 0;
    while (handled < max) {
        // Receive only what is there, so that a pump never waits a whole
        // receive slice past its own deadline.
        if (mts_queue_pending(p->queue) == 0) {
            // The deadline is checked only when nothing is pending, so with wait_ms 0 whatever is
            // already queued is still handled.
            if (Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        mts_msg_t msg{};
        msg.magic = MTS_MSG_MAGIC;
        if (fu_mts_recv(p->queue, &msg, nullptr) != 0) continue;
        if (p->handle(&msg)) ++handled;
    }
    return handled;
}

uint32_t sdb_fake_pub_start(sdb_fake_pub_t *p) {
    if (p == nullptr || p->thread.joinable()) return SDB_ERR_INVALID;
    // Cleared before the thread exists: an earlier stop leaves it set, and run() would return at
    // once.
    p->stop = false;
    try {
        p->thread = std::thread([p] { p->run(); });
    } catch (...) {
        return SDB_ERR_NO_MEMORY;
    }
    return 0;
}

void sdb_fake_pub_stop(sdb_fake_pub_t *p) {
    if (p == nullptr || !p->thread.joinable()) return;
    // Set before the wake, so that the receive it ends is followed by a look at a flag already
    // true.
    p->stop = true;
    wake(p->vdc);
    p->thread.join();
}

// Returns the total recorded since the peer was made, malformed queries included. That may be more
// than n, or fewer after a timeout.
uint32_t sdb_fake_pub_wait(sdb_fake_pub_t *p, uint32_t n, uint32_t timeout_ms) {
    if (p == nullptr) return 0;
    std::unique_lock<std::mutex> lock(p->mu);
    p->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return p->queries.size() >= n; });
    return static_cast<uint32_t>(p->queries.size());
}

uint32_t sdb_fake_pub_query_count(const sdb_fake_pub_t *p) {
    if (p == nullptr) return 0;
    std::lock_guard<std::mutex> lock(p->mu);
    return static_cast<uint32_t>(p->queries.size());
}

// Queries are numbered from 0 in the order they were handled. *out is zeroed first, so an index
// past the end leaves no old values in it.
uint32_t sdb_fake_pub_query_at(const sdb_fake_pub_t *p, uint32_t i, sdb_fake_query_t *out) {
    if (out != nullptr) memset(out, 0, sizeof *out);
    if (p == nullptr || out == nullptr) return SDB_ERR_INVALID;
    std::lock_guard<std::mutex> lock(p->mu);
    if (i >= p->queries.size()) return SDB_ERR_INVALID;
    *out = p->queries[i];
    return 0;
}

sdb_vdcmgr_t *sdb_vdcmgr_new(uint32_t sap, uint16_t vdc) {
    const uint32_t rc = sdb_pub_create(SDB_VDCMGR_URI);
    // An SDB that already exists is used as it is.
    if (rc != 0 && rc != SDB_ERR_EXISTS) return nullptr;
    sdb_vdcmgr_t *m = new (std::nothrow) sdb_vdcmgr_t;
    if (m == nullptr) return nullptr;
    m->queue = mts_queue_open(sap, vdc, 0);
    m->vdc = vdc;
    if (m->queue == 0) {
        delete m;
        return nullptr;
    }
    return m;
}

// Stops the thread before closing its queue. Posts not yet sent are discarded, and no routing is
// changed here; sdb_vdcmgr_clear does that for the listed VDCs.
void sdb_vdcmgr_free(sdb_vdcmgr_t *m) {
    if (m == nullptr) return;
    sdb_vdcmgr_stop(m);
    mts_queue_close(m->queue);
    delete m;
}

uint32_t sdb_vdcmgr_queue(const sdb_vdcmgr_t *m) { return m != nullptr ? m->queue : 0; }

uint32_t sdb_vdcmgr_set_share_map(sdb_vdcmgr_t *m, uint32_t word516, uint16_t fcoe_vdc, const uint16_t *ids,
                                  uint32_t n) {
    if (m == nullptr || !ids_ok(ids, n)) return SDB_ERR_INVALID;
    try {
        // Bytes not set below stay 0.
        std::vector<uint8_t> rec(SDB_VDCMGR_SHARE_MAP_HEAD + 2 * static_cast<size_t>(n), 0);
        // The three fields lie back to back, big-endian: four bytes at 516, two at 520, four at
        // 522.
        pf::sdb::put32(rec.data() + 516, word516);
        pf::sdb::put16(rec.data() + 520, fcoe_vdc);
        pf::sdb::put32(rec.data() + 522, n);
        for (uint32_t i = 0; i < n; ++i) pf::sdb::put16(rec.data() + SDB_VDCMGR_SHARE_MAP_HEAD + 2 * i, ids[i]);
        // Written before any routing changes, so a failed write leaves both `listed` and the
        // transport as they were.
        const uint32_t rc = sdb_vdcmgr_set_raw(m, rec.data(), static_cast<uint32_t>(rec.size()));
        if (rc != 0) return rc;
        // The map is what the transport routes by: VDCs no longer listed stop.
        for (uint16_t old : m->listed)
            if (std::find(ids, ids + n, old) == ids + n) mts_vdc_share(m->vdc, old, 0);
        m->listed.assign(ids, ids + n);
        for (uint16_t id : m->listed)
            if (id != m->vdc) mts_vdc_share(m->vdc, id, 1);
        return 0;
    } catch (...) {
        return SDB_ERR_NO_MEMORY;
    }
}

// Stores the bytes without parsing them, whatever their shape. Neither `listed` nor the routing
// follows; sdb_vdcmgr_set_share_map adds that.
uint32_t sdb_vdcmgr_set_raw(sdb_vdcmgr_t *m, const void *rec, uint32_t len) {
    if (m == nullptr) return SDB_ERR_INVALID;
    return sdb_pub_write(SDB_VDCMGR_URI, SDB_VDCMGR_SHARE_MAP_KEY, SDB_VDCMGR_SHARE_MAP_KEY_LEN, rec, len);
}

uint32_t sdb_vdcmgr_clear(sdb_vdcmgr_t *m) {
    if (m == nullptr) return SDB_ERR_INVALID;
    const uint32_t rc = sdb_pub_delete(SDB_VDCMGR_URI, SDB_VDCMGR_SHARE_MAP_KEY, SDB_VDCMGR_SHARE_MAP_KEY_LEN);
    // Routing is withdrawn only once the record is gone; if the delete fails, the list is kept.
    if (rc == 0) {
        for (uint16_t old : m->listed) mts_vdc_share(m->vdc, old, 0);
        m->listed.clear();
    }
    return rc;
}

uint32_t sdb_vdcmgr_notify(sdb_vdcmgr_t *m, uint32_t opcode, uint32_t oper, const uint16_t *ids, uint32_t n,
                           int32_t *receivers) {
    if (receivers != nullptr) *receivers = 0;
    if (m == nullptr || !ids_ok(ids, n)) return SDB_ERR_INVALID;
    try {
        const std::vector<uint8_t> b = share_notif(oper, ids, n);
        // A negative count is a failed send and is passed on to the caller as well; 0 receivers is
        // a success.
        int32_t r = -1;
        m->send(opcode, b, &r);
        if (receivers != nullptr) *receivers = r;
        return r < 0 ? SDB_ERR_SEND : 0;
    } catch (...) {
        return SDB_ERR_NO_MEMORY;
    }
}

// Only queues the notification. Sharing or unsharing happens when it is sent, not now.
uint32_t sdb_vdcmgr_post(sdb_vdcmgr_t *m, uint32_t delay_ms, uint32_t opcode, uint32_t oper, const uint16_t *ids,
                         uint32_t n) {
    if (m == nullptr || !ids_ok(ids, n)) return SDB_ERR_INVALID;
    try {
        sdb_vdcmgr::Post p{Clock::now() + std::chrono::milliseconds(delay_ms), opcode, share_notif(oper, ids, n)};
        {
            std::lock_guard<std::mutex> lock(m->mu);
            // Goes behind posts due at the same moment, so equal times keep their posting order:
            // into 10, 20, 20 a new 20 goes last and a 15 second.
            auto at = m->posts.begin();
            while (at != m->posts.end() && at->due <= p.due) ++at;
            m->posts.insert(at, std::move(p));
        }
        // The new post may be due before the one the thread is sleeping for, so it has to work out
        // its wait again.
        m->cv.notify_all();
        return 0;
    } catch (...) {
        return SDB_ERR_NO_MEMORY;
    }
}

// Sends what is due now and returns without waiting for later posts. With the thread running it
// does nothing and returns 0.
uint32_t sdb_vdcmgr_pump(sdb_vdcmgr_t *m) {
    if (m == nullptr || m->thread.joinable()) return 0;
    std::unique_lock<std::mutex> lock(m->mu);
    uint32_t sent = 0;
    while (m->send_due(lock)) ++sent;
    return sent;
}

uint32_t sdb_vdcmgr_start(sdb_vdcmgr_t *m) {
    // Still joinable until sdb_vdcmgr_stop joins it, so a second start is refused.
    if (m == nullptr || m->thread.joinable()) return SDB_ERR_INVALID;
    m->stop = false;
    try {
        m->thread = std::thread([m] { m->run(); });
    } catch (...) {
        return SDB_ERR_NO_MEMORY;
    }
    return 0;
}

void sdb_vdcmgr_stop(sdb_vdcmgr_t *m) {
    if (m == nullptr || !m->thread.joinable()) return;
    {
        // Set under the lock, so the change cannot fall between run()'s check of `stop` and its
        // wait, where the notify would be lost.
        std::lock_guard<std::mutex> lock(m->mu);
        m->stop = true;
    }
    m->cv.notify_all();
    m->thread.join();
}

// A post being sent at this moment is no longer counted, as it has already left the queue.
uint32_t sdb_vdcmgr_pending(const sdb_vdcmgr_t *m) {
    if (m == nullptr) return 0;
    std::lock_guard<std::mutex> lock(m->mu);
    return static_cast<uint32_t>(m->posts.size());
}

}  // extern "C"
