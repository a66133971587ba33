/* SPDX-License-Identifier: Apache-2.0 */
/*
 * mts_xproc.h - the cross-process transport: what the processes of one
 * platform root share.
 *
 * Chosen with PLATFORM_MTS=xproc (mts_backend.cpp). Every process using
 * it is a client of one broker, `qorm_mts_broker`, which serves the
 * control path only: queue open and close, options, and handing out the
 * shared memory of queues. Messages never pass through the broker. Each
 * call on the control path is one request and its answer, made before
 * the call returns (an option set is seen by every process then); with
 * more than one CPU the client looks for the answer, and the broker for
 * the next request, for up to 50 us before sleeping, so a burst of calls
 * (a service registering its opcodes) costs no wake-ups. An option set is
 * then answered in the client's row of the directory, after the option
 * itself, instead of by a reply: the client sends and looks there, and
 * only a broker that has not answered within the look is asked for the
 * answer (Op::answered, which follows the request, so its reply comes
 * once the option is in place).
 *
 * Files. <root>/mts/ (mode 0700, owned by the user, else refused) holds
 * broker.sock (SOCK_SEQPACKET; both ends check the peer's uid with
 * SO_PEERCRED), broker.lock (flock'ed by the live broker, holding its
 * pid), handles (the next block of queue handles, so a restarted
 * broker never hands out an old number) and shares (the directory's
 * grant words, each written as it changes, so a restarted broker routes
 * shared VDCs as the one before did; a process's reset takes back the
 * shares it made). Shared memory is memfds passed
 * over the socket, so nothing else has a name.
 *
 * Directory (one memfd per broker, written only by the broker under the
 * seqlock `seq`, odd while it writes, sealed against writing by anyone
 * else): the live clients, one record per open queue (handle, owner
 * client, SAP, VDC, node, depth, whether it serves every VDC, the sender
 * slots), every queue's opcode options (its first few in its record,
 * the rest in one open-addressing table), the VDCs the VDC manager
 * shares with each VDC, and a ring of the last kClosedRing queues closed
 * (handle, owner, address), so frames a queue sent before it closed
 * still pass their source check. `gen` is bumped
 * whenever a queue opens or closes, an option or a share changes, so
 * senders keep their receiver lists until it moves; a record's
 * `slots_gen` whenever one of its slots changes, so its owner rescans.
 * Only a queue's owner may close it, change its options or give back its
 * slots.
 *
 * Queue memory. Each object is one memfd made by the broker, its size
 * sealed, and each has one writer:
 *  - the queue's header (QueueShm), written by its owner alone: the
 *    owner maps it, then seals it against new writable mappings before
 *    the broker hands it to anyone else (refused until then). It holds
 *    the owner's view of every slot (bytes and frames consumed, frames
 *    seen published, broken) and the messages inside the owner's process;
 *  - one slot per sending process (SlotShm: its counters, then a ring of
 *    kRingBytes), written by that sender alone and read by the owner. The
 *    broker makes it on the sender's first delivery (attach), hands it to
 *    the sender and, on request, to the owner only; the owner gives it
 *    back (retire) once the sender has died and the ring is drained.
 *    Once its sender's process has exited (seen on its pidfd; without
 *    one, at its last connection's close), the broker gives back the
 *    ring's pages outside what the owner has not taken yet (fallocate
 *    PUNCH_HOLE, outside the owner's published head to the sender's
 *    tail): a dead sender leaves in memory only the frames still to be
 *    read, every one of which is kept, up to the queue's depth of them
 *    (no sender is told more went through; past them the broker writes a
 *    word no frame has, where the owner finds the slot broken);
 *  - the bell: the futex word every sender bumps, the only memory peers
 *    share for writing. A peer that plays with it can delay a wakeup, not
 *    block a delivery: a waiting receiver looks at its rings at least
 *    every kWakeSliceMs.
 * A sender writes its frame, then publishes it by raising its `frames`;
 * the owner takes frames off the rings into its process when it
 * receives, and copies them, so a payload a peer changes later is never
 * seen half-validated.
 *
 * Depth. There is no lock. A sender admits a frame when
 * inside + its own unconsumed frames + the others' frames the owner has
 * seen and not consumed stays below the depth; the owner admits its own
 * deliveries against the live counts of every slot. One sender's frames
 * hold the depth exactly. Across senders the depth holds as of the
 * owner's last look: frames published since are not counted by the
 * others, so while the owner does not receive, each sender may fill up
 * to the depth on its own, and senders racing each other may pass it by
 * a frame each. Such frames wait in their rings: the owner takes no more
 * than its depth into its process, whatever was published, and each
 * slot counts for at most the depth. Every frame a sender was told went
 * through is taken in the end: a dead sender's slot is given back only
 * once nothing is left in it, and counts for its frames until then.
 * A slot whose counters or frames make no sense is broken: discarded,
 * and counted for nothing from then on.
 *
 * Wakeups. A receiver whose bell rang kEmptyRingsBeforePause times in a
 * row with nothing new (a peer ringing it in a loop) pauses between its
 * looks, deaf to the bell, doubling up to kEmptyRingPause, until a look
 * brings something. Every delivery and close bumps the bell and wakes it
 * (FUTEX_WAKE, shared) only when the header's `waiters` is non-zero: a
 * receiver that keeps up costs its senders no system call. A receiver
 * spins a little before it sleeps only when its thread may run on more
 * than one CPU; on a single CPU it never spins, and yields once when
 * woken, so the sender that woke it goes on and its next look takes many
 * frames at once (each look takes every published frame of every slot).
 *
 * Threat model. Every service of a device runs as one user on one root,
 * so the kernel does not keep them apart; a peer may speak this protocol
 * itself and write its rings as it likes. Defended: what such a peer can
 * do through the broker and the rings. Sources are true: a SAP of a VDC
 * is one process's at a time (EADDRINUSE for another; the SDB library's
 * kSharedSap excepted, whose messages are trusted by queue), a SAP the
 * device's configuration names is one process's in every VDC, and a
 * queue's node must name its own VDC (EINVAL). Control operations follow
 * the device's configuration (device/device_config.h), never a process's
 * claim: a queue serving every VDC only for a global service's SAP, a
 * share or unshare only from the process holding the VDC manager's SAP
 * (EPERM otherwise), and a share or unshare notification reaches a
 * service only from that SAP (passed over otherwise). Each process has
 * limits of its own, over all its connections (EDQUOT beyond): 512
 * queues, 256 slots it sends through (live, or dead until it exits, so
 * connections it closes bring it no more), 4 connections, one slot in a
 * queue (EBUSY for another connection of it), a hello within a deadline,
 * and a bounded number of requests served per turn. Slots that senders
 * which exited left in a process's queues count against that owner, which
 * is the one to read them: past 256, a queue of its holding one takes no
 * new sender (ENOSPC, ENOBUFS for the sender) until the owner reads it,
 * and its other queues go on. So one process makes the broker hold at
 * most 2 x 512 + 256 + (256 + 512) + 4 + 1 descriptors (with one sender
 * to it alive at a time) and its slots pin at most 256 rings (512 MiB)
 * while it lives, and what it leaves behind is its unread frames. Not defended: a peer allowed to ptrace another
 * (below), one that writes the root's files directly (the device
 * configuration among them), one that takes a configured or a publisher's
 * SAP before its service starts (that service then fails to open,
 * visibly), and many processes at once: each has its own limits, so a
 * peer that keeps forking gets as many as it has processes alive (about
 * ten at their limits exhaust a broker limited to 20,000
 * descriptors, and each leaves its unread frames behind). Nor a sender
 * that hands its slot to another process: the ring is trimmed when the
 * slot's own sender exits, and what the other writes afterwards stays
 * until the owner reads it or gives the slot back (every page of it
 * goes then).
 *
 * Trust. Peers have the same uid; their frames are still checked before
 * use (tag, lengths inside the ring, sequence number, and the source
 * queue against the directory: it must be an open or recently closed
 * queue of the slot's process, with the stamped address and own VDC; a
 * handle the directory does not know is refused). A notification for a
 * VDC the receiving queue does not serve (an unshare that overtook it,
 * or a forged VDC) is passed over alone, and so is a response that does
 * not answer a notification of the receiving queue from a queue that
 * notification reached (each such queue answers once; the last
 * kAskedPairs deliveries of a queue to other processes are remembered):
 * request/response tokens are easy to guess. A frame that fails breaks its
 * slot. The source address is stamped by the sending side from its own
 * queue record, never from the caller. What one peer can reach is what
 * the broker hands it: its own slots, read-only headers, the bells. The
 * kernel's own boundary between processes of one uid is ptrace's: a peer
 * allowed to ptrace another (or read its /proc/<pid>/fd) reaches all it
 * has, which no layout can prevent; the broker makes itself undumpable
 * so that it, which holds every slot, is not one.
 *
 * Descriptors. The broker raises its soft limit to the hard one and
 * sizes its client and queue tables from it (two descriptors per queue,
 * one per live slot, one per client and one per process: its pidfd, by
 * which the broker sees it exit). Each process's share of them is bounded
 * by its limits (Threat model). When descriptors still run out it
 * answers with EMFILE, and a connection it cannot take is taken on a
 * spare descriptor kept for that, told EMFILE, and closed, so the
 * client sees the real error at once. A client that itself has no
 * descriptor for what a reply carries keeps its connection and queues:
 * the call that needed it fails with EMFILE (a receive that could not map
 * a new sender's ring ends so instead of timing out, and tries again at
 * each look).
 *
 * Death. The broker sees a client's socket close: the client's queues
 * are freed at once and its slots in other queues marked dead (what it
 * published stays for the owner to take before it retires the slot).
 * Its process's exit (its pidfd) moves those slots' charge to the
 * queues' owners and trims their rings to what is still unread. A
 * client sees a dead broker by a hang-up on the socket, looked for at
 * most every 100 ms, also by a waiting receiver. Its queues are then
 * gone for every other process, and sends from them fail with EBADF; for
 * a grace of 300 ms (longer than any sender takes to see the broker
 * gone) they still receive what was published before, checked against
 * the dead broker's directory, then fail with EBADF too once empty. The
 * next call starts a new broker. A forked child gets a fresh client (pthread_atfork), without
 * the parent's queues or connection.
 *
 * Socket path. A root whose mts/broker.sock does not fit a socket
 * address is reached through a descriptor of mts/ (/proc/self/fd/N/
 * broker.sock); without /proc such a root fails with ENAMETOOLONG.
 */
