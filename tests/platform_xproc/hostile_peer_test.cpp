// A peer that bypasses the transport's calls: it speaks to the broker
// itself and writes frames straight into its ring of the test's queue.
// Whatever it writes, the test process keeps running, takes only
// well-formed frames of the peer's own queues, and holds no more than
// its depth.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "mts_xproc.h"
#include "xproc_fixture.h"

namespace {

namespace xp = pf::mts::xproc;
using xt::Child;
using xt::prepared;

constexpr uint32_t kNode = 0x0A000063;
constexpr uint32_t kSap = 66;

// The raw client: connected, with a queue of its own and its slot in `target`.
struct Raw {
    int sock = -1;
    uint32_t own = 0;
    xp::QueueShm *shm = nullptr;
    unsigned char *ring = nullptr;
    uint32_t slot = 0;

    bool call(xp::Op op, uint32_t a, uint32_t b, uint32_t c, uint32_t d, xp::Reply *rp, int *fd) {
        const xp::Request rq{xp::kProtoMagic, static_cast<uint32_t>(op), a, b, c, d};
        return xp::send_packet(sock, &rq, sizeof rq, -1) && xp::recv_packet(sock, rp, sizeof *rp, fd) == 0 &&
               rp->err == 0;
    }

    bool start(uint32_t target) {
        struct sockaddr_un addr;
        socklen_t len;
        if (!xp::unix_address(xt::use_xproc() + "/mts/broker.sock", &addr, &len)) return false;
        sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (sock < 0 || connect(sock, reinterpret_cast<struct sockaddr *>(&addr), len) != 0) return false;
        xp::Reply rp;
        int fd = -1;
        if (!call(xp::Op::hello, xp::kVersion, 0, 0, 0, &rp, &fd)) return false;
        close(fd);
        if (!call(xp::Op::open, kSap, 1, kNode, 16, &rp, &fd)) return false;
        own = rp.a;
        close(fd);
        if (!call(xp::Op::attach, target, 0, 0, 0, &rp, &fd)) return false;
        slot = rp.a;
        void *head = mmap(nullptr, xp::kQueueHeadBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        void *data = mmap(nullptr, xp::kRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                          static_cast<off_t>(xp::ring_offset(slot)));
        close(fd);
        if (head == MAP_FAILED || data == MAP_FAILED) return false;
        shm = static_cast<xp::QueueShm *>(head);
        ring = static_cast<unsigned char *>(data);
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
        f.sap = kSap;
        f.vdc = 1;
        f.src_vdc = 1;
        return f;
    }

    // Frames written at `at` and published without asking for admission.
    void publish(uint64_t at, const xp::FrameHead &f, const std::string &payload, uint64_t frames) {
        memcpy(ring + at, &f, sizeof f);
        memcpy(ring + at + sizeof f, payload.data(), payload.size());
        xp::SlotHead &s = shm->slots[slot];
        s.tail.store(at + xp::frame_length(static_cast<uint32_t>(payload.size())), std::memory_order_relaxed);
        s.frames.store(frames, std::memory_order_release);
        shm->head.events.fetch_add(1);
    }
};

using HostilePeer = xt::Domain;

TEST_F(HostilePeer, OnlyWellFormedFramesOfItsOwnQueuesAreTaken) {
    const uint32_t q = xt::open_registered(1);
    const uint32_t other = mts_queue_open(2, 1, 0);  // ours: not the peer's to claim
    struct Case {
        const char *what;
        std::function<void(xp::FrameHead &)> spoil;
        uint64_t frames;  // published count
        bool taken;
    };
    const Case cases[] = {
        {"well-formed", [](xp::FrameHead &) {}, 1, true},
        {"bad tag", [](xp::FrameHead &f) { f.tag ^= 0x10000; }, 1, false},
        {"unknown kind", [](xp::FrameHead &f) { f.tag = xp::kFrameMagic | 7; }, 1, false},
        {"length beyond the payload", [](xp::FrameHead &f) { f.length += 8; }, 1, false},
        {"length short of the header", [](xp::FrameHead &f) { f.length = 8; }, 1, false},
        {"payload over 1 MiB", [](xp::FrameHead &f) { f.size = (1u << 20) + 1; }, 1, false},
        {"payload beyond the ring", [](xp::FrameHead &f) { f.size = 0xFFFFFFF0u; }, 1, false},
        {"wrong sequence", [](xp::FrameHead &f) { f.seq = 5; }, 1, false},
        {"notification from another VDC", [](xp::FrameHead &f) { f.vdc = 2; }, 1, false},
        {"its queue in another VDC", [](xp::FrameHead &f) { f.src_vdc = f.vdc = 2; }, 1, false},
        {"VDC out of range", [](xp::FrameHead &f) { f.vdc = 300; }, 1, false},
        {"rejecting notification", [](xp::FrameHead &f) { f.tag |= xp::kTagReject; }, 1, false},
        {"the test's queue as source",
         [other](xp::FrameHead &f) {
             f.src = other;
             f.node = mts_node_for_vdc(1, 0);
             f.sap = 2;
         },
         1, false},
        {"its queue with another address", [](xp::FrameHead &f) { f.node = mts_node_for_vdc(1, 0); }, 1, false},
        {"its queue with another SAP", [](xp::FrameHead &f) { f.sap = 2; }, 1, false},
        {"no source", [](xp::FrameHead &f) { f.src = 0; }, 1, false},
        {"more published than written", [](xp::FrameHead &) {}, 1000000,
         true},  // what follows the one written is dropped
    };
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 50);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Child peer([&](Child &ch) -> int {
            Raw raw;
            XCHECK(raw.start(q));
            xp::FrameHead f = raw.frame("payload", 0);
            c.spoil(f);
            raw.publish(0, f, "payload", c.frames);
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
            mts_addr_t addr{};
            ASSERT_EQ(mts_saddr_get(&m, &addr), 0u);
            EXPECT_EQ(addr.node, kNode);
            EXPECT_EQ(addr.sap, kSap);
            fu_mts_drop(q, &m);
        } else {
            EXPECT_EQ(rc, static_cast<uint32_t>(ETIMEDOUT));
        }
        EXPECT_EQ(mts_queue_pending(q), 0u);
        peer.say("end");
        EXPECT_EQ(peer.wait(), 0);
    }
    // Its room came back: a well-behaved sender still gets through.
    const uint32_t s = mts_queue_open(3, 1, 0);
    EXPECT_EQ(xt::send(s, "fine"), 1);
    EXPECT_EQ(xt::take(q), "fine");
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
            at += xp::frame_length(static_cast<uint32_t>(text.size()));
        }
        ch.tell("published");
        XCHECK(ch.listen() == "end");
        return 0;
    });
    ASSERT_EQ(peer.hear(), "published");
    EXPECT_EQ(mts_queue_pending(q), static_cast<uint32_t>(kDepth));
    mts_msg_t held[kDepth];
    for (int i = 0; i < kDepth; ++i) {
        held[i] = prepared();
        ASSERT_EQ(fu_mts_recv(q, &held[i], nullptr), 0u);
        EXPECT_EQ(xt::payload_of(held[i]), std::to_string(i));
    }
    EXPECT_EQ(mts_queue_pending(q), 0u);  // all held: no room for more
    for (mts_msg_t &m : held) fu_mts_drop(q, &m);
    for (int i = kDepth; i < kFrames; ++i) EXPECT_EQ(xt::take(q), std::to_string(i));
    peer.say("end");
    EXPECT_EQ(peer.wait(), 0);
}

}  // namespace
