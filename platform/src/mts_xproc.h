/*
 * mts_xproc.h - the cross-process transport: what the processes of one
 * platform root share.
 *
 * Chosen with PLATFORM_MTS=xproc (mts_backend.cpp). Every process using
 * it is a client of one broker, `qorm_mts_broker`, which serves the
 * control path only: queue open and close, options, and handing out the
 * shared memory of queues. Messages never pass through the broker.
 *
 * Files. <root>/mts/ (mode 0700, owned by the user, else refused) holds
 * broker.sock (SOCK_SEQPACKET; both ends check the peer's uid with
 * SO_PEERCRED), broker.lock (flock'ed by the live broker, holding its
 * pid) and handles (the next block of queue handles, so a restarted
 * broker never hands out an old number). Shared memory is memfds passed
 * over the socket, so nothing else has a name.
 *
 * Directory (one memfd per broker, written only by the broker under the
 * seqlock `seq`, odd while it writes, sealed against writing by anyone
 * else): the live clients, one record per open queue (handle, owner
 * client, SAP, VDC, node, depth, whether it serves every VDC, the sender
 * slots), every queue's opcode options in one open-addressing table, and
 * the VDCs the VDC manager shares with each VDC. `gen` is bumped whenever
 * a queue opens or closes, an option or a share changes, so senders keep
 * their receiver lists until it moves; a record's `slots_gen` whenever
 * one of its slots changes, so its owner rescans.
 *
 * Queue memory (one memfd per queue, made by the broker, size sealed):
 * a header, then kSlots rings of kRingBytes. A slot is one sending
 * process's single-producer ring into the queue, assigned by the broker
 * on the sender's first delivery (attach) and given back by the owner
 * (retire) once the sender has died and the ring is drained. A sender
 * writes its frame, then publishes it by raising its slot's `frames`
 * under the queue's admission lock; the owner takes frames off the
 * rings into its process when it receives, and copies them, so a
 * payload a peer changes later is never seen half-validated.
 *
 * Depth. Occupancy = sum of all slots' `frames` + `local_sent` (the
 * owner's own deliveries) + `retired` - `released` (dropped or discarded
 * by the owner). A delivery checks and raises it under the admission
 * lock, so the depth holds exactly across processes; every term is a
 * single counter, so a holder killed inside the lock leaves it
 * consistent, and a lock whose holder is no live client is taken over.
 *
 * Wakeups. Every delivery and close bumps the header's `events` and
 * wakes it (FUTEX_WAKE, shared) only when `waiters` is non-zero: a
 * receiver that keeps up costs its senders no system call.
 *
 * Trust. Peers have the same uid; their frames are still checked before
 * use (tag, lengths inside the ring, sequence number, and the source
 * queue against the directory: it must belong to the slot's process with
 * the stamped address and own VDC). A notification for a VDC the
 * receiving queue does not serve (an unshare that overtook it, or a
 * forged VDC) is passed over alone. A frame that fails makes the owner
 * discard the slot's unread frames. The source address is stamped by the
 * sending side from its own queue record, never from the caller. The
 * owner takes no more than its depth off the rings, whatever a peer
 * published without admission.
 *
 * Death. The broker sees a client's socket close: the client's queues
 * are freed at once and its slots in other queues marked dead (what it
 * published stays for the owner to take before it retires the slot). A
 * client sees a dead broker by a hang-up on the socket, looked for at
 * most every 100 ms; its queues are then closed and the next call starts
 * a new broker. A forked child gets a fresh client (pthread_atfork),
 * without the parent's queues or connection.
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
#include <string>

#include "mts_backend.h"

namespace pf::mts {

/* The cross-process backend of this process (a fresh one after fork); null when memory ran out. */
Backend *xproc_backend() noexcept;

namespace xproc {

constexpr uint32_t kVersion = 2;
constexpr uint32_t kMaxQueues = 4096;                         /* open queues of one root */
constexpr uint32_t kMaxClients = 1024;                        /* processes connected at once */
constexpr uint32_t kSlots = 64;                               /* sending processes per queue at once */
constexpr uint64_t kRingBytes = 2u << 20;                     /* per slot, a power of two: one largest frame fits */
constexpr uint32_t kOptionBits = 21;                          /* option table of 2^21 words */
constexpr uint32_t kMaxOptionWords = 1u << (kOptionBits - 1); /* kept at most half full */

/* ---- directory ---- */

constexpr uint32_t kDirMagic = 0x514D4431; /* "QMD1" */

struct DirHead {
    uint32_t magic;
    uint32_t version;
    std::atomic<uint32_t> seq; /* odd while the broker writes */
    std::atomic<uint32_t> gen; /* queues or options changed */
    std::atomic<uint32_t> hw;  /* records [0, hw) may be in use */
    std::atomic<uint32_t> broker_pid;
};

struct DirClient {
    std::atomic<uint32_t> id; /* 0 = free row */
    std::atomic<uint32_t> pid;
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
    DirSlot slots[kSlots];
};

constexpr uint32_t kQueueEveryVdc = 1; /* a global service's queue: serves every VDC */

constexpr size_t round_page(size_t n) { return (n + 4095) & ~size_t{4095}; }

constexpr size_t kDirClientsOff = 4096;
constexpr size_t kDirQueuesOff = kDirClientsOff + round_page(sizeof(DirClient) * kMaxClients);
constexpr size_t kDirOptionsOff = kDirQueuesOff + round_page(sizeof(DirQueue) * kMaxQueues);
constexpr size_t kDirGrantsOff = kDirOptionsOff + sizeof(uint64_t) * (size_t{1} << kOptionBits);
/* VDCs shared with the queues of each VDC: row w, bit v = v shared with w (as Grants). */
constexpr uint32_t kGrantWords = 9;
constexpr size_t kDirBytes = kDirGrantsOff + round_page(sizeof(uint32_t) * 257 * kGrantWords);

/*
 * Option word: (record + 1) << 48 | opcode << 16 | options as 16 bits;
 * 0 = empty. Linear probing from opt_home(); deletions shift back, so
 * there are no tombstones.
 */
inline uint64_t opt_key(uint32_t record, uint32_t opcode) { return (uint64_t{record} + 1) << 32 | opcode; }
inline uint64_t opt_word(uint64_t key, int16_t options) { return key << 16 | static_cast<uint16_t>(options); }
inline uint64_t opt_word_key(uint64_t word) { return word >> 16; }
inline uint32_t opt_home(uint64_t key) {
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kOptionBits));
}
constexpr uint32_t kOptMask = (1u << kOptionBits) - 1;

