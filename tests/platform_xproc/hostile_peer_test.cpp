// SPDX-License-Identifier: Apache-2.0
// A peer that bypasses the transport's calls: it speaks to the broker
// itself and writes frames straight into its ring of the test's queue.
// Whatever it writes, the test process keeps running, takes only
// well-formed frames of the peer's own queues, and holds no more than
// its depth.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mts/xproc/mts_xproc.h"
#include "platform/pss_testkit.h"
#include "platform/sdb.h"
#include "platform/sdb_publisher.h"
#include "xproc_fixture.h"

namespace {

namespace xp = pf::mts::xproc;
using xt::Child;
using xt::prepared;

// The peer's queue is opened with this node and kSap, and a frame is taken only if it names the
// same pair; the cases that change f.node or f.sap break just that agreement.
constexpr uint32_t kNode = 0x0A000063;
constexpr uint32_t kSap = 66;

// The raw client: connected, with a queue of its own and its slot in `target`.
struct Raw {
    int sock = -1;
    uint32_t own = 0;
    const xp::QueueShm *shm = nullptr;  // the target's header, read-only
    xp::SlotShm *mine = nullptr;        // our slot
    unsigned char *ring = nullptr;
    xp::Bell *bell = nullptr;
    uint32_t slot = 0, record = 0;
    int header_fd = -1, slot_fd = -1;  // kept for the attacks
    uint32_t sap = kSap;               // of its own queue
    uint64_t tail = 0, frames = 0;     // what append() has published

    // One request and one reply on the socket. The result is the broker's own error, or EPIPE if
    // the exchange itself failed, so 0 means the broker agreed. A caller that passes no array gets
    // the reply's descriptors received into `spare` and closed here.
    int call(xp::Op op, uint32_t a, uint32_t b, uint32_t c, uint32_t d, xp::Reply *rp, int *fds = nullptr,
             int n = 0) {
        int spare[xp::kMaxFds];
        if (fds == nullptr) {
            fds = spare;
            n = xp::kMaxFds;
        }
        const xp::Request rq{xp::kProtoMagic, static_cast<uint32_t>(op), a, b, c, d};
        if (!xp::send_packet(sock, &rq, sizeof rq, -1) || xp::recv_packet(sock, rp, sizeof *rp, fds, n) != 0)
            return EPIPE;
        // Descriptors received into a caller's array are left open, as they belong to the caller.
        // Negative entries hold none and are skipped.
        if (fds == spare)
            for (int i = 0; i < n; ++i)
                if (spare[i] >= 0) close(spare[i]);
        return rp->err;
    }

    bool start(uint32_t target) {
        struct sockaddr_un addr;
        socklen_t len;
        if (!xp::unix_address(xt::use_xproc() + "/mts/broker.sock", &addr, &len)) return false;
        sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (sock < 0 || connect(sock, reinterpret_cast<struct sockaddr *>(&addr), len) != 0) return false;
        xp::Reply rp;
        if (call(xp::Op::hello, xp::kVersion, 0, 0, 0, &rp) != 0) return false;
        if (call(xp::Op::open, sap, 1, kNode, 16, &rp) != 0) return false;
        own = rp.a;
        int fds[3];
        if (call(xp::Op::attach, target, 0, 0, 0, &rp, fds, 3) != 0) return false;
        slot = rp.a;
        record = rp.b;
        slot_fd = fds[0];
        header_fd = fds[1];
        void *s = mmap(nullptr, xp::kSlotBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
        void *h = mmap(nullptr, xp::kQueueHeadBytes, PROT_READ, MAP_SHARED, fds[1], 0);
        void *b = mmap(nullptr, xp::kBellBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fds[2], 0);
        close(fds[2]);
        if (s == MAP_FAILED || h == MAP_FAILED || b == MAP_FAILED) return false;
        mine = static_cast<xp::SlotShm *>(s);
        ring = static_cast<unsigned char *>(s) + xp::kSlotHeadBytes;
        shm = static_cast<const xp::QueueShm *>(h);
        bell = static_cast<xp::Bell *>(b);
        return true;
    }

    // A well-formed notification from our own queue, as the transport would write it.
    xp::FrameHead frame(const std::string &payload, uint32_t seq) const {
        xp::FrameHead f{};
        f.tag = xp::kFrameMagic | 1;
        f.size = static_cast<uint32_t>(payload.size());
        f.length = xp::frame_length(f.size);
        f.seq = seq;
        f.src = own;
        f.opcode = xt::kOpc;
        f.token = 77;
        f.node = kNode;
        f.sap = sap;
        f.vdc = 1;
        f.src_vdc = 1;
        return f;
    }

    // Frames written at `at` and published without asking for admission.
    void publish(uint64_t at, const xp::FrameHead &f, const std::string &payload, uint64_t frames) {
        // `at` is a byte offset into the ring. Both copies run straight on with no wrap, so the
        // whole frame has to fit before the ring's end.
        memcpy(ring + at, &f, sizeof f);
        memcpy(ring + at + sizeof f, payload.data(), payload.size());
        // The tail comes from the payload really written and not from f.size or f.length, so a
        // spoiled head does not also spoil the tail.
        mine->tail.store(at + xp::frame_length(static_cast<uint32_t>(payload.size())), std::memory_order_relaxed);
        // This is the total published so far, not an increment. The release store comes last, so a
        // reader that acquires the new count also sees the frame bytes and the tail; only then is
        // the bell rung.
        mine->frames.store(frames, std::memory_order_release);
        bell->events.fetch_add(1);
    }

    // The next frame after those published, as a sender would write it:
    // once the owner has made room, past a pad at the ring's end.
    bool append(const std::string &payload) {
        const uint64_t length = xp::frame_length(static_cast<uint32_t>(payload.size()));
        const uint64_t at = tail & (xp::kRingBytes - 1);
        const uint64_t pad = at + length > xp::kRingBytes ? xp::kRingBytes - at : 0;
        const auto &view = shm->slots[slot];
        if (!xt::eventually([&] { return tail + pad + length - view.head.load() <= xp::kRingBytes; })) return false;
        if (pad != 0) {
            const uint32_t marker[2] = {xp::kFrameMagic | xp::kKindPad, static_cast<uint32_t>(pad)};
            memcpy(ring + at, marker, sizeof marker);
            tail += pad;
        }
        const xp::FrameHead f = frame(payload, static_cast<uint32_t>(frames));
        memcpy(ring + (tail & (xp::kRingBytes - 1)), &f, sizeof f);
        memcpy(ring + (tail & (xp::kRingBytes - 1)) + sizeof f, payload.data(), payload.size());
        tail += length;
        mine->tail.store(tail, std::memory_order_relaxed);
        mine->frames.store(++frames, std::memory_order_release);
        bell->events.fetch_add(1);
        return true;
    }
};

using HostilePeer = xt::Domain;

TEST_F(HostilePeer, OnlyWellFormedFramesOfItsOwnQueuesAreTaken) {
    const uint32_t q = xt::open_registered(1);
    const uint32_t other = mts_queue_open(2, 1, 0);  // ours: not the peer's to claim
    struct Case {
        const char *what;
        // Runs between building the frame and publishing it. It gets the Raw too, because some
        // cases need the peer's own handle or further calls to the broker.
        std::function<void(xp::FrameHead &, Raw &)> spoil;
        uint64_t frames;  // published count
        bool taken;
    };
    const Case cases[] = {
        {"well-formed", [](xp::FrameHead &, Raw &) {}, 1, true},
        {"bad tag", [](xp::FrameHead &f, Raw &) { f.tag ^= 0x10000; }, 1, false},
        {"unknown kind", [](xp::FrameHead &f, Raw &) { f.tag = xp::kFrameMagic | 7; }, 1, false},
        {"length beyond the payload", [](xp::FrameHead &f, Raw &) { f.length += 8; }, 1, false},
        {"length short of the header", [](xp::FrameHead &f, Raw &) { f.length = 8; }, 1, false},
        {"payload over 1 MiB", [](xp::FrameHead &f, Raw &) { f.size = (1u << 20) + 1; }, 1, false},
        {"payload beyond the ring", [](xp::FrameHead &f, Raw &) { f.size = 0xFFFFFFF0u; }, 1, false},
        {"wrong sequence", [](xp::FrameHead &f, Raw &) { f.seq = 5; }, 1, false},
        {"notification from another VDC", [](xp::FrameHead &f, Raw &) { f.vdc = 2; }, 1, false},
        {"its queue in another VDC", [](xp::FrameHead &f, Raw &) { f.src_vdc = f.vdc = 2; }, 1, false},
        {"VDC out of range", [](xp::FrameHead &f, Raw &) { f.vdc = 300; }, 1, false},
        {"rejecting notification", [](xp::FrameHead &f, Raw &) { f.tag |= xp::kTagReject; }, 1, false},
        {"the test's queue as source",
         [other](xp::FrameHead &f, Raw &) {
             // Handle, node and SAP agree with one another, since `other` was opened on SAP 2 in
             // VDC 1. All that is wrong is that the queue belongs to the test process.
             f.src = other;
             f.node = mts_node_for_vdc(1, 0);
             f.sap = 2;
         },
         1, false},
        {"its queue with another address", [](xp::FrameHead &f, Raw &) { f.node = mts_node_for_vdc(1, 0); }, 1, false},
        {"its queue with another SAP", [](xp::FrameHead &f, Raw &) { f.sap = 2; }, 1, false},
        {"no source", [](xp::FrameHead &f, Raw &) { f.src = 0; }, 1, false},
        {"a handle nobody opened", [](xp::FrameHead &f, Raw &r) { f.src = r.own + 100000; }, 1, false},
        {"its queue that closed before the frame was read",
         [](xp::FrameHead &f, Raw &r) {
             xp::Reply rp;
             if (r.call(xp::Op::open, kSap, 1, kNode, 16, &rp) != 0) return;
             // The frame names a second queue, which is closed again before the frame is
             // published. It is still expected to be taken: a sender may close right after
             // sending.
             f.src = rp.a;
             r.call(xp::Op::close, rp.a, 0, 0, 0, &rp);
         },
         1, true},
        {"more published than written", [](xp::FrameHead &, Raw &) {}, 1000000,
         true},  // what follows the one written is dropped
    };
    // A refused frame shows only as a receive that times out, so a short limit keeps the many
    // refused cases quick.
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 50);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Child peer([&](Child &ch) -> int {
            Raw raw;
            XCHECK(raw.start(q));
            // Sequence 0 at offset 0 fits a slot just attached. Each case has its own child and
            // Raw, so neither number carries over from the case before.
            xp::FrameHead f = raw.frame("payload", 0);
            c.spoil(f, raw);
            raw.publish(0, f, "payload", c.frames);
            ch.tell("published");
            // The peer stays attached until the checks are done, so a refusal cannot come from its
            // having gone away.
            XCHECK(ch.listen() == "end");
            return 0;
        });
        // Waiting here puts the frame in the ring before the receive starts, so a time-out means
        // refused and not late.
        ASSERT_EQ(peer.hear(), "published");
        mts_msg_t m = prepared();
        const uint32_t rc = fu_mts_recv(q, &m, nullptr);
        if (c.taken) {
            ASSERT_EQ(rc, 0u);
            EXPECT_EQ(xt::payload_of(m), "payload");
            mts_addr_t addr{};
            // The second queue of the closing case was opened with the same node and SAP as the
            // first, so one expectation serves all taken cases.
            ASSERT_EQ(mts_saddr_get(&m, &addr), 0u);
            EXPECT_EQ(addr.node, kNode);
            EXPECT_EQ(addr.sap, kSap);
            fu_mts_drop(q, &m);
        } else {
            EXPECT_EQ(rc, static_cast<uint32_t>(ETIMEDOUT));
        }
        // Refused frames must not linger in the count either. In the last case 1000000 frames are
        // claimed and one is written, and still nothing is left pending.
        EXPECT_EQ(mts_queue_pending(q), 0u);
        peer.say("end");
        EXPECT_EQ(peer.wait(), 0);
    }
    // Its room came back: a well-behaved sender still gets through.
    const uint32_t s = mts_queue_open(3, 1, 0);
    EXPECT_EQ(xt::send(s, "fine"), 1);
    EXPECT_EQ(xt::take(q), "fine");
}