#ifndef PLATFORM_SRC_MTS_XPROC_H
#define PLATFORM_SRC_MTS_XPROC_H

#include <linux/futex.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "mts/mts_backend.h"

namespace pf::mts {

/* The cross-process backend of this process (a fresh one after fork); null when memory ran out. */
Backend *xproc_backend() noexcept;

namespace xproc {

constexpr uint32_t kVersion = 5;
constexpr uint32_t kMaxQueues = 4096;                         /* open queues of one root */
constexpr uint32_t kMaxClients = 1024;                        /* processes connected at once */
constexpr uint32_t kSlots = 64;                               /* sending processes per queue at once */
constexpr uint64_t kRingBytes = 2u << 20;                     /* per slot, a power of two: one largest frame fits */
constexpr uint32_t kOptionBits = 21;                          /* option table of 2^21 words */
constexpr uint32_t kOptPageBits = 9;                          /* words of 8 bytes in a page */
constexpr uint32_t kInlineOptions = 6;                        /* option words kept in a queue's record */
constexpr uint32_t kMaxOptionWords = 1u << (kOptionBits - 1); /* kept at most half full */
constexpr uint32_t kClosedRing = 16384;                       /* closed queues a source check still knows */
constexpr int kWakeSliceMs = 100;                             /* longest sleep of a waiting receiver */
/*
 * The SDB library's own SAP: every process sends its replays and resync
 * markers from a queue of its own there, so it is the one SAP many
 * processes hold at once. What comes from it is trusted by sending queue,
 * never by address (the SDB library checks it is one of its own).
 */
constexpr uint32_t kSharedSap = kSdbLibrarySap;

/* ---- directory ---- */

constexpr uint32_t kDirMagic = 0x514D4431; /* "QMD1" */

struct DirHead {
    uint32_t magic;
    uint32_t version;
    std::atomic<uint32_t> seq; /* odd while the broker writes */
    std::atomic<uint32_t> gen; /* queues or options changed */
    std::atomic<uint32_t> hw;  /* records [0, hw) may be in use */
    std::atomic<uint32_t> broker_pid;
    std::atomic<uint32_t> closed; /* queues closed: the next entry of the closed ring, modulo its size */
};

struct DirClient {
    std::atomic<uint32_t> id; /* 0 = free row */
    std::atomic<uint32_t> pid;
    /* Its last numbered options request (Request.d) as applied or refused, and the result. */
    std::atomic<uint32_t> answered;
    std::atomic<int32_t> answer_err;
};

enum SlotState : uint32_t { kSlotFree = 0, kSlotLive = 1, kSlotDead = 2 };

struct DirSlot {
    std::atomic<uint32_t> client;
    std::atomic<uint32_t> state; /* SlotState */
};

struct DirQueue {
    std::atomic<uint32_t> handle; /* 0 = free record */
    std::atomic<uint32_t> owner;  /* client id */
    std::atomic<uint32_t> sap;
    std::atomic<uint32_t> node;
    std::atomic<uint32_t> vdc;
    std::atomic<uint32_t> depth;
    std::atomic<uint32_t> slots_gen;
    std::atomic<uint32_t> flags; /* kQueueEveryVdc */
    std::atomic<uint32_t> table_words; /* its option words in the option table */
    std::atomic<uint32_t> reserved;
    /* Opcodes it may have options for, a bit each (opt_filter_bit): no bit, no option word to look for. */
    std::atomic<uint64_t> opcodes[8];
    /* Its first options, as option words (0 = free): most queues need no page of the table. */
    std::atomic<uint64_t> options[kInlineOptions];
    DirSlot slots[kSlots];
};

constexpr uint32_t kQueueEveryVdc = 1; /* a global service's queue: serves every VDC */

/* A queue that closed, as its last record had it. */
struct DirClosed {
    std::atomic<uint32_t> handle; /* 0 = none */
    std::atomic<uint32_t> owner;
    std::atomic<uint32_t> sap;
    std::atomic<uint32_t> node;
    std::atomic<uint32_t> vdc;
    std::atomic<uint32_t> flags;
};

constexpr size_t round_page(size_t n) { return (n + 4095) & ~size_t{4095}; }

constexpr size_t kDirClientsOff = 4096;
constexpr size_t kDirQueuesOff = kDirClientsOff + round_page(sizeof(DirClient) * kMaxClients);
constexpr size_t kDirOptionsOff = kDirQueuesOff + round_page(sizeof(DirQueue) * kMaxQueues);
constexpr size_t kDirGrantsOff = kDirOptionsOff + sizeof(uint64_t) * (size_t{1} << kOptionBits);
/* VDCs shared with the queues of each VDC: row w, bit v = v shared with w (as Grants). */
constexpr uint32_t kGrantWords = 9;
constexpr size_t kDirClosedOff = kDirGrantsOff + round_page(sizeof(uint32_t) * 257 * kGrantWords);
constexpr size_t kDirBytes = kDirClosedOff + round_page(sizeof(DirClosed) * kClosedRing);

/*
 * Option word: (record + 1) << 48 | opcode << 16 | options as 16 bits;
 * 0 = empty. Linear probing from opt_home(); deletions shift back, so
 * there are no tombstones.
 *
 * A queue's first kInlineOptions options are kept in its record, so
 * most queues cost no page of the table; the table has the rest. There
 * a queue's options on neighbouring opcodes (a block of 512) share one
 * home page, in opcode order, so the pages a queue costs are those its
 * options fill, not one each; the page of a block is hashed from the
 * record and the block. A sender finding receivers looks only at the
 * records whose `opcodes` bit is set for the opcode, so it touches the
 * pages of the queues that may take it, not a page for every queue.
 */
inline uint64_t opt_key(uint32_t record, uint32_t opcode) { return (uint64_t{record} + 1) << 32 | opcode; }
inline uint64_t opt_word(uint64_t key, int16_t options) { return key << 16 | static_cast<uint16_t>(options); }
inline uint64_t opt_word_key(uint64_t word) { return word >> 16; }
inline uint32_t opt_home(uint64_t key) {
    const uint32_t opcode = static_cast<uint32_t>(key);
    // Record + 1 (13 bits) above the opcode's block (23 bits): one number per block of one queue.
    const uint64_t h = ((key >> 32) << (32 - kOptPageBits) | opcode >> kOptPageBits) * 0x9E3779B97F4A7C15ull;
    const uint32_t page = static_cast<uint32_t>(h >> (64 - (kOptionBits - kOptPageBits)));
    // Turned by the hash inside the page, so blocks sharing a page do not start on the same word.
    const uint32_t word = (opcode + static_cast<uint32_t>(h >> 20)) & ((1u << kOptPageBits) - 1);
    return page << kOptPageBits | word;
}
constexpr uint32_t kOptMask = (1u << kOptionBits) - 1;

/* The bit of `opcode` in a record's `opcodes`: word (bit >> 6), bit (bit & 63). */
inline uint32_t opt_filter_bit(uint32_t opcode) {
    return static_cast<uint32_t>((uint64_t{opcode} * 0x9E3779B97F4A7C15ull) >> (64 - 9));
}

/* A view of a mapped directory. */
struct Dir {
    DirHead *head = nullptr;
    DirClient *clients = nullptr;
    DirQueue *queues = nullptr;
    std::atomic<uint64_t> *options = nullptr;
    std::atomic<uint32_t> *grants = nullptr; /* 257 rows of kGrantWords */
    DirClosed *closed = nullptr;

