/* SPDX-License-Identifier: Apache-2.0 */
/*
 * mts_xproc_client.h - the client side of the cross-process transport
 * (layouts and rules in mts_xproc.h): queues of this process live in
 * shared memory made by the broker; notifications and responses are
 * written straight into the receiving queue's ring for this process;
 * received messages are copied into this process's message store.
 *
 * One class, its jobs in three files:
 *   mts_xproc_client.cpp   the broker client: connection, queues, options,
 *                          shares, the directory, the backend's creation
 *   mts_xproc_send.cpp     sending: receiver lists, frames into rings,
 *                          deliveries to queues of this process
 *   mts_xproc_receive.cpp  receiving: the senders' slots, frame checks,
 *                          waiting, the messages held
 */
#ifndef PLATFORM_SRC_MTS_XPROC_CLIENT_H
#define PLATFORM_SRC_MTS_XPROC_CLIENT_H

#include <sys/mman.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/device_config.h"
#include "mts/msg_store.h"
#include "mts/xproc/mts_xproc.h"

namespace pf::mts::xproc {

inline constexpr auto kConnectWait = std::chrono::seconds(5);  // for a broker to start
inline constexpr auto kRetryAfterFailure = std::chrono::seconds(1);
// Spin before a receive sleeps, only when the thread may run on more than
// one CPU: on its only CPU a spin keeps the sender off it.
inline constexpr auto kSpin = std::chrono::microseconds(20);
inline constexpr auto kCpusRecheck = std::chrono::seconds(1);  // affinity can change under a process
inline constexpr auto kAnswerSpin = std::chrono::microseconds(50);  // looked for a broker's answer before sleeping
inline constexpr auto kHangupCheck = std::chrono::milliseconds(100);  // how stale news of a dead broker may be
// How long the queues of a dead broker are still read: longer than any
// sender takes to see the broker gone and stop writing.
inline constexpr auto kOrphanGrace = std::chrono::milliseconds(300);
inline constexpr uint64_t kRingMask = kRingBytes - 1;
// A receiver whose bell rang this many times in a row with nothing new
// pauses between looks, up to kEmptyRingPause (mts_xproc.h, Wakeups).
inline constexpr uint32_t kEmptyRingsBeforePause = 32;
inline constexpr auto kEmptyRingPause = std::chrono::milliseconds(8);
inline constexpr int kReplyTimeoutSec = 5;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

struct Mapping {
    unsigned char *base;
    size_t size;
    Mapping(unsigned char *b, size_t n) : base(b), size(n) {}
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping() { munmap(base, size); }
};
using MappingPtr = std::shared_ptr<Mapping>;

/* A shared mapping of fd's [offset, offset + size); null when mmap fails. */
MappingPtr map_shared(int fd, size_t offset, size_t size, int prot) noexcept;

/* Whether the file behind fd is exactly `size` bytes. */
bool size_is(int fd, size_t size);

inline bool passes(const Message &m, const Selector &sel) {
    return (sel.opcode == 0 || m.opcode == sel.opcode) && (sel.kind == Kind::any || m.kind == sel.kind) &&
           (sel.token == 0 || m.token == sel.token);
}

// A source queue seen in a slot, checked against the directory.
struct Source {
    uint32_t handle, node, sap, vdc, flags;
};

// One sending process's ring into a queue of ours.
struct InSlot {
    uint32_t client = 0;  // 0: not assigned as far as we know
    MappingPtr map;       // the sender's slot, read-only
    const SlotShm *shm = nullptr;
    const unsigned char *ring = nullptr;
    uint64_t head = 0, consumed = 0;  // our own copies; the shared ones are for the sender
    bool broken = false;              // a frame failed its checks: the rest is discarded
    bool dead = false;                // its sender has gone: retired once every frame is taken
    std::vector<Source> sources;
};

// A queue of this process.
struct Own {
    QueueConfig config;
    uint32_t handle = 0, record = 0;
    MappingPtr map, bell_map;
    QueueHead *head = nullptr;
    SlotView *views = nullptr;
    Bell *bell = nullptr;
    bool slots_known = false;
    uint32_t slots_gen = 0;
    std::unique_ptr<InSlot[]> in;  // kSlots of them, made when the first sender comes
    std::vector<uint32_t> active;  // slots with a ring mapped
    std::deque<uint32_t> waiting;  // store indexes, in delivery order
    uint32_t held = 0;             // received, not yet dropped
    int err = 0;
    int short_of = 0;              // EMFILE/ENFILE: a sender's slot could not be had; the next receive says so
    Clock::time_point orphan_until{};  // its broker died: what came before is still read until then
    // What it sent to other processes lately, for the responses it may take.
    AskedRing asked;