// A notification names the VDC it is for; the receiver takes it only when
// its source queue serves that VDC. Here VDC 2 is shared with VDC 1, so the
// test's queue of VDC 1 serves VDC 2, and so does a VDC 1 sender; a sender
// of VDC 3 does not, whatever its frame says.
TEST_F(HostilePeer, ANotificationForAVdcItsSourceDoesNotServeIsRefused) {
    const uint32_t q = xt::open_registered(1);
    ASSERT_NE(xt::be_vdc_manager(), 0u);
    ASSERT_EQ(mts_vdc_share(1, 2, 1), 0u);
    struct Case {
        const char *what;
        uint16_t source_vdc;  // of the peer's queue
        uint16_t claimed;     // the frame's VDC
        bool taken;
    };
    const Case cases[] = {
        {"a source of the VDC it claims", 2, 2, true},
        {"a source the claimed VDC is shared with", 1, 2, true},
        {"a source of another VDC", 3, 2, false},
    };
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 50);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Child peer([&](Child &ch) -> int {
            Raw raw;
            XCHECK(raw.start(q));
            xp::Reply rp;
            const uint32_t node = mts_node_for_vdc(c.source_vdc, 0x63);  // a queue's node names its VDC
            XCHECK(raw.call(xp::Op::open, kSap, c.source_vdc, node, 16, &rp) == 0);
            xp::FrameHead f = raw.frame("payload", 0);
            f.src = rp.a;
            f.node = node;
            f.src_vdc = c.source_vdc;
            f.vdc = c.claimed;
            raw.publish(0, f, "payload", 1);
            ch.tell("published");
            XCHECK(ch.listen() == "end");
            return 0;
        });
        ASSERT_EQ(peer.hear(), "published");
        mts_msg_t m = prepared();
        const uint32_t rc = fu_mts_recv(q, &m, nullptr);
        if (c.taken) {
            ASSERT_EQ(rc, 0u);
            EXPECT_EQ(xt::payload_of(m), "payload");
            fu_mts_drop(q, &m);
        } else {
            EXPECT_EQ(rc, static_cast<uint32_t>(ETIMEDOUT));
        }
        EXPECT_EQ(mts_queue_pending(q), 0u);
        peer.say("end");
        EXPECT_EQ(peer.wait(), 0);
    }
    ASSERT_EQ(mts_vdc_share(1, 2, 0), 0u);
}

TEST_F(HostilePeer, FramesPublishedPastTheDepthWaitInTheRing) {
    constexpr int kDepth = 8, kFrames = 20;
    pf_set_setting(nullptr, "mts_queue_depth", kDepth);
    const uint32_t q = xt::open_registered(1);
    Child peer([q](Child &ch) -> int {
        Raw raw;
        XCHECK(raw.start(q));
        uint64_t at = 0;
        for (uint32_t i = 0; i < kFrames; ++i) {
            const std::string text = std::to_string(i);
            raw.publish(at, raw.frame(text, i), text, i + 1);
            // The step must equal the one publish() used for the tail. It is worked out per frame
            // because the text grows from one digit to two at 10.
            at += xp::frame_length(static_cast<uint32_t>(text.size()));
        }
        ch.tell("published");
        XCHECK(ch.listen() == "end");
        return 0;
    });
    ASSERT_EQ(peer.hear(), "published");
    // Twenty frames are published, but only the depth's worth, 0 to 7, counts as pending.
    EXPECT_EQ(mts_queue_pending(q), static_cast<uint32_t>(kDepth));
    mts_msg_t held[kDepth];
    for (int i = 0; i < kDepth; ++i) {
        held[i] = prepared();
        ASSERT_EQ(fu_mts_recv(q, &held[i], nullptr), 0u);
        EXPECT_EQ(xt::payload_of(held[i]), std::to_string(i));
    }
    EXPECT_EQ(mts_queue_pending(q), 0u);  // all held: no room for more
    for (mts_msg_t &m : held) fu_mts_drop(q, &m);
    // Dropping the eight made room, and the remaining twelve, 8 to 19, arrive in order: none was
    // lost or repeated while the receiver was full.
    for (int i = kDepth; i < kFrames; ++i) EXPECT_EQ(xt::take(q), std::to_string(i));
    peer.say("end");
    EXPECT_EQ(peer.wait(), 0);
}