    void bind(void *base) {
        auto *b = static_cast<unsigned char *>(base);
        head = reinterpret_cast<DirHead *>(b);
        clients = reinterpret_cast<DirClient *>(b + kDirClientsOff);
        queues = reinterpret_cast<DirQueue *>(b + kDirQueuesOff);
        options = reinterpret_cast<std::atomic<uint64_t> *>(b + kDirOptionsOff);
        grants = reinterpret_cast<std::atomic<uint32_t> *>(b + kDirGrantsOff);
        closed = reinterpret_cast<DirClosed *>(b + kDirClosedOff);
    }

    /* The shares as they stand. Inside a read section. */
    void read_grants(Grants *out) const {
        for (uint16_t w = 1; w <= 256; ++w)
            for (uint32_t i = 0; i < kGrantWords; ++i) {
                const uint32_t word = grants[w * kGrantWords + i].load(std::memory_order_relaxed);
                for (uint32_t bit = 0; word >> bit != 0 && bit < 32; ++bit)
                    if ((word >> bit & 1u) != 0) out->set(w, static_cast<uint16_t>(i * 32 + bit), true);
            }
    }

    /* Options of `opcode` on record `record`; -1 when none. Inside a read section. */
    int16_t option(uint32_t record, uint32_t opcode) const {
        const uint32_t bit = opt_filter_bit(opcode);
        const DirQueue &q = queues[record];
        if ((q.opcodes[bit >> 6].load(std::memory_order_relaxed) >> (bit & 63) & 1) == 0) return -1;
        const uint64_t key = opt_key(record, opcode);
        for (const auto &slot : q.options) {
            const uint64_t w = slot.load(std::memory_order_relaxed);
            if (w != 0 && opt_word_key(w) == key) return static_cast<int16_t>(static_cast<uint16_t>(w));
        }
        if (q.table_words.load(std::memory_order_relaxed) == 0) return -1;
        for (uint32_t i = opt_home(key), n = 0; n <= kOptMask; i = (i + 1) & kOptMask, ++n) {
            const uint64_t w = options[i].load(std::memory_order_relaxed);
            if (w == 0) return -1;
            if (opt_word_key(w) == key) return static_cast<int16_t>(static_cast<uint16_t>(w));
        }
        return -1;
    }