    Own() = default;
    Own(const Own &) = delete;
    Own &operator=(const Own &) = delete;
};

// This process's ring into a queue of another process.
struct Out {
    uint32_t handle = 0, record = 0, slot = 0, depth = 0;
    MappingPtr map, bell_map, slot_map;  // its header (read-only), its bell, our slot
    const QueueHead *head = nullptr;
    const SlotView *views = nullptr;
    Bell *bell = nullptr;
    SlotShm *mine = nullptr;
    unsigned char *ring = nullptr;
    uint64_t tail = 0, frames = 0;
    bool broken = false;
};

struct Dest {
    uint32_t handle, record, depth;
    bool local;
};

struct Found {
    uint32_t record = 0, owner = 0, sap = 0, node = 0, vdc = 0, depth = 0, flags = 0;
};

/* Where the broker's program is; spawn one detached for `root`. */
std::string broker_program();
void spawn_broker(const char *root) noexcept;

class XProc final : public Backend {
public:
    XProc() noexcept {
        // Tokens of different processes seldom meet: each starts elsewhere.
        next_token_ = static_cast<uint32_t>(Clock::now().time_since_epoch().count()) ^
                      static_cast<uint32_t>(getpid()) * 2654435761u;
    }

    // After fork, in the child: the connection is the parent's.
    void forget_socket() noexcept {
        const int s = sock_.exchange(-1);
        if (s >= 0) ::close(s);
    }

    // 0 with errno set on failure: the broker's answer, or why it could not be reached.
    uint32_t open(const QueueConfig &config) noexcept override;
    void close(uint32_t queue) noexcept override;
    bool config(uint32_t queue, QueueConfig *out) noexcept override;
    uint32_t pending(uint32_t queue) noexcept override;
    uint32_t find(uint32_t sap, uint16_t vdc) noexcept override;
    int error(uint32_t queue) noexcept override;
    void set_error(uint32_t queue, int err) noexcept override;
    int options_get(uint32_t queue, uint32_t opcode, int16_t *out) noexcept override;
    int options_set(uint32_t queue, uint32_t opcode, int16_t options) noexcept override;
    int notify(const Notice &n, mts_msg_t *sent, int32_t *receivers) noexcept override;
    int share(uint16_t owner_vdc, uint16_t vdc, bool on) noexcept override;
    int receivers(uint32_t queue, uint32_t opcode, std::vector<uint32_t> *out) noexcept override;
    uint32_t local_for(uint16_t vdc, uint32_t prefer_sap, uint32_t skip_sap) noexcept override;
    int respond(uint32_t queue, const mts_msg_t *request, const void *payload, uint32_t length,
                bool reject) noexcept override;
    int receive(uint32_t queue, const Selector &sel, const Clock::time_point *deadline,
                mts_msg_t *handle) noexcept override;
    int drop(const mts_msg_t *handle) noexcept override;
    bool info(const mts_msg_t *handle, MessageInfo *out) noexcept override;
    int inject(const MessageInfo &info, mts_msg_t *handle) noexcept override;
    void reset() noexcept override;

private:
    // ---- connection ----

    // Connected, or false with connect_err_ saying why.
    bool connect() noexcept;
    int try_connect(Clock::time_point now) noexcept;

    // 0 when greeted; EAGAIN for a broker on its way out; else the broker's refusal. Closes `fd` unless 0.
    int hello(int fd) noexcept;
    static void close_all(int *fds, int n) noexcept;