// What the broker hands a peer is its own slot, and the queue's header
// and bell; nothing it does with them reaches another sender's ring, the
// queue's counts or its registrations.
TEST_F(HostilePeer, ReachesNothingButItsOwnSlot) {
    constexpr int kDepth = 16;
    pf_set_setting(nullptr, "mts_queue_depth", kDepth);
    const uint32_t q = xt::open_registered(1);
    // A well-behaved sender, attached first.
    Child sender([q](Child &c) -> int {
        const uint32_t s = mts_queue_open(5, 1, 0);
        XCHECK(s != 0);
        // One message per line heard, confirmed with "sent", so the test decides exactly when this
        // process sends.
        for (std::string line; (line = c.listen()) != "end";) {
            XCHECK(xt::send(s, line) == 1);
            c.tell("sent");
        }
        return 0;
    });
    // The round trip makes sure that the sender holds its slot before the peer attaches; the
    // choice of `victim` relies on it.
    sender.say("first");
    ASSERT_EQ(sender.hear(), "sent");
    ASSERT_EQ(xt::take(q), "first");
    Child peer([q](Child &ch) -> int {
        Raw raw;
        XCHECK(raw.start(q));
        const uint32_t victim = raw.slot == 0 ? 1 : 0;  // the other sender's slot
        struct Attack {
            const char *what;
            std::function<bool()> done;  // true: it got through
        };
        xp::Reply rp;
        const Attack attacks[] = {
            {"maps the queue's header for writing",
             [&] {
                 void *p = mmap(nullptr, xp::kQueueHeadBytes, PROT_READ | PROT_WRITE, MAP_SHARED, raw.header_fd, 0);
                 return p != MAP_FAILED;
             }},
            {"makes its view of the header writable",
             [&] {
                 // The cast only satisfies the compiler. The kernel refuses write access to a
                 // shared mapping whose descriptor was not opened for writing.
                 return mprotect(const_cast<xp::QueueShm *>(raw.shm), xp::kQueueHeadBytes, PROT_READ | PROT_WRITE) ==
                        0;
             }},
            {"opens the header again for writing",
             [&] {
                 // Opening through /proc makes a new open file with its own access mode, so the
                 // read-only mode of header_fd does not help here; the file itself has to refuse.
                 const std::string path = "/proc/self/fd/" + std::to_string(raw.header_fd);
                 const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
                 if (fd < 0) return false;
                 void *p = mmap(nullptr, xp::kQueueHeadBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                 const char zero[8] = {};
                 const bool wrote = pwrite(fd, zero, sizeof zero, 0) > 0;
                 close(fd);
                 return p != MAP_FAILED || wrote;
             }},
            {"writes the header", [&] { return pwrite(raw.header_fd, "x", 1, 16) > 0; }},
            {"punches a hole in the header",
             [&] {
                 // Punching a hole would zero the header without any write or mapping. Linux
                 // requires KEEP_SIZE along with it.
                 return fallocate(raw.header_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                                  static_cast<off_t>(xp::kQueueHeadBytes)) == 0;
             }},
            {"shrinks its slot under the owner", [&] { return ftruncate(raw.slot_fd, 4096) == 0; }},
            {"asks for the other sender's slot",
             [&] { return raw.call(xp::Op::slot, q, victim, 0, 0, &rp) == 0; }},
            {"gives back the other sender's slot",
             [&] { return raw.call(xp::Op::retire, q, victim, 0, 0, &rp) == 0; }},
            {"clears the queue's registration", [&] { return raw.call(xp::Op::options, q, xt::kOpc, -1u, 0, &rp) == 0; }},
            {"registers the queue for another opcode",
             [&] { return raw.call(xp::Op::options, q, xt::kOpc + 1, 0x10, 0, &rp) == 0; }},
            {"closes the queue", [&] { return raw.call(xp::Op::close, q, 0, 0, 0, &rp) == 0; }},
        };
        // Every attempt runs even if an earlier one got through, so a failure names them all in
        // one line.
        std::string through;
        for (const Attack &a : attacks)
            if (a.done()) through += std::string(a.what) + "; ";
        // And its own counters as wrong as they come: published frames wrapped past any count.
        raw.mine->frames.store(~uint64_t{0});
        // This is 2^64 - 8, a multiple of 8 just below the wrap.
        raw.mine->tail.store(~uint64_t{0} - 7);
        raw.bell->events.fetch_add(1);
        ch.tell(through.empty() ? "none" : through);
        // The peer stays attached with these counters in place while the test fills the queue
        // below.
        XCHECK(ch.listen() == "end");
        return 0;
    });
    EXPECT_EQ(peer.hear(), "none") << "what got through";
    // Asked from the owner's side, so it does not depend on what the broker answered the peer; -1
    // means no registration.
    EXPECT_EQ(mts_options_get(q, xt::kOpc), xt::kRegistered);
    EXPECT_EQ(mts_options_get(q, xt::kOpc + 1), -1);
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 50);
    EXPECT_EQ(xt::take(q), "<errno " + std::to_string(ETIMEDOUT) + ">");  // nothing of the peer's is taken
    // The queue is not full for good: the other sender and this process fill it to its depth, no further.
    const int depth = kDepth;
    const uint32_t local = mts_queue_open(6, 1, 0);
    for (int i = 0; i < depth; ++i) {
        // Even numbers come from the other process and odd ones from this one, eight each, against
        // one shared depth: after m3 four are pending. Waiting for "sent" fixes the order that the
        // takes below expect.
        if (i % 2 == 0) {
            sender.say("m" + std::to_string(i));
            ASSERT_EQ(sender.hear(), "sent") << i;
        } else {
            ASSERT_EQ(xt::send(local, "m" + std::to_string(i)), 1) << i;
        }
        EXPECT_EQ(mts_queue_pending(q), static_cast<uint32_t>(i + 1));
    }
    // A full queue gives 0 with ENOBUFS, and the takes below show that "over" left nothing behind.
    EXPECT_EQ(xt::send(local, "over"), 0);
    EXPECT_EQ(mts_errno_get(local), ENOBUFS);
    for (int i = 0; i < depth; ++i) EXPECT_EQ(xt::take(q), "m" + std::to_string(i));
    EXPECT_EQ(mts_queue_pending(q), 0u);
    peer.say("end");
    EXPECT_EQ(peer.wait(), 0);
    sender.say("end");
    EXPECT_EQ(sender.wait(), 0);
}

// A local user other than the queues' owner: the transport's directory,
// socket and the broker's descriptors are closed to it.
TEST_F(HostilePeer, AnotherUserReachesNoQueue) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    const uint32_t q = xt::open_registered(1);
    ASSERT_NE(q, 0u);
    std::ifstream lock(xt::use_xproc() + "/mts/broker.lock");
    long broker = 0;
    lock >> broker;
    // Stops here if no process id could be read, before the paths below are built from it.
    ASSERT_GT(broker, 0);
    const std::string sock_path = xt::use_xproc() + "/mts/broker.sock";
    const std::string broker_fds = "/proc/" + std::to_string(broker) + "/fd";
    // Built before the child starts; inside it getpid() would name the child itself.
    const std::string our_fds = "/proc/" + std::to_string(getpid()) + "/fd";
    Child other([&](Child &c) -> int {
        // The user id goes last, because without root the groups could no longer be changed.
        // Setting the real, effective and saved ids together leaves no way back.
        XCHECK(setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
               setresuid(65534, 65534, 65534) == 0);
        std::string through;
        struct sockaddr_un addr;
        socklen_t len;
        const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (xp::unix_address(sock_path, &addr, &len) &&
            connect(s, reinterpret_cast<struct sockaddr *>(&addr), len) == 0)
            through += "connected to the broker; ";
        for (const std::string &dir : {broker_fds, our_fds})
            if (access(dir.c_str(), R_OK | X_OK) == 0) through += "reads " + dir + "; ";
        c.tell(through.empty() ? "none" : through);
        return 0;
    });
    EXPECT_EQ(other.hear(), "none");
    EXPECT_EQ(other.wait(), 0);
}

}  // namespace

// ---- forged SDB updates ----
//
// A publisher process publishes an SDB; this process subscribes to it
// and applies each update's context as the client library does
// (sdb_refresh_context). A hostile process of the same user sends it
// copies of an update whose token it moved ahead, from wherever it can
// open a queue. None may move the subscriber's context; the publisher's
// next real update still must.

namespace forged {

constexpr uint32_t kUpd = 4310;
constexpr uint32_t kPubSap = 40;
constexpr uint32_t kSubSap = 41;
constexpr uint32_t kHostileSap = 42;
constexpr uint32_t kSdbSap = 0xDB00;  // the SDB library's own queues
const char kUri[] = "volatile:/dev/shm/forged_updates";

uint64_t held_seq() {
    sdb_stub_open_info_t info{};
    if (sdb_stub_open_info(kUri, &info) != 0 || info.has_context == 0) return 0;
    uint64_t seq = 0;
    for (int i = 8; i < 16; ++i) seq = seq << 8 | info.context[i];
    return seq;
}

// An update's payload as the publisher builds it, with its token `ahead` past the SDB's own.
std::string update_payload(uint64_t ahead, const std::string &data) {
    uint8_t token[SDB_TOKEN_LEN];
    uint32_t len = 0;
    if (sdb_pub_context(kUri, token, sizeof token, &len) != 0) return "";
    uint64_t seq = 0;
    for (int i = 8; i < 16; ++i) seq = seq << 8 | token[i];
    seq += ahead;
    for (int i = 15; i >= 8; --i, seq >>= 8) token[i] = static_cast<uint8_t>(seq);
    const sdb_area_item_t item{kUri, token, SDB_TOKEN_LEN};
    uint8_t area[2048];
    if (sdb_area_build(&item, 1, area, sizeof area, &len) != 0) return "";
    return std::string(reinterpret_cast<const char *>(area), len) + data;
}

}  // namespace forged