    /*
     * Run `f` on a consistent directory: again while the broker writes.
     * False when it stays inconsistent for a long while (a broker killed
     * mid-write). `f` may run several times and must start afresh.
     */
    template <class F>
    bool read(F &&f) const {
        for (unsigned tries = 0; tries < 1u << 20; ++tries) {
            const uint32_t s1 = head->seq.load(std::memory_order_acquire);
            if ((s1 & 1) == 0) {
                f();
                std::atomic_thread_fence(std::memory_order_acquire);
                if (head->seq.load(std::memory_order_relaxed) == s1) return true;
            }
            if (tries > 64) sched_yield();
        }
        return false;
    }
};

/* ---- queue memory ---- */

constexpr uint32_t kQueueMagic = 0x514D5131; /* "QMQ1" */

/* The owner's view of one slot: what senders count and find room by. */
struct SlotView {
    alignas(64) std::atomic<uint64_t> head; /* bytes consumed */
    std::atomic<uint64_t> consumed;         /* frames taken or discarded */
    std::atomic<uint64_t> seen;             /* frames published, as of the owner's last look */
    std::atomic<uint32_t> broken;           /* its frames failed: counted for nothing, read no more */
};

/* The queue's header: written by its owner only. */
struct alignas(64) QueueHead {
    uint32_t magic;
    uint32_t version;
    uint32_t handle;
    uint32_t reserved;
    std::atomic<uint32_t> nslots;  /* slots [0, nslots) may be in use */
    std::atomic<uint32_t> waiters; /* receivers asleep on the bell */
    std::atomic<uint64_t> inside;  /* messages in the owner's process: waiting and held */
    std::atomic<uint64_t> waiting; /* taken off the rings, not yet received */
};

struct QueueShm {
    QueueHead head;
    SlotView slots[kSlots];
};

constexpr size_t kQueueHeadBytes = round_page(sizeof(QueueShm));

/* The bell: the one word every sender of the queue writes. */
struct Bell {
    std::atomic<uint32_t> events; /* futex word */
};
constexpr size_t kBellBytes = 4096;

/* A sender's slot: written by that sender only. */
struct SlotShm {
    alignas(64) std::atomic<uint64_t> frames; /* published frames */
    std::atomic<uint64_t> tail;               /* bytes written, frames and padding */
};
constexpr size_t kSlotHeadBytes = 4096;
constexpr size_t kSlotBytes = kSlotHeadBytes + kRingBytes;

/* ---- frames ---- */

constexpr uint32_t kFrameMagic = 0x51460000u; /* "QF" in the top half of the tag */
constexpr uint32_t kTagKindMask = 0xFFu;
constexpr uint32_t kTagReject = 0x100u;
constexpr uint32_t kKindPad = 3;

/*
 * A frame in a ring: this header, then `size` payload bytes, padded to 8.
 * A frame never wraps: a pad (tag kind 3, length up to the ring's end,
 * 8 bytes at least) fills the end instead.
 */
struct FrameHead {
    uint32_t tag;    /* kFrameMagic | kind (1 notify, 2 response, 3 pad) | kTagReject */
    uint32_t length; /* bytes of the frame, header and padding included */
    uint32_t seq;    /* the frame's number in its slot, low 32 bits */
    uint32_t src;    /* sending queue */
    uint32_t opcode;
    uint32_t token;
    uint32_t node; /* the sending queue's node and SAP */
    uint32_t sap;
    uint32_t size;    /* payload bytes */
    uint16_t vdc;     /* the VDC it is sent for */
    uint16_t src_vdc; /* the sending queue's own VDC */
};
static_assert(sizeof(FrameHead) == 40);

constexpr uint32_t frame_length(uint32_t size) {
    return static_cast<uint32_t>((sizeof(FrameHead) + size + 7) & ~size_t{7});
}
static_assert(frame_length(kMaxPayload) < kRingBytes);

/*
 * Take the frames a sender published off its ring, as the owner does:
 * `frames` and `tail` are the sender's counters (not trusted), *head and
 * *consumed the owner's own. At most `room` frames are taken; each one
 * that passes its checks (tag, lengths inside the ring and the published
 * bytes, sequence number, VDCs in range, rejects only in responses, which
 * come from their sender's own VDC) goes to `accept(const FrameHead &,
 * const unsigned char *payload)`, which takes it or passes it over, or
 * refuses it (its source) by returning false. False when the slot is to
 * be broken: what is left unread is then not to be trusted.
 */
template <class Accept>
bool take_ring(const unsigned char *ring, uint64_t frames, uint64_t tail, uint64_t *head, uint64_t *consumed,
               uint64_t room, Accept &&accept) {
    constexpr uint64_t mask = kRingBytes - 1;
    // Frames and pads are whole words of 8 bytes: a head off that is not one of ours.
    if (frames < *consumed || tail < *head || tail - *head > kRingBytes || (*head & 7) != 0) return false;
    while (*consumed < frames && room != 0) {
        const uint64_t at = *head & mask;
        // Compared as distances: counters near the top of their range must not wrap past the tail.
        if (tail - *head < 8) return false;  // published frames with nothing written for them
        uint32_t word[2];
        __builtin_memcpy(word, ring + at, sizeof word);
        if (word[0] == (kFrameMagic | kKindPad)) {
            if (word[1] != kRingBytes - at || word[1] > tail - *head) return false;
            *head += word[1];
            continue;
        }
        // The header is copied once and checked on the copy: the sender may still write.
        FrameHead f;
        if (at + sizeof f > kRingBytes) return false;
        __builtin_memcpy(&f, ring + at, sizeof f);
        const uint32_t kind = f.tag & kTagKindMask;
        if ((f.tag & ~(kTagKindMask | kTagReject)) != kFrameMagic) return false;
        if (kind != static_cast<uint32_t>(Kind::notify) && kind != static_cast<uint32_t>(Kind::response)) return false;
        if (f.size > kMaxPayload || f.length != frame_length(f.size) || at + f.length > kRingBytes ||
            f.length > tail - *head || f.seq != static_cast<uint32_t>(*consumed))
            return false;
        if (f.vdc < 1 || f.vdc > 256 || f.src_vdc < 1 || f.src_vdc > 256 || f.src == 0 || f.src == kNoQueue)
            return false;
        // Only responses reject; a response comes from the responder's own VDC.
        if (kind == static_cast<uint32_t>(Kind::notify) ? (f.tag & kTagReject) != 0 : f.vdc != f.src_vdc) return false;
        if (!accept(f, ring + at + sizeof f)) return false;
        *head += f.length;
        ++*consumed;
        --room;
    }
    return true;
}

/*
 * The receiver's source check: the frame's stamped address and own VDC
 * are those of its source queue as the directory has it, and that queue
 * is the slot's own process's (`client`).
 */
inline bool source_matches(const FrameHead &f, uint32_t client, uint32_t owner, uint32_t node, uint32_t sap,
                           uint32_t vdc) noexcept {
    return owner == client && node == f.node && sap == f.sap && vdc == f.src_vdc;
}

/*
 * The receiver's VDC check: a notification is for queue `q` when q serves
 * the VDC it was sent for and so does its sender (a queue of f.src_vdc,
 * serving every VDC when `src_every_vdc`); a response always is (whether
 * it answers a request of q is checked apart).
 */
inline bool frame_served(const QueueConfig &q, const FrameHead &f, bool src_every_vdc, const Grants &g) noexcept {
    if ((f.tag & kTagKindMask) != static_cast<uint32_t>(Kind::notify)) return true;
    if (!serves_vdc(q, f.vdc, g)) return false;
    if (f.vdc == f.src_vdc) return true;
    QueueConfig from;
    from.vdc = f.src_vdc;
    from.every_vdc = src_every_vdc;
    return serves_vdc(from, f.vdc, g);
}

/*
 * The receiver's response check. A queue remembers its latest deliveries
 * to queues of other processes as (token, receiving queue); a response is
 * for it only when it answers one of them from the queue that one
 * reached, and only once: request/response tokens are easy to guess, a
 * true source is not.
 */
struct Asked {
    uint32_t token = 0, to = 0; /* token 0: answered, or never used */
};
/* The latest deliveries of a queue that may be answered: more than any query pass has outstanding at once. */
inline constexpr uint32_t kAskedPairs = 1024;

struct AskedRing {
    std::unique_ptr<Asked[]> ring; /* kAskedPairs, made at the first delivery */
    uint64_t next = 0;             /* deliveries remembered so far */