    // One request and its reply, with up to `nfds` descriptors (the rest
    // -1). Non-zero (EHOSTUNREACH) when the broker cannot be reached; the
    // connection is then given up, and settle() at the next call drops
    // what this process had. EMFILE or ENFILE when the reply came but this
    // process had no descriptor for what it carried: *rp holds it, no
    // descriptor is given, and the connection stays.
    int rpc(Op op, uint32_t a, uint32_t b, uint32_t c, uint32_t d, Reply *rp, int *fds, int nfds = 1) noexcept;

    // An options request to the broker: 0 with its result in *err, or
    // EHOSTUNREACH as rpc(). Answered in our directory row when the broker
    // answers within our look, else by its reply to Op::answered.
    int options_rpc(uint32_t queue, uint32_t opcode, int16_t options, int32_t *err) noexcept;

    // The broker went away: this process's queues went with it.
    void settle() noexcept;

    // Queues of a dead broker whose grace is over go once nothing is left in them.
    void sweep_orphans() noexcept;
    Own *orphan(uint32_t handle) noexcept;
    void forget_all() noexcept;
    void forget_links() noexcept;
    using OwnMap = std::map<uint32_t, std::unique_ptr<Own>>;
    void drop_own(OwnMap::iterator it) noexcept { drop_own(own_, it); }

    OwnMap::iterator drop_own(OwnMap &from, OwnMap::iterator it) noexcept;

    // ---- the directory ----

    // An open queue's options of `opcode` as the directory has them (-1: none): 0, EBADF, ENOMEM.
    int option_now(uint32_t queue, uint32_t opcode, int16_t *out) noexcept;

    // The open queue `handle` as the directory has it; false when it is not open.
    bool lookup(uint32_t handle, Found *out) noexcept;

    // The first open queue with this source address (for test-made requests); 0 when none.
    uint32_t find_by_address(uint32_t node, uint32_t sap) noexcept;

    // The open queue `handle` in `dir`, by a plain scan.
    // Record `record` of `dir`, when it holds the open queue `handle`. Inside a read section.
    static bool found_at(const Dir &dir, uint32_t record, uint32_t handle, Found *out) noexcept;
    static bool lookup_in(const Dir &dir, uint32_t handle, Found *out) noexcept;

    // A queue that has closed, as the directory's ring of closed queues
    // still has it; false when it is not there (never open, or long gone).
    static bool lookup_closed(const Dir &dir, uint32_t handle, Found *out) noexcept;

    // The shares as the directory has them, read again when it moved.
    bool refresh_grants() noexcept;

    // The queues a notification of `opcode` sent for `vdc` from a queue of
    // `from_vdc` reaches, kept until the directory changes; null when the
    // directory cannot be read.
    const std::vector<Dest> *fanout(uint16_t from_vdc, uint16_t vdc, uint32_t opcode) noexcept;

    // Channels and views of queues that have closed go.
    void sweep_channels() noexcept;

    // ---- delivering ----

    static FrameHead stamped(const Own &from, uint32_t queue, uint32_t opcode, uint32_t token, Kind kind, bool reject,
                             uint32_t size, uint16_t vdc);
    /* The message a frame carries, into *out (its payload keeps its room). Throws bad_alloc. */
    static void fill_message(const FrameHead &f, const unsigned char *payload, Message *out);

    // What counts against the depth of a slot: at most the depth, nothing from a broken one.
    static uint64_t counted(uint64_t published, uint64_t consumed, uint32_t depth) noexcept;

    // A sender's view of a queue's occupancy: the owner's count of what
    // is inside its process, our own frames not yet consumed, and the
    // other senders' as the owner last saw them (mts_xproc.h).
    static uint64_t occupancy(const Out &o) noexcept;

    // The owner's own view: what is inside, and every sender's live count.
    static uint64_t occupancy(const Own &q) noexcept;

    // What senders count of the owner's process.
    static void publish_inside(Own &q) noexcept;
    static void wake(const QueueHead *h, Bell *bell) noexcept;
    // Spins up to `spin`, then sleeps on the bell until `deadline`; one
    // sched_yield after a wakeup when `yield` (the sender that woke us
    // shares our CPU: it goes on, and the next look finds many frames).
    static void wait_for_event(QueueHead *h, Bell *bell, uint32_t seen, Clock::time_point deadline,
                               std::chrono::nanoseconds spin, bool yield) noexcept;
    // CPUs this thread may run on, looked at again every kCpusRecheck.
    unsigned own_cpus(Clock::time_point now) noexcept;