TEST_F(HostilePeer, ForgedUpdatesNeverMoveTheSubscribersContext) {
    using namespace forged;
    ASSERT_EQ(sdb_pub_create(kUri), 0u);
    fu_global.sap = kSubSap;
    const uint32_t q = xt::open_registered(kSubSap, 1, kUpd);
    ASSERT_NE(q, 0u);
    ASSERT_EQ(sdb_open(kUri, SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);

    Child publisher([](Child &c) -> int {
        const uint32_t pq = mts_queue_open(kPubSap, 1, 0);
        XCHECK(pq != 0);
        for (std::string line; (line = c.listen()) == "publish";) {
            XCHECK(sdb_pub_publish(pq, kUpd, kUri, "real", 4, nullptr) == 0);
            c.tell("published");
        }
        return 0;
    });
    auto publish = [&] {
        publisher.say("publish");
        return publisher.hear() == "published";
    };

    struct Case {
        const char *what;
        uint32_t sap;      // the queue the hostile process sends from
        uint64_t ahead;    // how far its token runs ahead of the SDB's
    };
    const Case cases[] = {
        {"the publisher's SAP, token 1000 ahead", kPubSap, 1000},
        {"a SAP of its own, token 1000 ahead", kHostileSap, 1000},
        {"the SDB library's SAP, token 1000 ahead", kSdbSap, 1000},
        {"a SAP of its own, the SDB's own token, data of its own", kHostileSap, 0},
    };
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 300);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The real update first: the subscriber is where the publisher is.
        ASSERT_TRUE(publish());
        mts_msg_t m = xt::prepared();
        ASSERT_EQ(fu_mts_recv(q, &m, nullptr), 0u);
        ASSERT_EQ(sdb_refresh_context(&m), 0u);
        fu_mts_drop(q, &m);
        const uint64_t before = held_seq();
        ASSERT_NE(before, 0u);

        Child hostile([&c](Child &ch) -> int {
            const uint32_t hq = mts_queue_open(c.sap, 1, 0);
            if (hq == 0) {
                ch.tell("refused errno " + std::to_string(errno));
                return 0;
            }
            const std::string forged = update_payload(c.ahead, "forged");
            XCHECK(!forged.empty());
            ch.tell(xt::send(hq, forged, kUpd) >= 1 ? "sent" : "not sent");
            XCHECK(ch.listen() == "end");
            return 0;
        });
        const std::string got = hostile.hear();
        std::string took = "nothing";
        if (got == "sent") {
            m = xt::prepared();
            if (fu_mts_recv(q, &m, nullptr) == 0) {
                took = sdb_refresh_context(&m) == 0 ? "its context" : "it was refused";
                fu_mts_drop(q, &m);
            }
        }
        // What the hostile process got: a queue at a SAP that is another
        // process's is refused; from anywhere else its context is not taken.
        if (c.sap == kPubSap)
            EXPECT_EQ(got, "refused errno " + std::to_string(EADDRINUSE));
        else
            EXPECT_EQ(got, "sent");
        EXPECT_NE(took, "its context");
        EXPECT_EQ(held_seq(), before);
        hostile.say("end");
        EXPECT_EQ(hostile.wait(), 0);

        // What the subscriber still gets: the publisher's next update.
        ASSERT_TRUE(publish());
        m = xt::prepared();
        ASSERT_EQ(fu_mts_recv(q, &m, nullptr), 0u);
        EXPECT_EQ(sdb_refresh_context(&m), 0u);
        EXPECT_EQ(xt::payload_of(m).substr(xt::payload_of(m).size() - 4), "real");
        fu_mts_drop(q, &m);
        EXPECT_EQ(held_seq(), before + 1);
    }
    publisher.say("end");
    EXPECT_EQ(publisher.wait(), 0);
}

// ---- forged token-query answers ----
//
// A subscriber asks the SDB's publisher for its token and waits for the
// response to that query, by the query's request/response token, as the
// client library does. A hostile process of the same user answers first
// with a token 1,000 ahead of the SDB's: straight into the subscriber's
// ring with the query's token, as a response to a request it made up
// naming the subscriber's queue, or, registered for the query opcode
// itself, through the public calls. None of its answers gives the
// subscriber a context, none is left waiting in its queue; the
// publisher's answer that follows is still taken.

namespace answers {

constexpr uint32_t kQry = 4320;
constexpr uint32_t kPubSap = 43, kSubSap = 44, kHostileSap = 45;
const char kUri[] = "volatile:/dev/shm/forged_answers";

uint64_t seq_of(const uint8_t *token) {
    uint64_t seq = 0;
    for (int i = 8; i < 16; ++i) seq = seq << 8 | token[i];
    return seq;
}

// The SDB's context area, its token `ahead` of the SDB's own.
std::string area(uint64_t ahead) {
    uint8_t token[SDB_TOKEN_LEN];
    uint32_t len = 0;
    if (sdb_pub_context(kUri, token, sizeof token, &len) != 0) return "";
    uint64_t seq = seq_of(token) + ahead;
    for (int i = 15; i >= 8; --i, seq >>= 8) token[i] = static_cast<uint8_t>(seq);
    const sdb_area_item_t item{kUri, token, SDB_TOKEN_LEN};
    uint8_t buf[2048];
    if (sdb_area_build(&item, 1, buf, sizeof buf, &len) != 0) return "";
    return std::string(reinterpret_cast<const char *>(buf), len);
}

// What a subscriber takes from an answer: the sequence of its first
// context, or why it has none.
std::string context_of(mts_msg_t *m) {
    sdb_context_entry_t *entries = nullptr;
    uint32_t count = 0, len = 0;
    const uint32_t rc = sdb_get_context(m, &entries, &count, &len);
    if (rc != 0) return "refused " + std::to_string(rc);
    if (count == 0 || entries[0].token == nullptr || entries[0].token->len != SDB_TOKEN_LEN) return "no context";
    return "seq " + std::to_string(seq_of(entries[0].token->bytes));
}

enum class How { ring, made_up, registered };

}  // namespace answers

TEST_F(HostilePeer, ForgedTokenQueryAnswersAreNeverTaken) {
    using namespace answers;
    ASSERT_EQ(sdb_pub_create(kUri), 0u);
    uint8_t real[SDB_TOKEN_LEN];
    uint32_t real_len = 0;
    ASSERT_EQ(sdb_pub_context(kUri, real, sizeof real, &real_len), 0u);
    const std::string real_seq = "seq " + std::to_string(seq_of(real));
    const uint32_t q = mts_queue_open(kSubSap, 1, 0);
    ASSERT_NE(q, 0u);

    // The publisher answers each query it receives with the SDB's own context, when told to.
    Child publisher([](Child &c) -> int {
        const uint32_t pq = xt::open_registered(kPubSap, 1, kQry);
        XCHECK(pq != 0);
        c.tell("ready");
        for (std::string line; (line = c.listen()) == "answer";) {
            mts_msg_t query = xt::prepared();
            XCHECK(fu_mts_recv(pq, &query, nullptr) == 0);
            uint32_t len = 0;
            XCHECK(sdb_get_context_len(kUri, &len) == 0);
            std::string buf(len, '\0');
            XCHECK(sdb_set_context(kUri, buf.data()) == 0);
            XCHECK(fu_mts_send_response(pq, buf.data(), len, &query, 0) == 0);
            fu_mts_drop(pq, &query);
            c.tell("answered");
        }
        return 0;
    });
    ASSERT_EQ(publisher.hear(), "ready");

    struct Case {
        const char *what;
        How how;
    };
    const Case cases[] = {
        {"the query's token, written into the subscriber's ring", How::ring},
        {"a response to a request it made up naming the subscriber's queue", How::made_up},
        {"registered for the query opcode, answering first", How::registered},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Child hostile([&c, q](Child &ch) -> int {
            Raw raw;
            uint32_t hq = 0;
            if (c.how == How::ring) {
                XCHECK(raw.start(q));
            } else {
                hq = c.how == How::registered ? xt::open_registered(kHostileSap, 1, kQry)
                                              : mts_queue_open(kHostileSap, 1, 0);
                XCHECK(hq != 0);
            }
            ch.tell("ready");
            const std::string token = ch.listen();
            const std::string forged = area(1000);
            XCHECK(!forged.empty());
            if (c.how == How::ring) {
                xp::FrameHead f = raw.frame(forged, 0);
                f.tag = xp::kFrameMagic | static_cast<uint32_t>(pf::mts::Kind::response);
                f.opcode = kQry;
                f.token = static_cast<uint32_t>(std::stoul(token));
                raw.publish(0, f, forged, 1);
                ch.tell("sent");
            } else {
                mts_msg_t request = xt::prepared();
                if (c.how == How::made_up)
                    XCHECK(pf_msg_make(&request, kQry, "?", 1, mts_node_for_vdc(1, 0), kSubSap, 0) == 0);
                else
                    XCHECK(fu_mts_recv(hq, &request, nullptr) == 0);
                const uint32_t rc =
                    fu_mts_send_response(hq, forged.data(), static_cast<uint32_t>(forged.size()), &request, 0);
                ch.tell(rc == 0 ? "sent" : "errno " + std::to_string(rc));
            }
            XCHECK(ch.listen() == "end");
            return 0;
        });
        ASSERT_EQ(hostile.hear(), "ready");

        // The query, as the subscriber sends it.
        std::string query(260, '\0');
        memcpy(query.data() + 4, kUri, sizeof kUri);
        mts_msg_t sent = xt::prepared();
        ASSERT_GE(xt::send(q, query, kQry, &sent), 1);
        const uint32_t token = mts_rr_token_get(&sent);
        ASSERT_NE(token, 0u);
        const fu_mts_recv_sel_t sel = xt::response_to(token);
        hostile.say(std::to_string(token));
        EXPECT_EQ(hostile.hear(), "sent") << "what the hostile process got";

        // Before the publisher answers: nothing the subscriber takes as a context.
        pf_set_setting(nullptr, "mts_recv_timeout_ms", 300);
        mts_msg_t m = xt::prepared();
        std::string took = "nothing";
        if (fu_mts_recv(q, &m, &sel) == 0) {
            took = context_of(&m);
            fu_mts_drop(q, &m);
        }
        EXPECT_TRUE(took == "nothing" || took.rfind("refused ", 0) == 0) << took;

        // What the subscriber still gets: the publisher's answer, and nothing else.
        pf_set_setting(nullptr, "mts_recv_timeout_ms", 5000);
        publisher.say("answer");
        ASSERT_EQ(publisher.hear(), "answered");
        m = xt::prepared();
        ASSERT_EQ(fu_mts_recv(q, &m, &sel), 0u);
        EXPECT_EQ(context_of(&m), real_seq);
        fu_mts_drop(q, &m);
        pf_set_setting(nullptr, "mts_recv_timeout_ms", 50);
        EXPECT_EQ(xt::take(q), "<errno " + std::to_string(ETIMEDOUT) + ">") << "left waiting in the queue";
        hostile.say("end");
        EXPECT_EQ(hostile.wait(), 0);
    }
    publisher.say("end");
    EXPECT_EQ(publisher.wait(), 0);
}