/* A view of a mapped directory. */
struct Dir {
    DirHead *head = nullptr;
    DirClient *clients = nullptr;
    DirQueue *queues = nullptr;
    std::atomic<uint64_t> *options = nullptr;
    std::atomic<uint32_t> *grants = nullptr; /* 257 rows of kGrantWords */

    void bind(void *base) {
        auto *b = static_cast<unsigned char *>(base);
        head = reinterpret_cast<DirHead *>(b);
        clients = reinterpret_cast<DirClient *>(b + kDirClientsOff);
        queues = reinterpret_cast<DirQueue *>(b + kDirQueuesOff);
        options = reinterpret_cast<std::atomic<uint64_t> *>(b + kDirOptionsOff);
        grants = reinterpret_cast<std::atomic<uint32_t> *>(b + kDirGrantsOff);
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
        const uint64_t key = opt_key(record, opcode);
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

struct alignas(64) QueueHead {
    uint32_t magic;
    uint32_t version;
    uint32_t handle;
    uint32_t reserved;
    std::atomic<uint32_t> lock;               /* admission: 0 free, else the holder's client id */
    std::atomic<uint32_t> nslots;             /* slots [0, nslots) were ever assigned */
    std::atomic<uint64_t> local_sent;         /* the owner's own deliveries */
    std::atomic<uint64_t> retired;            /* frames of slots given back */
    alignas(64) std::atomic<uint32_t> events; /* futex word */
    std::atomic<uint32_t> waiters;
    alignas(64) std::atomic<uint64_t> released; /* dropped or discarded by the owner */
    std::atomic<uint64_t> waiting;              /* taken off the rings, not yet received */
};

struct SlotHead {
    alignas(64) std::atomic<uint64_t> frames; /* published frames: the sender's */
    std::atomic<uint64_t> tail;               /* bytes written, frames and padding */
    alignas(64) std::atomic<uint64_t> head;   /* bytes consumed: the owner's */
    std::atomic<uint64_t> consumed;           /* frames consumed */
};

struct QueueShm {
    QueueHead head;
    SlotHead slots[kSlots];
};

constexpr size_t kQueueHeadBytes = round_page(sizeof(QueueShm));
constexpr size_t kQueueBytes = kQueueHeadBytes + kSlots * kRingBytes;
constexpr size_t ring_offset(uint32_t slot) { return kQueueHeadBytes + slot * kRingBytes; }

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

/* ---- control protocol: one datagram each way ---- */

constexpr uint32_t kProtoMagic = 0x514D5031; /* "QMP1" */

enum class Op : uint32_t {
    hello = 1, /* a: version, b: pid -> a: client id; fd: directory (read-only) */
    open,      /* a: SAP, b: VDC | kQueueEveryVdc << 16, c: node, d: depth -> a: handle, b: record; fd: queue memory */
    close,     /* a: handle (own) */
    options,   /* a: handle, b: opcode, c: options (int16, -1 clears) */
    attach,    /* a: handle -> a: slot, b: record, c: depth; fd: queue memory */
    map,       /* a: handle -> b: record; fd: queue memory */
    retire,    /* a: handle (own), b: slot (dead) */
    share,     /* a: owner VDC, b: VDC, c: 1 share / 0 unshare */
};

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
/*
 * Receive one datagram of exactly `size` bytes; *fd gets an attached
 * descriptor (close-on-exec) or -1. 0, or an errno value (EPIPE at end).
 * A wrong size or extra descriptors fail with EPROTO, closing what came.
 */
int recv_packet(int sock, void *data, size_t size, int *fd) noexcept;
/* True when the peer of `sock` runs as this process's effective uid. */
bool peer_is_us(int sock) noexcept;
/* Fill a Unix socket address; false when `path` does not fit. */
bool unix_address(const std::string &path, struct sockaddr_un *addr, socklen_t *len) noexcept;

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