    // To a queue of this process.
    int deliver_local(uint32_t handle, const FrameHead &f, const void *payload) noexcept;

    // Into the store and the queue's list; false when the copy cannot be made.
    bool enqueue(Own &q, const FrameHead &f, const unsigned char *payload) noexcept;

    // To a queue of another process, through our slot in it.
    int deliver_remote(uint32_t handle, const FrameHead &head, const void *payload) noexcept;

    // Our slot in another process's queue, attached at the first delivery.
    Out *channel(uint32_t handle, int *err) noexcept;
    uint32_t foreign_pending(uint32_t queue) noexcept;

    // ---- receiving ----

    Own *own(uint32_t handle) noexcept;
    bool take(Own &q, const Selector &sel, mts_msg_t *handle) noexcept;

    // Everything the senders have published, into the queue's list.
    void drain(Own &q) noexcept;

    // The directory's slots of the queue: rings of new senders mapped,
    // those of dead ones drained and given back.
    void rescan(Own &q) noexcept;

    // A new sender's slot, from the broker: ours to read only.
    bool map_slot(Own &q, uint32_t s, uint32_t client) noexcept;

    // A dead sender's slot back to the broker, once nothing is left in it
    // to take (or it broke): every frame it was told went through is taken first.
    bool retire(Own &q, uint32_t s) noexcept;
    static bool used_up(const InSlot &in) noexcept;
    void drain_slot(Own &q, uint32_t s) noexcept;

    // A notification is for this queue when it serves the VDC it was sent
    // for, and its sender serves that VDC too (shares change under frames
    // in flight, so a miss passes over the frame alone); a response when
    // it answers a notification of the queue (AskedRing).
    bool served(Own &q, const InSlot &in, const FrameHead &f) noexcept;
    // Whether `f`, whose source is checked, comes from the device's VDC manager.
    bool from_vdc_manager(const FrameHead &f) noexcept;

    // The stamped source must be a queue of the slot's process, as the
    // directory has it: open, or closed since it sent (the directory's
    // ring of closed queues). A handle it does not know is refused.
    bool source_ok(const Own &q, InSlot &in, const FrameHead &f) noexcept;
    uint32_t next_token() noexcept;
    std::mutex mu_;
    std::atomic<int> sock_{-1};
    bool lost_ = false;
    int connect_err_ = 0;  // why the last connection failed
    std::chrono::nanoseconds hangup_checked_{};
    Clock::time_point retry_after_{};
    uint32_t client_ = 0;
    uint32_t row_ = 0;         // our row of the directory's client table
    uint32_t options_sent_ = 0;  // numbered options requests sent on this connection
    MappingPtr dir_map_;
    Dir dir_;
    OwnMap own_;
    OwnMap orphans_;  // queues of a broker that died, read until their grace ends
    // Every queue a dead broker took from this process, until the process
    // closes it: it is still asked what it serves (a publish logs its VDC).
    std::unordered_map<uint32_t, QueueConfig> lost_queues_;
    // Shares this process made (owner VDC << 16 | VDC): a reset takes them
    // back, since the broker keeps them for the next broker of the root.
    std::set<uint32_t> shared_;
    MappingPtr old_dir_map_;  // that broker's directory, for their source checks
    Dir old_dir_;
    std::unordered_map<uint32_t, std::unique_ptr<Out>> out_;
    std::unordered_map<uint32_t, std::pair<uint32_t, MappingPtr>> peek_;  // record and header of foreign queues
    std::unordered_map<uint32_t, int> foreign_err_;
    std::unordered_map<uint32_t, uint32_t> hint_;  // handle -> record, checked at each use
    std::unordered_map<uint64_t, std::vector<Dest>> fanout_;
    uint32_t fanout_gen_ = 0;
    bool fanout_valid_ = false;
    Grants grants_;  // as of fanout_gen_
    device::Cache device_;  // the device's configuration, read again when it changes
    MessageStore store_;
    uint32_t next_token_ = 1;
    unsigned cpus_ = 0;
    Clock::time_point cpus_checked_{};
};

}  // namespace pf::mts::xproc

#endif