// ---- control operations ----
//
// Which process is the VDC manager and which services are global is the
// device's configuration; a process's own claim (its service type) gives
// it nothing, and nobody else shares or unshares VDCs.

namespace control {

constexpr uint32_t kManagerSap = 90, kGlobalSap = 91, kHostileSap = 92, kServiceSap = 93, kPubSap = 94;
constexpr int kSends = 10;

// Of kSends notifications a sender of VDC 2 sends, how many a registered queue of VDC 1 gets.
int through(uint32_t pub2, uint32_t q) {
    int n = 0;
    for (int i = 0; i < kSends; ++i) xt::send(pub2, "v2");
    while (mts_queue_pending(q) != 0 && xt::take(q) == "v2") ++n;
    return n;
}

}  // namespace control

TEST_F(HostilePeer, OnlyTheConfiguredVdcManagerSharesAndOnlyConfiguredServicesServeEveryVdc) {
    using namespace control;
    ASSERT_EQ(pf_device_config("# this device\nvdc-manager 90\nglobal 91\n"), 0);
    const uint32_t service = xt::open_registered(kServiceSap, 1);  // a service of VDC 1
    const uint32_t pub2 = mts_queue_open(kPubSap, 2, 0);            // a sender of VDC 2
    ASSERT_NE(service, 0u);
    ASSERT_NE(pub2, 0u);
    Child manager([](Child &c) -> int {
        XCHECK(mts_queue_open(kManagerSap, 1, 0) != 0);
        for (std::string line; (line = c.listen()) != "end";)
            c.tell(std::to_string(mts_vdc_share(1, 2, line == "share" ? 1 : 0)));
        return 0;
    });
    struct Attack {
        const char *what;
        std::function<std::string()> act;  // in the hostile process: what it got
        const char *got;
    };
    const Attack attacks[] = {
        {"shares VDC 2 with VDC 1", [] { return std::to_string(mts_vdc_share(1, 2, 1)); }, "1"},
        {"unshares VDC 2 from VDC 1", [] { return std::to_string(mts_vdc_share(1, 2, 0)); }, "1"},
        {"calls itself a global service", [] {
             pf_set_srv_type(1);  // as PLATFORM_SRV_TYPE=1 in its environment
             const uint32_t q = mts_queue_open(kHostileSap, 1, 0);
             return q == 0 ? std::to_string(errno) : "a queue of every VDC";
         }, "1"},
        {"takes the VDC manager's SAP in another VDC", [] {
             const uint32_t q = mts_queue_open(kManagerSap, 3, 0);
             return q == 0 ? std::to_string(errno) : "a queue";
         }, "98"},
    };
    static_assert(EPERM == 1 && EADDRINUSE == 98);
    for (const Attack &a : attacks) {
        SCOPED_TRACE(a.what);
        // The VDC manager shares for the unshare case, and takes its share back after.
        const bool shared = std::string(a.what).rfind("unshares", 0) == 0;
        if (shared) {
            manager.say("share");
            ASSERT_EQ(manager.hear(), "0");
        }
        Child hostile([&a](Child &c) -> int {
            XCHECK(mts_queue_open(kHostileSap + 100, 1, 0) != 0);
            c.tell(a.act());
            XCHECK(c.listen() == "end");
            return 0;
        });
        EXPECT_EQ(hostile.hear(), a.got) << "what the hostile process got";
        EXPECT_EQ(through(pub2, service), shared ? kSends : 0) << "what the service of VDC 1 gets of VDC 2";
        hostile.say("end");
        EXPECT_EQ(hostile.wait(), 0);
        if (shared) {
            manager.say("unshare");
            ASSERT_EQ(manager.hear(), "0");
        }
        EXPECT_EQ(through(pub2, service), 0);
    }
    // The configured global service serves every VDC.
    pf_set_srv_type(1);
    const uint32_t global = xt::open_registered(kGlobalSap, 1);
    pf_set_srv_type(2);
    ASSERT_NE(global, 0u);
    EXPECT_EQ(through(pub2, global), kSends);
    manager.say("end");
    EXPECT_EQ(manager.wait(), 0);
}

// A share or unshare notification tells a service to open or close its
// copies of a VDC's records: only the configured VDC manager's reach it. A
// peer that sends one itself, from a queue of its own, is passed over.
TEST_F(HostilePeer, OnlyTheConfiguredVdcManagersShareNotificationsReachAService) {
    using namespace control;
    constexpr uint32_t kShareOpc = 20511, kGsyncShareOpc = 10263;
    ASSERT_EQ(pf_device_config("vdc-manager 90\n"), 0);
    const uint32_t service = xt::open_registered(kServiceSap, 1, kShareOpc);
    ASSERT_NE(service, 0u);
    ASSERT_EQ(mts_options_set(service, kGsyncShareOpc, xt::kRegistered), 0u);
    ASSERT_EQ(mts_options_set(service, xt::kOpc, xt::kRegistered), 0u);
    struct Case {
        const char *what;
        uint32_t sap;  // of the sender's queue, in VDC 1
        uint32_t opcode;
        bool delivered;
    };
    const Case cases[] = {
        {"the VDC manager's share", kManagerSap, kShareOpc, true},
        {"the VDC manager's gsync share", kManagerSap, kGsyncShareOpc, true},
        {"a peer's forged share", kHostileSap, kShareOpc, false},
        {"a peer's forged gsync share", kHostileSap, kGsyncShareOpc, false},
        {"a peer's own opcode", kHostileSap, xt::kOpc, true},
    };
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 50);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Child sender([&c](Child &ch) -> int {
            const uint32_t q = mts_queue_open(c.sap, 1, 0);
            XCHECK(q != 0);
            ch.tell(std::to_string(xt::send(q, "share 3", c.opcode)));
            XCHECK(ch.listen() == "end");
            return 0;
        });
        EXPECT_EQ(sender.hear(), "1") << "receivers the sender counted";
        mts_msg_t m = prepared();
        const uint32_t rc = fu_mts_recv(service, &m, nullptr);
        if (c.delivered) {
            ASSERT_EQ(rc, 0u);
            EXPECT_EQ(xt::payload_of(m), "share 3");
            fu_mts_drop(service, &m);
        } else {
            EXPECT_EQ(rc, static_cast<uint32_t>(ETIMEDOUT));
        }
        EXPECT_EQ(mts_queue_pending(service), 0u);
        sender.say("end");
        EXPECT_EQ(sender.wait(), 0);
    }
}

// ---- limits of one client ----
//
// A peer that takes all it can of the broker's tables sits at limits of
// its own; the well-behaved service beside it still opens, sends and
// receives.

namespace limits {

// A connection to the broker, greeted or not; -1 when refused.
int connection(bool hello, int *refused = nullptr) {
    struct sockaddr_un addr;
    socklen_t len;
    if (!xp::unix_address(xt::use_xproc() + "/mts/broker.sock", &addr, &len)) return -1;
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, reinterpret_cast<struct sockaddr *>(&addr), len) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    if (!hello) return s;
    const xp::Request rq{xp::kProtoMagic, static_cast<uint32_t>(xp::Op::hello), xp::kVersion, 0, 0, 0};
    xp::Reply rp{};
    int fds[xp::kMaxFds];
    if (!xp::send_packet(s, &rq, sizeof rq, -1) || xp::recv_packet(s, &rp, sizeof rp, fds, xp::kMaxFds) != 0 ||
        rp.err != 0) {
        if (refused != nullptr) *refused = rp.err;
        close(s);
        return -1;
    }
    for (const int fd : fds)
        if (fd >= 0) close(fd);
    return s;
}