    /* A delivery with `token` to another process's queue `to`, that may be answered. */
    void remember(uint32_t token, uint32_t to) noexcept {
        if (ring == nullptr) {
            ring.reset(new (std::nothrow) Asked[kAskedPairs]);
            if (ring == nullptr) return; /* its answers are passed over: no worse than a lost one */
        }
        ring[next % kAskedPairs] = Asked{token, to};
        ++next;
    }

    /*
     * Whether response `f` answers a remembered delivery that reached its
     * source queue and was not answered yet; it then counts as that
     * delivery's answer (the latest such one).
     */
    bool answers(const FrameHead &f) noexcept {
        if (ring == nullptr || f.token == 0) return false;
        // Newest first: an answer mostly follows its request closely.
        const uint64_t n = next < kAskedPairs ? next : kAskedPairs;
        for (uint64_t i = 1; i <= n; ++i) {
            Asked &a = ring[(next - i) % kAskedPairs];
            if (a.token == f.token && a.to == f.src) {
                a.token = 0;
                return true;
            }
        }
        return false;
    }
};

/*
 * The VDC manager's share and unshare notifications: a service acts on
 * them (opens or closes a VDC's copies), so a receiver takes them only
 * from the configured VDC manager's SAP, whatever a peer sends.
 */
constexpr uint32_t kVdcShareOpc = 20511, kVdcGsyncShareOpc = 10263;
inline bool is_share_notice(const FrameHead &f) noexcept {
    return (f.tag & kTagKindMask) == static_cast<uint32_t>(Kind::notify) &&
           (f.opcode == kVdcShareOpc || f.opcode == kVdcGsyncShareOpc);
}

/* ---- control protocol: one datagram each way ---- */

constexpr uint32_t kProtoMagic = 0x514D5031; /* "QMP1" */

enum class Op : uint32_t {
    hello = 1, /* a: version, b: pid -> a: client id, b: its row of the directory; fds: directory (read-only) */
    open,      /* a: SAP, b: VDC | kQueueEveryVdc << 16, c: node, d: depth -> a: handle, b: record; fds: header, bell */
    close,     /* a: handle (own) */
    options,   /* a: handle (own), b: opcode, c: options (int16, -1 clears), d: 0 or the request's number:
                  numbered, no reply, the answer goes into the client's directory row */
    attach,    /* a: handle -> a: slot, b: record, c: depth; fds: slot, header (sealed), bell */
    map,       /* a: handle -> b: record; fds: header (sealed) */
    retire,    /* a: handle (own), b: slot (dead) */
    slot,      /* a: handle (own), b: slot -> a: sender's client id; fds: slot */
    share,     /* a: owner VDC, b: VDC, c: 1 share / 0 unshare */
    answered,  /* -> a: the last numbered options request served, b: its result (int32) */
};

constexpr int kMaxFds = 3; /* descriptors with one datagram */

struct Request {
    uint32_t magic;
    uint32_t op;
    uint32_t a, b, c, d;
};

struct Reply {
    uint32_t magic;
    uint32_t op;
    int32_t err;
    uint32_t a, b, c;
};

/* ---- helpers (mts_xproc_common.cpp) ---- */

/* <root>/mts, made 0700 if missing; EACCES when not a private directory of this user. */
int prepare_dir(const char *root, std::string *dir) noexcept;
/* Send one datagram, with `fd` attached unless it is -1. False on failure. */
bool send_packet(int sock, const void *data, size_t size, int fd) noexcept;
/* The same with `n` (at most kMaxFds) descriptors, none when `n` is 0. */
bool send_packet(int sock, const void *data, size_t size, const int *fds, int n) noexcept;
/*
 * Receive one datagram of exactly `size` bytes; *fd gets an attached
 * descriptor (close-on-exec) or -1. 0, or an errno value (EPIPE at end).
 * A wrong size or extra descriptors fail with EPROTO, closing what came;
 * a whole datagram whose descriptors this process had no room for fails
 * with EMFILE, the data read, so the link stays in step.
 */
int recv_packet(int sock, void *data, size_t size, int *fd) noexcept;
/* The same with up to `n` (at most kMaxFds) descriptors; the rest of `fds` is -1. */
int recv_packet(int sock, void *data, size_t size, int *fds, int n) noexcept;
/* True when the peer of `sock` runs as this process's effective uid. */
bool peer_is_us(int sock) noexcept;
/* Fill a Unix socket address; false when `path` does not fit. */
bool unix_address(const std::string &path, struct sockaddr_un *addr, socklen_t *len) noexcept;
/*
 * The address of `leaf` in directory `dir`: its path when it fits, else
 * through `dirfd` (a descriptor of `dir`) in /proc/self/fd. 0, or
 * ENAMETOOLONG when neither fits or /proc is not there.
 */
int socket_address(const std::string &dir, int dirfd, const char *leaf, struct sockaddr_un *addr,
                   socklen_t *len) noexcept;

/* The broker's main loop for `root`; returns its exit status (mts_xproc_broker.cpp). */
int run_broker(const char *root) noexcept;

inline int futex_wait_until(std::atomic<uint32_t> *word, uint32_t expected, Clock::time_point deadline) noexcept {
    // steady_clock is CLOCK_MONOTONIC, which FUTEX_WAIT_BITSET takes as an absolute time.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    const long r = syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_BITSET, expected, &ts, nullptr,
                           FUTEX_BITSET_MATCH_ANY);
    return r == 0 ? 0 : errno;
}

inline void futex_wake_all(std::atomic<uint32_t> *word) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "shared counters must be address-free");

}  // namespace xproc
}  // namespace pf::mts

#endif