// A slot of `queue` for connection `s`: the broker's answer (0: taken).
int attach(int s, uint32_t queue) {
    const xp::Request rq{xp::kProtoMagic, static_cast<uint32_t>(xp::Op::attach), queue, 0, 0, 0};
    xp::Reply rp{};
    int fds[xp::kMaxFds];
    if (!xp::send_packet(s, &rq, sizeof rq, -1) || xp::recv_packet(s, &rp, sizeof rp, fds, xp::kMaxFds) != 0)
        return EPIPE;
    for (const int fd : fds)
        if (fd >= 0) close(fd);
    return rp.err;
}

// Queues opened on connection `s` at `sap` until refused; how many, and the last answer.
std::pair<uint32_t, int> open_all(int s, uint32_t sap, uint32_t at_most) {
    uint32_t n = 0;
    for (; n < at_most; ++n) {
        const xp::Request rq{xp::kProtoMagic, static_cast<uint32_t>(xp::Op::open), sap, 1, kNode, 16};
        xp::Reply rp{};
        int fds[xp::kMaxFds];
        if (!xp::send_packet(s, &rq, sizeof rq, -1) || xp::recv_packet(s, &rp, sizeof rp, fds, xp::kMaxFds) != 0)
            return {n, EPIPE};
        for (const int fd : fds)
            if (fd >= 0) close(fd);
        if (rp.err != 0) return {n, rp.err};
    }
    return {n, 0};
}

// This process's transport opens queues at `sap` until refused: their handles.
std::vector<uint32_t> own_queues(uint32_t sap) {
    std::vector<uint32_t> own;
    for (uint32_t q; own.size() < 2000 && (q = mts_queue_open(sap, 1, 0)) != 0;) own.push_back(q);
    return own;
}

// Descriptors the broker holds (/proc/<broker>/fd, which takes ptrace
// rights over it: root's, as the tests run); -1 when it cannot be read.
int broker_fds() {
    std::ifstream lock(xt::use_xproc() + "/mts/broker.lock");
    int pid = 0;
    if (!(lock >> pid) || pid <= 0) return -1;
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

// What one process at its limits may make the broker hold: two
// descriptors a queue, one a slot it sends through, one a slot left in
// its queues by a sender that exited (up to 256, and then one more in
// each queue that held none), one a connection, and itself.
constexpr int kProcessFds = 2 * 512 + 256 + 256 + 512 + 4 + 1;

}  // namespace limits

TEST_F(HostilePeer, APeerAtItsLimitsLeavesRoomForEveryoneElse) {
    const uint32_t q = xt::open_registered(1);  // the legitimate service's queue
    ASSERT_NE(q, 0u);
    struct Attack {
        const char *what;
        std::function<std::string()> act;  // in the hostile process: how far it got
        const char *got;
    };
    const Attack attacks[] = {
        {"opens queues until refused",
         [] {
             uint32_t n = 0;
             while (mts_queue_open(60, 1, 0) != 0) ++n;
             return std::to_string(n) + " then errno " + std::to_string(errno);
         },
         "512 then errno 122"},
        {"connects over and over, never saying hello",
         [] {
             std::vector<int> socks;
             for (int i = 0; i < 1100; ++i) {
                 const int s = limits::connection(false);
                 if (s < 0) break;
                 socks.push_back(s);
             }
             // A shed connection is told why at once; a kept one hears
             // nothing until the broker closes it for want of a hello.
             uint32_t told = 0, unheard = 0;
             for (const int s : socks) {
                 xp::Reply rp{};
                 const ssize_t n = recv(s, &rp, sizeof rp, 0);
                 if (n == static_cast<ssize_t>(sizeof rp) && rp.err == EDQUOT) ++told;
                 else if (n == 0) ++unheard;
                 close(s);
             }
             return std::to_string(told) + " told EDQUOT, " + std::to_string(unheard) + " closed unheard";
         },
         "1096 told EDQUOT, 4 closed unheard"},
        {"attaches to the queue from connection after connection",
         [q] {
             // Connections beyond its few are refused (EDQUOT, or reset when
             // the broker sheds one before reading its hello); those it has
             // get one slot between them.
             uint32_t slots = 0, busy = 0;
             for (int i = 0; i < 70; ++i) {
                 const int s = limits::connection(true);
                 if (s < 0) continue;
                 const xp::Request rq{xp::kProtoMagic, static_cast<uint32_t>(xp::Op::attach), q, 0, 0, 0};
                 xp::Reply rp{};
                 int fds[xp::kMaxFds];
                 if (xp::send_packet(s, &rq, sizeof rq, -1) && xp::recv_packet(s, &rp, sizeof rp, fds, 3) == 0) {
                     slots += rp.err == 0;
                     busy += rp.err == EBUSY;
                     for (const int fd : fds)
                         if (fd >= 0) close(fd);
                 }
             }
             return std::to_string(slots) + " slot, " + std::to_string(busy) + " refused EBUSY";
         },
         "1 slot, 3 refused EBUSY"},
        {"holds every queue and slot it can get, from connection after connection",
         [] {
             // Its own queues, which it never reads: what is sent there stays.
             const std::vector<uint32_t> own = limits::own_queues(63);
             uint32_t queues = static_cast<uint32_t>(own.size()), slots = 0;
             int refused = 0;
             // More queues from two more connections, kept till it exits.
             for (uint32_t i = 0; i < 2; ++i)
                 if (const int s = limits::connection(true); s >= 0)
                     queues += limits::open_all(s, 100 + i, 600).first;
             for (uint32_t round = 0; round < 80; ++round) {
                 const int s = limits::connection(true);
                 if (s < 0) continue;
                 for (const uint32_t h : own) {
                     const int err = limits::attach(s, h);
                     slots += err == 0;
                     if (err != 0) refused = err;
                 }
                 close(s);  // its slots stay, for the owner to read
             }
             return std::to_string(queues) + " queues, " + std::to_string(slots) + " slots, then errno " +
                    std::to_string(refused);
         },
         "512 queues, 256 slots, then errno 122"},
        {"sends to its queues from processes it forks, each leaving its slots behind",
         [] {
             std::vector<uint32_t> own = limits::own_queues(64);
             const size_t queues = own.size();
             // Slots a process it forks takes in its queues, before exiting.
             const auto fork_sender = [&own] {
                 Child sender([&own](Child &c) -> int {
                     const int s = limits::connection(true);
                     XCHECK(s >= 0);
                     uint32_t n = 0;
                     for (const uint32_t h : own) n += limits::attach(s, h) == 0;
                     c.tell(std::to_string(n));
                     return 0;
                 });
                 const std::string n = sender.hear();
                 return sender.wait() == 0 && !n.empty() ? static_cast<uint32_t>(std::stoul(n)) : 0u;
             };
             uint32_t slots = 0;
             for (int i = 0; i < 8; ++i) slots += fork_sender();
             // A queue that holds none of what they left still takes a sender.
             mts_queue_close(own.back());
             own = {mts_queue_open(64, 1, 0)};
             return std::to_string(queues) + " queues, " + std::to_string(slots) +
                    " slots from 8 processes; a fresh queue: " + std::to_string(fork_sender());
         },
         "512 queues, 512 slots from 8 processes; a fresh queue: 1"},
    };
    static_assert(EDQUOT == 122);
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 2000);
    const int fds_before = limits::broker_fds();
    ASSERT_GT(fds_before, 0) << "the broker's descriptors cannot be counted here";
    for (const Attack &a : attacks) {
        SCOPED_TRACE(a.what);
        // What the hostile process before held is given back once it has
        // gone (its slot in our queue once we have looked at the queue).
        EXPECT_TRUE(xt::eventually([&] { return mts_queue_pending(q) == 0 && limits::broker_fds() <= fds_before; }))
            << limits::broker_fds() << " descriptors, " << fds_before << " before the attacks";
        Child hostile([&a](Child &c) -> int {
            c.tell(a.act());
            XCHECK(c.listen() == "end");
            return 0;
        });
        EXPECT_EQ(hostile.hear(), a.got) << "what the hostile process got";
        const int fds_held = limits::broker_fds() - fds_before;
        EXPECT_LE(fds_held, limits::kProcessFds) << "descriptors the broker holds for the hostile process";
        // What the legitimate service still gets: a queue, and 50 of 50 from another sender.
        Child sender([](Child &c) -> int {
            const uint32_t s = mts_queue_open(61, 1, 0);
            if (s == 0) {
                c.tell("open errno " + std::to_string(errno));
                return 0;
            }
            int sent = 0;
            for (int i = 0; i < 50; ++i) sent += xt::send(s, "m") == 1;
            c.tell(std::to_string(sent));
            return 0;
        });
        EXPECT_EQ(sender.hear(), "50");
        int got = 0;
        while (mts_queue_pending(q) != 0 && xt::take(q) == "m") ++got;
        EXPECT_EQ(got, 50);
        EXPECT_EQ(sender.wait(), 0);
        const uint32_t mine = mts_queue_open(62, 1, 0);
        EXPECT_NE(mine, 0u) << "errno " << errno;
        mts_queue_close(mine);
        hostile.say("end");
        EXPECT_EQ(hostile.wait(), 0);
    }
}

// A connection that never says hello loses its row.
TEST_F(HostilePeer, AConnectionThatNeverSaysHelloIsClosed) {
    ASSERT_NE(mts_queue_open(1, 1, 0), 0u);  // a broker to talk to
    const int s = limits::connection(false);
    ASSERT_GE(s, 0);
    struct timeval tv {xt::kWaitMs / 1000, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[64];
    EXPECT_EQ(recv(s, b, sizeof b, 0), 0) << "closed by the broker, not left to hold its row";
    close(s);
}

// Peers that filled their rings and exited: what stays in memory is
// what their queue's owner has not taken yet, not every page they wrote.
// Each peer writes round its ring while the owner takes most of it, then
// publishes a last few frames and exits; the pages of its ring outside
// those go back (its memfd's blocks, seen through a descriptor it handed
// over before it exited), and every frame left is still received.
TEST_F(HostilePeer, SendersThatExitedLeaveInMemoryOnlyWhatIsNotYetReceived) {
    const uint32_t q = xt::open_registered(1);
    ASSERT_NE(q, 0u);
    struct Case {
        uint32_t frames, unread;
    };
    // Frames of 60,000 bytes: 34 fit in one round of the ring. The third
    // leaves a span that runs over the ring's end.
    const Case cases[] = {{40, 0}, {40, 1}, {36, 3}, {50, 12}};
    const size_t kPayload = 60000;
    const auto text = [&](size_t peer, uint32_t n) {
        std::string t = std::to_string(peer) + ":" + std::to_string(n) + ":";
        t.resize(kPayload, static_cast<char>('a' + peer));
        return t;
    };
    struct Peer {
        std::unique_ptr<Child> child;
        int link = -1;     // where it hands over its slot
        int slot = -1;     // its slot, once handed over
        uint64_t head = 0, tail = 0;  // the span not taken when it exited
    };
    std::vector<Peer> peers(std::size(cases));
    for (size_t i = 0; i < peers.size(); ++i) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
        peers[i].link = sv[0];
        const Case c = cases[i];
        peers[i].child = std::make_unique<Child>([&, i, c, link = sv[1]](Child &ch) -> int {
            Raw raw;
            raw.sap = static_cast<uint32_t>(70 + i);
            XCHECK(raw.start(q));
            for (uint32_t n = 0; n < c.frames - c.unread; ++n) XCHECK(raw.append(text(i, n)));
            // Once the owner has taken those, the last ones stay in the ring.
            XCHECK(ch.listen() == "rest");
            XCHECK(xt::eventually([&] { return raw.shm->slots[raw.slot].consumed.load() == c.frames - c.unread; }));
            for (uint32_t n = c.frames - c.unread; n < c.frames; ++n) XCHECK(raw.append(text(i, n)));
            const uint64_t span[2] = {raw.shm->slots[raw.slot].head.load(), raw.tail};
            XCHECK(xp::send_packet(link, span, sizeof span, raw.slot_fd));
            XCHECK(ch.listen() == "end");
            return 0;
        });
        close(sv[1]);
    }
    // The owner takes what comes until each peer's last frames are left.
    std::map<size_t, uint32_t> next;
    uint32_t taken = 0, due = 0;
    for (const Case &c : cases) due += c.frames - c.unread;
    while (taken < due) {
        const std::string got = xt::take(q);
        const size_t peer = std::stoul(got.substr(0, got.find(':')));
        ASSERT_LT(peer, peers.size()) << got.substr(0, 20);
        ASSERT_EQ(got, text(peer, next[peer]++));
        ++taken;
    }
    for (Peer &p : peers) p.child->say("rest");
    // Blocks of 512 bytes a memfd holds; the slot's first page (its counters) stays.
    const auto bytes = [](int fd) {
        struct stat st;
        return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : ~uint64_t{0};
    };
    const auto kept = [](uint64_t head, uint64_t tail) {
        uint64_t pages = 0;
        for (uint64_t at = head & ~uint64_t{4095}; at < tail; at += 4096) ++pages;
        return xp::kSlotHeadBytes + pages * 4096;
    };
    uint64_t before = 0, bound = 0;
    for (Peer &p : peers) {
        uint64_t span[2] = {};
        ASSERT_EQ(xp::recv_packet(p.link, span, sizeof span, &p.slot), 0);
        ASSERT_GE(p.slot, 0);
        p.head = span[0];
        p.tail = span[1];
        EXPECT_GE(bytes(p.slot), xp::kRingBytes * 9 / 10) << "it wrote round its ring";
        before += bytes(p.slot);
        bound += kept(p.head, p.tail);
    }
    for (Peer &p : peers) {
        p.child->say("end");
        EXPECT_EQ(p.child->wait(), 0);
    }
    uint64_t after = 0;
    EXPECT_TRUE(xt::eventually([&] {
        after = 0;
        for (const Peer &p : peers) after += bytes(p.slot);
        return after <= bound;
    })) << "bytes the exited peers' rings hold: " << before << " before, " << after << " after, " << bound
        << " for what is not yet received";
    // Every frame left behind is still received, in order.
    std::map<size_t, uint32_t> left;
    for (size_t i = 0; i < peers.size(); ++i) left[i] = cases[i].unread;
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 2000);
    for (uint32_t n = 0, all = 0; n < due + 100; ++n) {
        all = 0;
        for (const auto &[i, k] : left) all += k;
        if (all == 0) break;
        const std::string got = xt::take(q);
        ASSERT_NE(got.find(':'), std::string::npos) << got;
        const size_t peer = std::stoul(got.substr(0, got.find(':')));
        ASSERT_LT(peer, peers.size());
        ASSERT_GT(left[peer], 0u) << "more than it left from peer " << peer;
        EXPECT_EQ(got, text(peer, next[peer]++));
        --left[peer];
    }
    for (const auto &[i, k] : left) EXPECT_EQ(k, 0u) << "frames of peer " << i << " never received";
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 300);
    EXPECT_EQ(xt::take(q), "<errno " + std::to_string(ETIMEDOUT) + ">");
    for (Peer &p : peers) {
        close(p.link);
        if (p.slot >= 0) close(p.slot);
    }
}

// A peer that published far past the queue's depth without asking, and
// exited: no sender is ever told more than the depth went through, so of
// what it left only the first depth frames are kept, in memory and in
// what the owner receives.
TEST_F(HostilePeer, ASenderThatExitedLeavesNoMoreThanTheDepthInItsRing) {
    constexpr uint32_t kDepth = 8, kFrames = 1500;
    pf_set_setting(nullptr, "mts_queue_depth", kDepth);
    const uint32_t q = xt::open_registered(1);
    ASSERT_NE(q, 0u);
    const std::string filler(1000, 'x');
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    Child peer([&](Child &) -> int {
        Raw raw;
        XCHECK(raw.start(q));
        for (uint32_t n = 0; n < kFrames; ++n) XCHECK(raw.append(std::to_string(n) + filler));
        const uint64_t span[2] = {0, raw.tail};
        XCHECK(xp::send_packet(sv[1], span, sizeof span, raw.slot_fd));
        return 0;
    });
    close(sv[1]);
    uint64_t span[2];
    int slot = -1;
    ASSERT_EQ(xp::recv_packet(sv[0], span, sizeof span, &slot), 0);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(peer.wait(), 0);
    const auto bytes = [slot] {
        struct stat st;
        return fstat(slot, &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : ~uint64_t{0};
    };
    const uint64_t frame = xp::frame_length(static_cast<uint32_t>(filler.size() + 1));
    const uint64_t bound = xp::kSlotHeadBytes + (kDepth * frame + 4095) / 4096 * 4096;
    EXPECT_TRUE(xt::eventually([&] { return bytes() <= bound; }))
        << bytes() << " bytes in its ring (it wrote " << span[1] << "), " << bound << " for " << kDepth << " frames";
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 300);
    uint32_t received = 0;
    for (std::string got; (got = xt::take(q))[0] != '<'; ++received)
        ASSERT_EQ(got, std::to_string(received) + filler);
    EXPECT_EQ(received, kDepth);
    EXPECT_EQ(mts_queue_pending(q), 0u);
    close(sv[0]);
    close(slot);
}

// ---- the default root ----
//
// The default root's name is known to every local user. Whatever is found
// there that is not this user's private directory (a link planted to a
// directory of ours, a directory another user made first), the transport
// and the stores refuse it alike, and the process says once on standard
// error what to set.
TEST_F(HostilePeer, ADefaultRootSomeoneElsePlantedIsRefusedByEveryService) {
    char tmpl[] = "/tmp/qorm_squat.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;
    const std::string target = base + "/elsewhere";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    struct Case {
        const char *what;
        std::function<bool(const std::string &root)> plant;  // false: cannot be set up here
    };
    const Case cases[] = {
        {"a link to a directory of ours", [&](const std::string &root) { return symlink(target.c_str(), root.c_str()) == 0; }},
        {"a directory of another user",
         [](const std::string &root) {
             if (geteuid() != 0) return false;
             return mkdir(root.c_str(), 0755) == 0 && chown(root.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string runtime = base + "/run" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        if (!c.plant(runtime + "/qorm_platform_root")) {
            ADD_FAILURE() << "needs root to make a directory of another user";
            continue;
        }
        const std::string err_file = runtime + ".stderr";
        Child service([&](Child &ch) -> int {
            unsetenv("PLATFORM_ROOT");
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            pf_reset();
            pf_set_root(nullptr);  // the default root, from the environment
            const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            XCHECK(fd >= 0 && dup2(fd, 2) == 2);
            const uint32_t q = mts_queue_open(1, 1, 0);
            const int transport = q == 0 ? errno : 0;
            const uint32_t sdb = sdb_pub_create("volatile:/dev/shm/squatted");
            ch.tell(std::to_string(transport) + " " + std::to_string(sdb));
            return 0;
        });
        const std::string got = service.hear();
        EXPECT_EQ(service.wait(), 0);
        const size_t space = got.find(' ');
        ASSERT_NE(space, std::string::npos) << got;
        EXPECT_NE(got.substr(0, space), "0") << "the transport took the root";
        EXPECT_EQ(got.substr(space + 1), std::to_string(SDB_ERR_STORAGE));
        std::ifstream in(err_file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("set PLATFORM_ROOT"), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
    std::filesystem::remove_all(base);
}

// ---- wake-ups ----
//
// A peer that rings a queue's bell in a loop, with nothing in its ring:
// the idle receiver waiting on the queue used to look at every ring, a
// whole CPU for the wait. Its looks now pause once the rings bring
// nothing, so the wait costs it a small part of the time it waits, and a
// message sent meanwhile still arrives.
TEST_F(HostilePeer, ABellRungInALoopCostsTheWaitingReceiverLittle) {
    const uint32_t q = xt::open_registered(1);
    Child peer([q](Child &ch) -> int {
        Raw raw;
        XCHECK(raw.start(q));
        ch.tell("ringing");
        for (;;) {
            raw.bell->events.fetch_add(1);
            xp::futex_wake_all(&raw.bell->events);
        }
    });
    ASSERT_EQ(peer.hear(), "ringing");
    const auto thread_cpu = [] {
        struct timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    constexpr int kWaitMs = 2000;
    pf_set_setting(nullptr, "mts_recv_timeout_ms", kWaitMs);
    const double before = thread_cpu();
    EXPECT_EQ(xt::take(q), "<errno " + std::to_string(ETIMEDOUT) + ">");
    const double spent = thread_cpu() - before;
    EXPECT_LT(spent, kWaitMs / 1000.0 / 4) << "CPU seconds the receiver spent on the rings";
    // What a well-behaved sender sends meanwhile still arrives.
    Child sender([](Child &c) -> int {
        const uint32_t s = mts_queue_open(5, 1, 0);
        XCHECK(s != 0 && xt::send(s, "through") == 1);
        c.tell("sent");
        return 0;
    });
    EXPECT_EQ(sender.hear(), "sent");
    EXPECT_EQ(xt::take(q), "through");
    EXPECT_EQ(sender.wait(), 0);
    peer.kill_now();
}

// ---- fairness ----
//
// Peers that pipeline 480 requests each, 120 on each of the four
// connections a process may have: a service's ordinary call made
// meanwhile waits for a turn of each connection, not for their whole
// backlogs. Handles are handed out in the order the broker serves
// opens, so the flooders' handles below the service's are the requests
// it served before the service's. The broker is held stopped while the
// backlogs and the service's call are queued, so every case starts from
// the same point: all of it waiting.
namespace fairness {

// Opens on one connection: the four within the process's quota of queues,
// and their answers fit what the broker may have unread on a connection,
// so a flooder that reads them late is not dropped for it.
constexpr int kBacklog = 120;
constexpr int kConnections = 4;
constexpr int kFlood = kBacklog * kConnections;

// The broker's pid, from its lock file.
pid_t broker_pid() {
    std::ifstream in(xt::use_xproc() + "/mts/broker.lock");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// Whether `pid` sleeps in recvmsg: a transport call that has sent its request and waits for the answer.
bool waits_for_answer(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    in >> nr;
    return nr == SYS_recvmsg;
}

// Held stopped until destroyed, whatever fails meanwhile.
struct Stopped {
    pid_t pid;
    explicit Stopped(pid_t p) : pid(p) { kill(pid, SIGSTOP); }
    void resume() {
        if (pid > 0) kill(pid, SIGCONT);
        pid = 0;
    }
    ~Stopped() { resume(); }
};

}  // namespace fairness

TEST_F(HostilePeer, AServicesCallIsAnsweredWhileFloodersStillWaitForMostOfTheirBacklog) {
    using namespace fairness;
    ASSERT_NE(mts_queue_open(1, 1, 0), 0u);  // a broker to talk to
    const pid_t broker = broker_pid();
    ASSERT_GT(broker, 0);
    for (const int flooders : {1, 4}) {
        SCOPED_TRACE(std::to_string(flooders) + " flooders");
        std::vector<std::unique_ptr<Child>> hostile;
        for (int f = 0; f < flooders; ++f)
            hostile.push_back(std::make_unique<Child>([f](Child &ch) -> int {
                int socks[kConnections];
                for (int &s : socks) XCHECK((s = limits::connection(true)) >= 0);
                ch.tell("connected");
                XCHECK(ch.listen() == "flood");
                int sent = 0;
                for (int c = 0; c < kConnections; ++c) {
                    const uint32_t sap = 70 + static_cast<uint32_t>(f * kConnections + c);
                    const xp::Request rq{xp::kProtoMagic, static_cast<uint32_t>(xp::Op::open), sap, 1, kNode, 16};
                    for (int i = 0; i < kBacklog; ++i)
                        sent += send(socks[c], &rq, sizeof rq, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof rq;
                }
                ch.tell(std::to_string(sent));
                std::string handles;
                for (const int s : socks)
                    for (int i = 0; i < kBacklog; ++i) {
                        xp::Reply rp{};
                        int fds[xp::kMaxFds];
                        XCHECK(xp::recv_packet(s, &rp, sizeof rp, fds, xp::kMaxFds) == 0);
                        for (const int fd : fds)
                            if (fd >= 0) close(fd);
                        handles += rp.err == 0 ? std::to_string(rp.a) + " " : "refused:" + std::to_string(rp.err) + " ";
                    }
                ch.tell(handles);
                XCHECK(ch.listen() == "end");
                return 0;
            }));
        for (auto &h : hostile) ASSERT_EQ(h->hear(), "connected");
        Child service([](Child &ch) -> int {
            XCHECK(mts_queue_open(110, 1, 0) != 0);  // connected, with a queue of its own
            ch.tell("connected");
            XCHECK(ch.listen() == "call");
            const uint32_t q = mts_queue_open(111, 1, 0);
            ch.tell(q != 0 ? std::to_string(q) : "errno " + std::to_string(errno));
            XCHECK(ch.listen() == "end");
            return 0;
        });
        ASSERT_EQ(service.hear(), "connected");
        Stopped stopped(broker);
        for (auto &h : hostile) h->say("flood");
        for (auto &h : hostile) ASSERT_EQ(h->hear(), std::to_string(kFlood)) << "requests the flooder queued";
        service.say("call");
        ASSERT_TRUE(xt::eventually([&] { return waits_for_answer(service.pid()); })) << "the service's call queued";
        stopped.resume();
        const std::string got = service.hear();
        ASSERT_EQ(got.find("errno"), std::string::npos) << got;
        const uint32_t handle = static_cast<uint32_t>(std::stoul(got));
        for (auto &h : hostile) {
            std::istringstream handles(h->hear());
            int answered = 0, before = 0;
            for (std::string word; handles >> word; ++answered) {
                ASSERT_EQ(word.find("refused"), std::string::npos) << word;
                before += std::stoul(word) < handle;
            }
            EXPECT_EQ(answered, kFlood) << "the flooder is served too, in the end";
            EXPECT_LT(before, kFlood / 2) << "of its requests served before the service's call";
            h->say("end");
            EXPECT_EQ(h->wait(), 0);
        }
        service.say("end");
        EXPECT_EQ(service.wait(), 0);
    }
}
