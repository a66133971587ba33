// Cross-process transport backend, the client side (layouts and rules in
// mts_xproc.h): queues of this process live in shared memory made by the
// broker; notifications and responses are written straight into the
// receiving queue's ring for this process, received messages are copied
// into this process's message store.
#include "mts_xproc.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "env.h"
#include "msg_store.h"
#include "root.h"

extern char **environ;

namespace pf::mts {

namespace xproc {

namespace {

constexpr auto kConnectWait = std::chrono::seconds(5);  // for a broker to start
constexpr auto kRetryAfterFailure = std::chrono::seconds(1);
constexpr auto kSpin = std::chrono::microseconds(20);          // before a receive sleeps
constexpr auto kHangupCheck = std::chrono::milliseconds(100);  // how stale news of a dead broker may be
// How long the queues of a dead broker are still read: longer than any
// sender takes to see the broker gone and stop writing.
constexpr auto kOrphanGrace = std::chrono::milliseconds(300);
constexpr uint64_t kRingMask = kRingBytes - 1;
constexpr int kReplyTimeoutSec = 5;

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

MappingPtr map_shared(int fd, size_t offset, size_t size, int prot) noexcept {
    void *p = mmap(nullptr, size, prot, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) return nullptr;
    try {
        return std::make_shared<Mapping>(static_cast<unsigned char *>(p), size);
    } catch (...) {
        munmap(p, size);
        return nullptr;
    }
}

bool size_is(int fd, size_t size) {
    struct stat st;
    return fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
}

bool passes(const Message &m, const Selector &sel) {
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
    InSlot in[kSlots];
    std::vector<uint32_t> active;  // slots with a ring mapped
    std::deque<uint32_t> waiting;  // store indexes, in delivery order
    uint32_t held = 0;             // received, not yet dropped
    int err = 0;
    Clock::time_point orphan_until{};  // its broker died: what came before is still read until then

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

#ifndef QORM_MTS_BROKER_FROM_LIB
#define QORM_MTS_BROKER_FROM_LIB "../libexec/qorm_client_ver/qorm_mts_broker"
#endif

// Where the broker's program is: PLATFORM_MTS_BROKER, else next to this
// library (a build tree) or where it is installed relative to it; empty
// when none is there.
std::string broker_program() {
    // A program to run: never taken from the environment of a privileged process.
    if (const char *e = pf::env_text("PLATFORM_MTS_BROKER"); e != nullptr && *e != '\0') return e;
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&broker_program), &info) == 0 || info.dli_fname == nullptr) return {};
    char real[PATH_MAX];
    if (realpath(info.dli_fname, real) == nullptr) return {};
    std::string dir(real);
    dir.erase(dir.rfind('/'));
    for (const char *rel : {"/qorm_mts_broker", "/" QORM_MTS_BROKER_FROM_LIB}) {
        const std::string path = dir + rel;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Start a broker detached from this process (its own session, reparented
// once the middle child exits), so it outlives whoever started it.
void spawn_broker(const char *root) noexcept {
    std::string program, root_copy;
    try {
        program = broker_program();
        root_copy = root;
    } catch (...) {
        return;
    }
    char name[] = "qorm_mts_broker";
    char *argv[] = {program.empty() ? name : program.data(), root_copy.data(), nullptr};
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls until exec: other threads' locks are copied held.
        setsid();
        if (fork() != 0) _exit(0);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        syscall(SYS_close_range, 3u, ~0u, 0u);
        if (!program.empty()) execve(program.c_str(), argv, environ);
        _exit(run_broker(root_copy.c_str()));  // no program: serve from this copy
    }
    if (null_fd >= 0) ::close(null_fd);
    if (child > 0)
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
}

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
    uint32_t open(const QueueConfig &config) noexcept override {
        std::lock_guard lock(mu_);
        settle();
        Reply rp;
        int fds[2];
        const uint32_t vdc_flags = config.vdc | (config.every_vdc ? kQueueEveryVdc << 16 : 0);
        if (const int e = rpc(Op::open, config.sap, vdc_flags, config.node, config.depth, &rp, fds, 2); e != 0) {
            errno = e == EHOSTUNREACH && connect_err_ != 0 ? connect_err_ : e;
            return 0;
        }
        if (rp.err != 0) {
            close_all(fds, 2);
            errno = rp.err;
            return 0;
        }
        const uint32_t handle = rp.a;
        int err = EPROTO;
        if (fds[0] >= 0 && fds[1] >= 0 && handle != 0 && handle != kNoQueue && rp.b < kMaxQueues &&
            own_.count(handle) == 0 && size_is(fds[0], kQueueHeadBytes) && size_is(fds[1], kBellBytes)) {
            MappingPtr map = map_shared(fds[0], 0, kQueueHeadBytes, PROT_READ | PROT_WRITE);
            MappingPtr bell = map_shared(fds[1], 0, kBellBytes, PROT_READ | PROT_WRITE);
            auto *shm = map != nullptr ? reinterpret_cast<QueueShm *>(map->base) : nullptr;
            // Ours alone to write from here on: the broker hands it to senders only once sealed.
            if (shm != nullptr && bell != nullptr && shm->head.magic == kQueueMagic && shm->head.handle == handle &&
                fcntl(fds[0], F_ADD_SEALS, F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) == 0) {
                try {
                    auto q = std::make_unique<Own>();
                    q->config = config;
                    q->handle = handle;
                    q->record = rp.b;
                    q->map = std::move(map);
                    q->bell_map = std::move(bell);
                    q->head = &shm->head;
                    q->views = shm->slots;
                    q->bell = reinterpret_cast<Bell *>(q->bell_map->base);
                    own_.emplace(handle, std::move(q));
                    close_all(fds, 2);
                    return handle;
                } catch (...) {
                    err = ENOMEM;
                }
            } else if (shm != nullptr && bell != nullptr && shm->head.magic == kQueueMagic) {
                err = errno;
            }
        }
        close_all(fds, 2);
        rpc(Op::close, handle, 0, 0, 0, &rp, nullptr);  // the broker must not keep what we cannot use
        errno = err;
        return 0;
    }

    void close(uint32_t queue) noexcept override {
        std::lock_guard lock(mu_);
        settle();
        if (auto o = orphans_.find(queue); o != orphans_.end()) {
            drop_own(orphans_, o);
            return;
        }
        auto it = own_.find(queue);
        if (it == own_.end()) return;
        Reply rp;
        rpc(Op::close, queue, 0, 0, 0, &rp, nullptr);
        drop_own(it);
    }

    bool config(uint32_t queue, QueueConfig *out) noexcept override {
        std::lock_guard lock(mu_);
        settle();
        if (const Own *q = own(queue)) {
            *out = q->config;
            return true;
        }
        Found f;
        if (!lookup(queue, &f)) return false;
        out->sap = f.sap;
        out->vdc = static_cast<uint16_t>(f.vdc);
        out->every_vdc = (f.flags & kQueueEveryVdc) != 0;
        out->node = f.node;
        out->depth = f.depth;
        return true;
    }

    uint32_t pending(uint32_t queue) noexcept override {
        std::lock_guard lock(mu_);
        settle();
        Own *q = own(queue);
        if (q == nullptr) q = orphan(queue);
        if (q != nullptr) {
            drain(*q);
            return static_cast<uint32_t>(q->waiting.size());
        }
        return foreign_pending(queue);
    }

    uint32_t find(uint32_t sap, uint16_t vdc) noexcept override {
        std::lock_guard lock(mu_);
        settle();
        if (!connect()) return kNoQueue;
        uint32_t best = kNoQueue;
        // Handles grow with opening time: the lowest was opened first.
        const bool ok = dir_.read([&] {
            best = kNoQueue;
            const uint32_t hw = std::min(dir_.head->hw.load(std::memory_order_relaxed), kMaxQueues);
            for (uint32_t i = 0; i < hw; ++i) {
                const DirQueue &d = dir_.queues[i];
                const uint32_t h = d.handle.load(std::memory_order_relaxed);
                if (h != 0 && d.sap.load(std::memory_order_relaxed) == sap &&
                    d.vdc.load(std::memory_order_relaxed) == vdc && h < best)
                    best = h;
            }
        });
        return ok ? best : kNoQueue;
    }

    int error(uint32_t queue) noexcept override {
        std::lock_guard lock(mu_);
        settle();
        if (const Own *q = own(queue)) return q->err;
        Found f;
        if (!lookup(queue, &f)) return EBADF;
        auto it = foreign_err_.find(queue);
        return it != foreign_err_.end() ? it->second : 0;
    }

    void set_error(uint32_t queue, int err) noexcept override {
        std::lock_guard lock(mu_);
        settle();
        if (Own *q = own(queue)) {
            q->err = err;
            return;
        }
        // Another process's queue: the error is this process's view of it.
        Found f;
        if (!lookup(queue, &f)) return;
        try {
            if (foreign_err_.size() >= 4096) foreign_err_.clear();
            foreign_err_[queue] = err;
        } catch (...) {
        }
    }

    int options_get(uint32_t queue, uint32_t opcode, int16_t *out) noexcept override {
        std::lock_guard lock(mu_);
        settle();
        uint32_t record;
        if (const Own *q = own(queue)) {
            record = q->record;
        } else {
            Found f;
            if (!lookup(queue, &f)) return EBADF;
            record = f.record;
        }
        int16_t options = -1;
        bool open = false;
        const bool ok = dir_.read([&] {
            open = dir_.queues[record].handle.load(std::memory_order_relaxed) == queue;
            options = open ? dir_.option(record, opcode) : -1;
        });
        if (!ok) return ENOMEM;
        if (!open) return EBADF;
        *out = options;
        return 0;
    }

    int options_set(uint32_t queue, uint32_t opcode, int16_t options) noexcept override {
        std::lock_guard lock(mu_);
        settle();
        uint32_t record;
        if (const Own *q = own(queue)) {
            record = q->record;
        } else {
            Found f;
            if (!lookup(queue, &f)) return EBADF;
            record = f.record;
        }
        // Services set the same options again and again: no round trip for those.
        int16_t current = -1;
        bool open = false;
        if (!dir_.read([&] {
                open = dir_.queues[record].handle.load(std::memory_order_relaxed) == queue;
                current = open ? dir_.option(record, opcode) : -1;
            }))
            return ENOMEM;
        if (!open) return EBADF;
        // Only a queue's owner changes its options: another process's registrations are not ours to clear.
        if (own(queue) == nullptr) return EPERM;
        if (current == options) return 0;
        Reply rp;
        if (rpc(Op::options, queue, opcode, static_cast<uint32_t>(static_cast<int32_t>(options)), 0, &rp, nullptr) != 0)
            return ENOMEM;
        return rp.err == EBADF || rp.err == ENOSPC || rp.err == EPERM || rp.err == 0 ? rp.err : ENOMEM;
    }

    int notify(const Notice &n, mts_msg_t *sent, int32_t *receivers) noexcept override {
        *receivers = -1;
        std::lock_guard lock(mu_);
        settle();
        const Own *from = own(n.queue);
        if (from == nullptr) return EBADF;
        if (!refresh_grants()) return ENOMEM;  // also lets go of channels to queues closed since
        const std::vector<Dest> *dests = nullptr;
        if (n.fanout || n.vdc != 0) {
            // Also brings the shares up to date for the VDC check below.
            dests = fanout(from->config.vdc, from->config.vdc, n.opcode);
            if (dests == nullptr) return ENOMEM;
        }
        const uint16_t vdc =
            n.vdc != 0 && serves_vdc(from->config, n.vdc, grants_) ? n.vdc : from->config.vdc;
        if (n.fanout && vdc != from->config.vdc) {
            dests = fanout(from->config.vdc, vdc, n.opcode);
            if (dests == nullptr) return ENOMEM;
        }
        const uint32_t token = next_token();
        const FrameHead f = stamped(*from, n.queue, n.opcode, token, Kind::notify, false, n.length, vdc);
        int err = 0;
        int32_t count = 0;
        auto give = [&](uint32_t handle, bool local) {
            const int e = local ? deliver_local(handle, f, n.payload) : deliver_remote(handle, f, n.payload);
            if (e == EHOSTUNREACH || e == EBADF) {
                if (n.gone != nullptr && std::find(n.also, n.also + n.n_also, handle) != n.also + n.n_also) {
                    try {
                        n.gone->push_back(handle);
                    } catch (...) {
                    }
                }
            }
            if (e == 0) {
                ++count;
                if (n.reached != nullptr) {
                    try {
                        n.reached->push_back(handle);
                    } catch (...) {
                        if (err == 0) err = ENOMEM;
                    }
                }
            } else if (e == ENOBUFS) {
                err = ENOBUFS;
            } else if (e != EHOSTUNREACH && err == 0) {  // a receiver gone meanwhile is no failure
                err = e;
            }
        };
        if (n.fanout)
            for (const Dest &d : *dests)
                if (d.handle != n.queue) give(d.handle, d.local);
        for (uint32_t i = 0; i < n.n_also; ++i) {
            const uint32_t h = n.also[i];
            if (h == n.queue || std::find(n.also, n.also + i, h) != n.also + i) continue;
            if (n.fanout && std::any_of(dests->begin(), dests->end(), [h](const Dest &d) { return d.handle == h; }))
                continue;
            give(h, own(h) != nullptr);
        }
        if (sent != nullptr) {
            memset(sent, 0, sizeof *sent);
            sent->magic = MTS_MSG_MAGIC;
            sent->opcode = n.opcode;
            sent->rr_token = token;
            sent->queue = n.queue;
            sent->vdc = static_cast<uint8_t>(vdc - 1);
        }
        *receivers = count;
        return err;
    }

    int share(uint16_t owner_vdc, uint16_t vdc, bool on) noexcept override {
        if (owner_vdc < 1 || owner_vdc > 256 || vdc < 1 || vdc > 256) return EINVAL;
        std::lock_guard lock(mu_);
        settle();
        Reply rp;
        if (rpc(Op::share, owner_vdc, vdc, on ? 1 : 0, 0, &rp, nullptr) != 0) return ENOMEM;
        return rp.err;
    }

    bool serves(uint32_t queue, uint16_t vdc) noexcept override {
        std::lock_guard lock(mu_);
        settle();
        if (!refresh_grants()) return false;
        if (const Own *q = own(queue)) return serves_vdc(q->config, vdc, grants_);
        Found f;
        if (!lookup(queue, &f)) return false;
        QueueConfig c;
        c.vdc = static_cast<uint16_t>(f.vdc);
        c.every_vdc = (f.flags & kQueueEveryVdc) != 0;
        return serves_vdc(c, vdc, grants_);
    }

    uint32_t local_for(uint16_t vdc, uint32_t prefer_sap, uint32_t skip_sap) noexcept override {
        std::lock_guard lock(mu_);
        settle();
        if (!refresh_grants()) return kNoQueue;
        uint32_t other = kNoQueue;
        for (const auto &[handle, q] : own_) {  // ordered by handle: the one opened first
            if (vdc != 0 && !serves_vdc(q->config, vdc, grants_)) continue;
            if (q->config.sap == prefer_sap) return handle;
            if (other == kNoQueue && q->config.sap != skip_sap) other = handle;
        }
        return other;
    }

    int respond(uint32_t queue, const mts_msg_t *request, const void *payload, uint32_t length,
                bool reject) noexcept override {
        std::lock_guard lock(mu_);
        settle();
        const Own *from = own(queue);
        if (from == nullptr) return EBADF;
        const MessageStore::Slot *req = store_.held(request);
        if (req == nullptr) return ENOENT;
        if (req->msg.kind == Kind::response) return EINVAL;
        // Copied out: deliveries below may move the store's slots.
        const uint32_t opcode = req->msg.opcode, token = req->msg.token;
        uint32_t to = req->msg.src_queue;
        if (to == 0) to = find_by_address(req->msg.src_node, req->msg.src_sap);
        if (to == 0) return EHOSTUNREACH;
        const FrameHead f = stamped(*from, queue, opcode, token, Kind::response, reject, length, from->config.vdc);
        if (own(to) != nullptr) return deliver_local(to, f, payload);
        Found found;
        if (!lookup(to, &found)) return EHOSTUNREACH;
        return deliver_remote(to, f, payload);
    }

    int receive(uint32_t queue, const Selector &sel, const Clock::time_point *deadline,
                mts_msg_t *handle) noexcept override {
        std::unique_lock lock(mu_);
        settle();
        for (;;) {
            Own *q = own(queue);
            if (q == nullptr && (q = orphan(queue)) == nullptr) return EBADF;
            const bool orphaned = q->orphan_until != Clock::time_point{};
            // Read before looking: whatever is delivered after it moves it.
            QueueHead *h = q->head;
            Bell *bell = q->bell;
            const uint32_t seen = bell->events.load(std::memory_order_seq_cst);
            drain(*q);
            if (take(*q, sel, handle)) return 0;
            if (orphaned && Clock::now() >= q->orphan_until) {
                drop_own(orphans_, orphans_.find(queue));
                return EBADF;
            }
            if (deadline == nullptr) return EAGAIN;
            if (Clock::now() >= *deadline) return ETIMEDOUT;
            // A close meanwhile must not unmap the words we wait on.
            const MappingPtr keep = q->map, keep_bell = q->bell_map;
            lock.unlock();
            // In slices: a peer may have eaten the wakeup, or the broker died.
            Clock::time_point until = std::min(*deadline, Clock::now() + std::chrono::milliseconds(kWakeSliceMs));
            if (orphaned) until = std::min(until, q->orphan_until);
            wait_for_event(h, bell, seen, until);
            lock.lock();
            settle();
        }
    }

    int drop(const mts_msg_t *handle) noexcept override {
        std::lock_guard lock(mu_);
        MessageStore::Slot *s = store_.held(handle);
        if (s == nullptr) return ENOENT;
        Own *q = own(s->owner);
        if (q == nullptr) q = orphan(s->owner);
        store_.release(store_.index_of(s));
        if (q != nullptr) {
            --q->held;
            publish_inside(*q);
        }
        return 0;
    }

    bool info(const mts_msg_t *handle, MessageInfo *out) noexcept override {
        std::lock_guard lock(mu_);
        MessageStore::Slot *s = store_.held(handle);
        if (s == nullptr) return false;
        s->msg.describe(out);
        return true;
    }

    int inject(const MessageInfo &info, mts_msg_t *handle) noexcept override {
        std::lock_guard lock(mu_);
        try {
            Message m;
            m.opcode = info.opcode;
            m.token = next_token();
            if (info.size != 0) m.payload.assign(info.payload, info.payload + info.size);
            m.src_node = info.src_node;
            m.src_sap = info.src_sap;
            m.vdc = info.vdc;
            m.kind = info.kind;
            m.reject = info.reject;
            const uint32_t index = store_.add(std::move(m), MessageStore::State::held, 0);
            store_.hand_out(index, 0, handle);
            return 0;
        } catch (...) {
            return ENOMEM;
        }
    }

    void reset() noexcept override {
        std::lock_guard lock(mu_);
        settle();
        while (!own_.empty()) {
            Reply rp;
            rpc(Op::close, own_.begin()->first, 0, 0, 0, &rp, nullptr);
            drop_own(own_.begin());
        }
        forget_all();
    }

private:
    // ---- connection ----

    // Connected, or false with connect_err_ saying why.
    bool connect() noexcept {
        if (sock_.load(std::memory_order_relaxed) >= 0) return true;
        Clock::time_point now = Clock::now();
        if (now < retry_after_) return false;
        connect_err_ = try_connect(now);
        if (connect_err_ == 0) return true;
        retry_after_ = Clock::now() + kRetryAfterFailure;
        return false;
    }

    int try_connect(Clock::time_point now) noexcept {
        const char *root = platform_root();
        std::string dir;
        struct sockaddr_un addr;
        socklen_t len = 0;
        int dirfd = -1;
        try {
            if (const int e = prepare_dir(root, &dir); e != 0) return e;
        } catch (...) {
            return ENOMEM;
        }
        // Held while connecting: a long root is reached through it.
        dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirfd < 0) return errno;
        int err = socket_address(dir, dirfd, "broker.sock", &addr, &len);
        const Clock::time_point deadline = now + kConnectWait;
        Clock::time_point spawned{};
        bool spawned_once = false;
        for (auto pause = std::chrono::milliseconds(1); err == 0;) {
            const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                err = errno;
                break;
            }
            if (::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), len) == 0) {
                if (!peer_is_us(fd)) {
                    ::close(fd);  // not ours: try again
                } else if (const int e = hello(fd); e == 0) {
                    ::close(dirfd);
                    return 0;
                } else if (e != EAGAIN) {
                    err = e;  // the broker said why it cannot take us
                    break;
                }
            } else {
                const int e = errno;
                ::close(fd);
                if (e != ENOENT && e != ECONNREFUSED && e != EAGAIN) {
                    err = e;
                    break;
                }
            }
            now = Clock::now();
            if (now >= deadline) {
                err = ETIMEDOUT;
                break;
            }
            if (!spawned_once || now - spawned > std::chrono::seconds(1)) {
                spawn_broker(root);
                spawned = now;
                spawned_once = true;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
        ::close(dirfd);
        return err;
    }

    // 0 when greeted; EAGAIN for a broker on its way out; else the broker's refusal. Closes `fd` unless 0.
    int hello(int fd) noexcept {
        struct timeval tv {};
        tv.tv_sec = kReplyTimeoutSec;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const Request rq{
            kProtoMagic, static_cast<uint32_t>(Op::hello), kVersion, static_cast<uint32_t>(getpid()), 0, 0};
        Reply rp;
        int dir_fd = -1;
        // A broker that cannot take us answers before it hears us, and closes: its answer is read
        // even when our greeting found the connection gone.
        send_packet(fd, &rq, sizeof rq, -1);
        int got = recv_packet(fd, &rp, sizeof rp, &dir_fd);
        // Closed with our greeting unread, it is reported before its answer, which is still there.
        if (got == ECONNRESET) got = recv_packet(fd, &rp, sizeof rp, &dir_fd);
        if (got != 0) {
            ::close(fd);
            return EAGAIN;
        }
        if (rp.magic == kProtoMagic && rp.op == rq.op && rp.err != 0) {
            if (dir_fd >= 0) ::close(dir_fd);
            ::close(fd);
            return rp.err;
        }
        MappingPtr map;
        if (rp.magic == kProtoMagic && rp.op == rq.op && rp.a != 0 && dir_fd >= 0 && size_is(dir_fd, kDirBytes))
            map = map_shared(dir_fd, 0, kDirBytes, PROT_READ);
        if (dir_fd >= 0) ::close(dir_fd);
        Dir d;
        if (map != nullptr) d.bind(map->base);
        if (map == nullptr || d.head->magic != kDirMagic || d.head->version != kVersion) {
            ::close(fd);
            return EAGAIN;
        }
        dir_map_ = std::move(map);
        dir_ = d;
        client_ = rp.a;
        fanout_valid_ = false;
        sock_.store(fd, std::memory_order_relaxed);
        return 0;
    }

    static void close_all(int *fds, int n) noexcept {
        for (int i = 0; i < n; ++i)
            if (fds[i] >= 0) ::close(fds[i]);
    }

    // One request and its reply, with up to `nfds` descriptors (the rest
    // -1). Non-zero (EHOSTUNREACH) when the broker cannot be reached; the
    // connection is then given up, and settle() at the next call drops
    // what this process had.
    int rpc(Op op, uint32_t a, uint32_t b, uint32_t c, uint32_t d, Reply *rp, int *fds, int nfds = 1) noexcept {
        if (fds == nullptr) nfds = 0;
        for (int i = 0; i < nfds; ++i) fds[i] = -1;
        if (lost_ || !connect()) return EHOSTUNREACH;
        const int sock = sock_.load(std::memory_order_relaxed);
        const Request rq{kProtoMagic, static_cast<uint32_t>(op), a, b, c, d};
        int got[kMaxFds] = {-1, -1, -1};
        if (!send_packet(sock, &rq, sizeof rq, -1) || recv_packet(sock, rp, sizeof *rp, got, kMaxFds) != 0 ||
            rp->magic != kProtoMagic || rp->op != rq.op) {
            close_all(got, kMaxFds);
            forget_socket();
            lost_ = true;
            return EHOSTUNREACH;
        }
        for (int i = 0; i < kMaxFds; ++i) {
            if (i < nfds)
                fds[i] = got[i];
            else if (got[i] >= 0)
                ::close(got[i]);
        }
        return 0;
    }

    // The broker went away: this process's queues went with it.
    void settle() noexcept {
        // A broker that died is seen by a hang-up on its socket, looked for now and then.
        if (!lost_ && sock_.load(std::memory_order_relaxed) >= 0) {
            struct timespec ts;  // the coarse clock is plenty for this, and costs less on every call
            clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
            const auto now = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
            if (now - hangup_checked_ >= kHangupCheck) {
                hangup_checked_ = now;
                struct pollfd p {
                    sock_.load(std::memory_order_relaxed), POLLRDHUP, 0
                };
                if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                    forget_socket();
                    lost_ = true;
                }
            }
        }
        if (!orphans_.empty()) sweep_orphans();
        if (!lost_) return;
        lost_ = false;
        // Its queues are gone for everybody else; what senders wrote before they saw the broker
        // die is still received, through the old directory, until the grace ends (mts_xproc.h).
        while (!orphans_.empty()) drop_own(orphans_, orphans_.begin());
        const Clock::time_point until = Clock::now() + kOrphanGrace;
        for (auto &[handle, q] : own_) q->orphan_until = until;
        orphans_.merge(own_);  // moves the nodes: nothing to allocate
        old_dir_map_ = orphans_.empty() ? nullptr : dir_map_;
        old_dir_ = dir_;
        forget_links();
        dir_map_.reset();
        dir_ = Dir{};
        client_ = 0;
    }

    // Queues of a dead broker whose grace is over go once nothing is left in them.
    void sweep_orphans() noexcept {
        const Clock::time_point now = Clock::now();
        for (auto it = orphans_.begin(); it != orphans_.end();) {
            Own &q = *it->second;
            if (now < q.orphan_until) {
                ++it;
                continue;
            }
            drain(q);
            if (q.waiting.empty() && q.held == 0)
                it = drop_own(orphans_, it);
            else
                ++it;
        }
        if (orphans_.empty()) old_dir_map_.reset();
    }

    Own *orphan(uint32_t handle) noexcept {
        auto it = orphans_.find(handle);
        return it != orphans_.end() ? it->second.get() : nullptr;
    }

    void forget_all() noexcept {
        while (!orphans_.empty()) drop_own(orphans_, orphans_.begin());
        old_dir_map_.reset();
        store_.clear();
        forget_links();
    }

    void forget_links() noexcept {
        out_.clear();
        peek_.clear();
        fanout_.clear();
        fanout_valid_ = false;
        foreign_err_.clear();
        hint_.clear();
    }

    using OwnMap = std::map<uint32_t, std::unique_ptr<Own>>;

    void drop_own(OwnMap::iterator it) noexcept { drop_own(own_, it); }

    OwnMap::iterator drop_own(OwnMap &from, OwnMap::iterator it) noexcept {
        std::unique_ptr<Own> q = std::move(it->second);
        it = from.erase(it);
        store_.release_owned(q->handle);
        const MappingPtr keep = q->map, keep_bell = q->bell_map;
        const QueueHead *h = q->head;
        Bell *bell = q->bell;
        q.reset();
        wake(h, bell);  // its waiters find it closed
        return it;
    }

    // ---- the directory ----

    // The open queue `handle` as the directory has it; false when it is not open.
    bool lookup(uint32_t handle, Found *out) noexcept {
        if (handle == 0 || handle == kNoQueue || !connect()) return false;
        bool open = false;
        auto hint = hint_.find(handle);
        const uint32_t guess = hint != hint_.end() ? hint->second : kMaxQueues;
        const bool ok = dir_.read([&] {
            open = false;
            const uint32_t hw = std::min(dir_.head->hw.load(std::memory_order_relaxed), kMaxQueues);
            auto check = [&](uint32_t i) {
                const DirQueue &d = dir_.queues[i];
                if (d.handle.load(std::memory_order_relaxed) != handle) return false;
                out->record = i;
                out->owner = d.owner.load(std::memory_order_relaxed);
                out->sap = d.sap.load(std::memory_order_relaxed);
                out->node = d.node.load(std::memory_order_relaxed);
                out->vdc = d.vdc.load(std::memory_order_relaxed);
                out->depth = d.depth.load(std::memory_order_relaxed);
                out->flags = d.flags.load(std::memory_order_relaxed);
                return open = true;
            };
            if (guess < hw && check(guess)) return;
            for (uint32_t i = 0; i < hw && !check(i); ++i) {
            }
        });
        if (!ok || !open) return false;
        try {
            if (hint_.size() >= 4096) hint_.clear();
            hint_[handle] = out->record;
        } catch (...) {
        }
        return true;
    }

    // The first open queue with this source address (for test-made requests); 0 when none.
    uint32_t find_by_address(uint32_t node, uint32_t sap) noexcept {
        if (!connect()) return 0;
        uint32_t best = 0;
        dir_.read([&] {
            best = 0;
            const uint32_t hw = std::min(dir_.head->hw.load(std::memory_order_relaxed), kMaxQueues);
            for (uint32_t i = 0; i < hw; ++i) {
                const DirQueue &d = dir_.queues[i];
                const uint32_t h = d.handle.load(std::memory_order_relaxed);
                if (h != 0 && d.node.load(std::memory_order_relaxed) == node &&
                    d.sap.load(std::memory_order_relaxed) == sap && (best == 0 || h < best))
                    best = h;
            }
        });
        return best;
    }

    // The open queue `handle` in `dir`, by a plain scan.
    static bool lookup_in(const Dir &dir, uint32_t handle, Found *out) noexcept {
        if (handle == 0 || handle == kNoQueue) return false;
        bool open = false;
        const bool ok = dir.read([&] {
            open = false;
            const uint32_t hw = std::min(dir.head->hw.load(std::memory_order_relaxed), kMaxQueues);
            for (uint32_t i = 0; i < hw && !open; ++i) {
                const DirQueue &d = dir.queues[i];
                if (d.handle.load(std::memory_order_relaxed) != handle) continue;
                out->record = i;
                out->owner = d.owner.load(std::memory_order_relaxed);
                out->sap = d.sap.load(std::memory_order_relaxed);
                out->node = d.node.load(std::memory_order_relaxed);
                out->vdc = d.vdc.load(std::memory_order_relaxed);
                out->depth = d.depth.load(std::memory_order_relaxed);
                out->flags = d.flags.load(std::memory_order_relaxed);
                open = true;
            }
        });
        return ok && open;
    }

    // A queue that has closed, as the directory's ring of closed queues
    // still has it; false when it is not there (never open, or long gone).
    static bool lookup_closed(const Dir &dir, uint32_t handle, Found *out) noexcept {
        if (handle == 0 || handle == kNoQueue) return false;
        bool found = false;
        const bool ok = dir.read([&] {
            found = false;
            const uint32_t n = std::min(dir.head->closed.load(std::memory_order_relaxed), kClosedRing);
            for (uint32_t i = 0; i < n && !found; ++i) {
                const DirClosed &c = dir.closed[i];
                if (c.handle.load(std::memory_order_relaxed) != handle) continue;
                out->owner = c.owner.load(std::memory_order_relaxed);
                out->sap = c.sap.load(std::memory_order_relaxed);
                out->node = c.node.load(std::memory_order_relaxed);
                out->vdc = c.vdc.load(std::memory_order_relaxed);
                out->flags = c.flags.load(std::memory_order_relaxed);
                found = true;
            }
        });
        return ok && found;
    }

    // The shares as the directory has them, read again when it moved.
    bool refresh_grants() noexcept {
        if (!connect()) return false;
        const uint32_t gen = dir_.head->gen.load(std::memory_order_acquire);
        if (fanout_valid_ && gen == fanout_gen_) return true;
        Grants g;
        if (!dir_.read([&] {
                g = Grants{};
                dir_.read_grants(&g);
            }))
            return false;
        grants_ = g;
        fanout_.clear();
        fanout_gen_ = gen;
        fanout_valid_ = true;
        sweep_channels();
        return true;
    }

    // The queues a notification of `opcode` sent for `vdc` from a queue of
    // `from_vdc` reaches, kept until the directory changes; null when the
    // directory cannot be read.
    const std::vector<Dest> *fanout(uint16_t from_vdc, uint16_t vdc, uint32_t opcode) noexcept {
        if (!refresh_grants()) return nullptr;
        const bool behalf = vdc != from_vdc;
        const uint64_t key = uint64_t{behalf} << 48 | uint64_t{behalf ? vdc : from_vdc} << 32 | opcode;
        if (auto it = fanout_.find(key); it != fanout_.end()) return &it->second;
        try {
            std::vector<Dest> list;
            const bool ok = dir_.read([&] {
                list.clear();
                const uint32_t hw = std::min(dir_.head->hw.load(std::memory_order_relaxed), kMaxQueues);
                for (uint32_t i = 0; i < hw; ++i) {
                    const DirQueue &d = dir_.queues[i];
                    const uint32_t h = d.handle.load(std::memory_order_relaxed);
                    if (h == 0) continue;
                    QueueConfig to;
                    to.vdc = static_cast<uint16_t>(d.vdc.load(std::memory_order_relaxed));
                    to.every_vdc = (d.flags.load(std::memory_order_relaxed) & kQueueEveryVdc) != 0;
                    if (!reaches(from_vdc, vdc, to, grants_)) continue;
                    const int16_t options = dir_.option(i, opcode);
                    if (options == -1 || (options & MTS_OPT_REGISTERED) == 0) continue;
                    list.push_back(Dest{h, i, d.depth.load(std::memory_order_relaxed),
                                        d.owner.load(std::memory_order_relaxed) == client_});
                }
            });
            if (!ok) return nullptr;
            std::sort(list.begin(), list.end(), [](const Dest &a, const Dest &b) { return a.handle < b.handle; });
            if (fanout_.size() >= 4096) fanout_.clear();
            return &fanout_.emplace(key, std::move(list)).first->second;
        } catch (...) {
            return nullptr;
        }
    }

    // Channels and views of queues that have closed go.
    void sweep_channels() noexcept {
        for (auto it = out_.begin(); it != out_.end();)
            it = dir_.queues[it->second->record].handle.load(std::memory_order_relaxed) == it->first ? std::next(it)
                                                                                                     : out_.erase(it);
        for (auto it = peek_.begin(); it != peek_.end();)
            it = dir_.queues[it->second.first].handle.load(std::memory_order_relaxed) == it->first ? std::next(it)
                                                                                                   : peek_.erase(it);
    }

    // ---- delivering ----

    static FrameHead stamped(const Own &from, uint32_t queue, uint32_t opcode, uint32_t token, Kind kind, bool reject,
                             uint32_t size, uint16_t vdc) {
        FrameHead f{};
        f.tag = kFrameMagic | static_cast<uint32_t>(kind) | (reject ? kTagReject : 0);
        f.src = queue;
        f.opcode = opcode;
        f.token = token;
        f.node = from.config.node;
        f.sap = from.config.sap;
        f.vdc = vdc;
        f.src_vdc = from.config.vdc;
        f.size = size;
        return f;
    }

    static Message message_of(const FrameHead &f, const unsigned char *payload) {
        Message m;
        m.opcode = f.opcode;
        m.token = f.token;
        m.src_node = f.node;
        m.src_sap = f.sap;
        m.src_queue = f.src;
        m.vdc = static_cast<uint8_t>(f.vdc - 1);
        m.kind = (f.tag & kTagKindMask) == static_cast<uint32_t>(Kind::response) ? Kind::response : Kind::notify;
        m.reject = (f.tag & kTagReject) != 0;
        if (f.size != 0) m.payload.assign(payload, payload + f.size);
        return m;
    }

    // What counts against the depth of a slot: at most the depth, nothing from a broken one.
    static uint64_t counted(uint64_t published, uint64_t consumed, uint32_t depth) noexcept {
        return published > consumed ? std::min<uint64_t>(published - consumed, depth) : 0;
    }

    // A sender's view of a queue's occupancy: the owner's count of what
    // is inside its process, our own frames not yet consumed, and the
    // other senders' as the owner last saw them (mts_xproc.h).
    static uint64_t occupancy(const Out &o) noexcept {
        const QueueHead &h = *o.head;
        uint64_t sum = h.inside.load(std::memory_order_seq_cst);
        const uint32_t n = std::min(h.nslots.load(std::memory_order_acquire), kSlots);
        for (uint32_t i = 0; i < n; ++i) {
            const SlotView &v = o.views[i];
            if (i == o.slot || v.broken.load(std::memory_order_relaxed) != 0) continue;
            sum += counted(v.seen.load(std::memory_order_relaxed), v.consumed.load(std::memory_order_relaxed), o.depth);
        }
        return sum + counted(o.frames, o.views[o.slot].consumed.load(std::memory_order_acquire), o.depth);
    }

    // The owner's own view: what is inside, and every sender's live count.
    static uint64_t occupancy(const Own &q) noexcept {
        uint64_t sum = q.waiting.size() + q.held;
        for (const uint32_t s : q.active) {
            const InSlot &in = q.in[s];
            if (in.broken) continue;
            sum += counted(in.shm->frames.load(std::memory_order_seq_cst), in.consumed, q.config.depth);
        }
        return sum;
    }

    // What senders count of the owner's process.
    static void publish_inside(Own &q) noexcept {
        q.head->waiting.store(q.waiting.size(), std::memory_order_relaxed);
        q.head->inside.store(q.waiting.size() + q.held, std::memory_order_seq_cst);
    }

    static void wake(const QueueHead *h, Bell *bell) noexcept {
        bell->events.fetch_add(1, std::memory_order_seq_cst);
        if (h->waiters.load(std::memory_order_seq_cst) != 0) futex_wake_all(&bell->events);
    }

    static void wait_for_event(QueueHead *h, Bell *bell, uint32_t seen, Clock::time_point deadline) noexcept {
        // A sender that keeps up is met spinning; a quiet queue sleeps on the futex.
        const Clock::time_point spin_end = std::min(deadline, Clock::now() + kSpin);
        do {
            for (int i = 0; i < 64; ++i) {
                if (bell->events.load(std::memory_order_acquire) != seen) return;
                cpu_relax();
            }
        } while (Clock::now() < spin_end);
        h->waiters.fetch_add(1, std::memory_order_seq_cst);
        if (bell->events.load(std::memory_order_seq_cst) == seen) futex_wait_until(&bell->events, seen, deadline);
        h->waiters.fetch_sub(1, std::memory_order_seq_cst);
    }

    // To a queue of this process.
    int deliver_local(uint32_t handle, const FrameHead &f, const void *payload) noexcept {
        Own *to = own(handle);
        if (to == nullptr) return EHOSTUNREACH;
        if (occupancy(*to) >= to->config.depth) return ENOBUFS;
        if (!enqueue(*to, f, static_cast<const unsigned char *>(payload))) return ENOMEM;
        publish_inside(*to);
        wake(to->head, to->bell);
        return 0;
    }

    // Into the store and the queue's list; false when the copy cannot be made.
    bool enqueue(Own &q, const FrameHead &f, const unsigned char *payload) noexcept {
        try {
            const uint32_t index = store_.add(message_of(f, payload), MessageStore::State::waiting, q.handle);
            try {
                q.waiting.push_back(index);
            } catch (...) {
                store_.release(index);
                throw;
            }
            return true;
        } catch (...) {
            return false;
        }
    }

    // To a queue of another process, through our slot in it.
    int deliver_remote(uint32_t handle, const FrameHead &head, const void *payload) noexcept {
        int err = 0;
        Out *o = channel(handle, &err);
        if (o == nullptr) return err;
        if (o->broken) return ENOBUFS;
        const SlotView &v = o->views[o->slot];
        if (v.broken.load(std::memory_order_relaxed) != 0) {
            o->broken = true;  // the owner refused what we wrote: nothing more is read there
            return ENOBUFS;
        }
        const uint32_t length = frame_length(head.size);
        const uint64_t consumed = v.head.load(std::memory_order_acquire);
        if (consumed > o->tail || o->tail - consumed > kRingBytes) {
            o->broken = true;  // the owner's counters make no sense: stop writing there
            return ENOBUFS;
        }
        const uint64_t at = o->tail & kRingMask;
        const uint64_t pad = at + length > kRingBytes ? kRingBytes - at : 0;
        if (o->tail + pad + length - consumed > kRingBytes) return ENOBUFS;
        if (occupancy(*o) >= o->depth) return ENOBUFS;
        // Nothing is visible until `frames` moves.
        unsigned char *ring = o->ring;
        if (pad != 0) {
            const uint32_t marker[2] = {kFrameMagic | kKindPad, static_cast<uint32_t>(pad)};
            memcpy(ring + at, marker, sizeof marker);
        }
        FrameHead f = head;
        f.length = length;
        f.seq = static_cast<uint32_t>(o->frames);
        const uint64_t pos = (o->tail + pad) & kRingMask;
        memcpy(ring + pos, &f, sizeof f);
        if (f.size != 0) memcpy(ring + pos + sizeof f, payload, f.size);
        o->tail += pad + length;
        o->mine->tail.store(o->tail, std::memory_order_relaxed);
        o->mine->frames.store(++o->frames, std::memory_order_seq_cst);
        wake(o->head, o->bell);
        return 0;
    }

    // Our slot in another process's queue, attached at the first delivery.
    Out *channel(uint32_t handle, int *err) noexcept {
        if (auto it = out_.find(handle); it != out_.end()) return it->second.get();
        Reply rp;
        int fds[3];
        if (rpc(Op::attach, handle, 0, 0, 0, &rp, fds, 3) != 0 || rp.err == EBADF) {
            close_all(fds, 3);
            *err = EHOSTUNREACH;
            return nullptr;
        }
        // Out of descriptors at the broker: said as it is. Otherwise (no
        // slot left, a header not sealed yet, nothing usable came) the
        // receiver counts as full.
        *err = rp.err == EMFILE || rp.err == ENFILE ? rp.err : ENOBUFS;
        MappingPtr slot, map, bell;
        if (rp.err == 0 && fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0 && rp.a < kSlots && rp.b < kMaxQueues &&
            rp.c != 0 && size_is(fds[0], kSlotBytes) && size_is(fds[1], kQueueHeadBytes) &&
            size_is(fds[2], kBellBytes)) {
            slot = map_shared(fds[0], 0, kSlotBytes, PROT_READ | PROT_WRITE);
            map = map_shared(fds[1], 0, kQueueHeadBytes, PROT_READ);
            bell = map_shared(fds[2], 0, kBellBytes, PROT_READ | PROT_WRITE);
        }
        close_all(fds, 3);
        auto *shm = map != nullptr ? reinterpret_cast<const QueueShm *>(map->base) : nullptr;
        if (shm == nullptr || slot == nullptr || bell == nullptr || shm->head.magic != kQueueMagic ||
            shm->head.handle != handle)
            return nullptr;
        try {
            auto o = std::make_unique<Out>();
            o->handle = handle;
            o->record = rp.b;
            o->slot = rp.a;
            o->depth = rp.c;
            o->head = &shm->head;
            o->views = shm->slots;
            o->bell = reinterpret_cast<Bell *>(bell->base);
            o->mine = reinterpret_cast<SlotShm *>(slot->base);
            o->ring = slot->base + kSlotHeadBytes;
            // Ours alone to write: zero when new, where we left them when attached again.
            o->tail = o->mine->tail.load(std::memory_order_relaxed);
            o->frames = o->mine->frames.load(std::memory_order_relaxed);
            o->map = std::move(map);
            o->bell_map = std::move(bell);
            o->slot_map = std::move(slot);
            return out_.emplace(handle, std::move(o)).first->second.get();
        } catch (...) {
            return nullptr;
        }
    }

    uint32_t foreign_pending(uint32_t queue) noexcept {
        Found f;
        if (!lookup(queue, &f)) return 0;
        auto it = peek_.find(queue);
        if (it == peek_.end()) {
            Reply rp;
            int fd = -1;
            if (rpc(Op::map, queue, 0, 0, 0, &rp, &fd) != 0 || rp.err != 0 || fd < 0 ||
                !size_is(fd, kQueueHeadBytes)) {
                if (fd >= 0) ::close(fd);
                return 0;
            }
            MappingPtr map = map_shared(fd, 0, kQueueHeadBytes, PROT_READ);
            ::close(fd);
            if (map == nullptr) return 0;
            try {
                it = peek_.emplace(queue, std::make_pair(f.record, std::move(map))).first;
            } catch (...) {
                return 0;
            }
        }
        // What its owner has taken and seen published, and our own frames it has not seen yet.
        const auto *shm = reinterpret_cast<const QueueShm *>(it->second.second->base);
        const auto out = out_.find(queue);
        const uint32_t ours = out != out_.end() ? out->second->slot : kSlots;
        uint64_t n = shm->head.waiting.load(std::memory_order_relaxed);
        const uint32_t slots = std::min(shm->head.nslots.load(std::memory_order_relaxed), kSlots);
        for (uint32_t i = 0; i < slots; ++i)
            if (i != ours && shm->slots[i].broken.load(std::memory_order_relaxed) == 0)
                n += counted(shm->slots[i].seen.load(std::memory_order_relaxed),
                             shm->slots[i].consumed.load(std::memory_order_relaxed), f.depth);
        if (ours != kSlots && shm->slots[ours].broken.load(std::memory_order_relaxed) == 0)
            n += counted(out->second->frames, shm->slots[ours].consumed.load(std::memory_order_relaxed), f.depth);
        return static_cast<uint32_t>(std::min<uint64_t>(n, f.depth));
    }

    // ---- receiving ----

    Own *own(uint32_t handle) noexcept {
        auto it = own_.find(handle);
        return it != own_.end() ? it->second.get() : nullptr;
    }

    bool take(Own &q, const Selector &sel, mts_msg_t *handle) noexcept {
        auto it = std::find_if(q.waiting.begin(), q.waiting.end(),
                               [&](uint32_t index) { return passes(store_.slot(index).msg, sel); });
        if (it == q.waiting.end()) return false;
        const uint32_t index = *it;
        if (it == q.waiting.begin())
            q.waiting.pop_front();
        else
            q.waiting.erase(it);
        ++q.held;
        store_.hand_out(index, q.handle, handle);
        publish_inside(q);
        return true;
    }

    // Everything the senders have published, into the queue's list.
    void drain(Own &q) noexcept {
        if (q.orphan_until == Clock::time_point{} &&
            (!q.slots_known || dir_.queues[q.record].slots_gen.load(std::memory_order_acquire) != q.slots_gen))
            rescan(q);
        for (const uint32_t s : q.active) drain_slot(q, s);
        publish_inside(q);
    }

    // The directory's slots of the queue: rings of new senders mapped,
    // those of dead ones drained and given back.
    void rescan(Own &q) noexcept {
        uint32_t client[kSlots], state[kSlots], gen = 0;
        bool mine = false;
        if (!dir_.read([&] {
                const DirQueue &d = dir_.queues[q.record];
                gen = d.slots_gen.load(std::memory_order_relaxed);
                mine = d.handle.load(std::memory_order_relaxed) == q.handle;
                for (uint32_t s = 0; s < kSlots; ++s) {
                    client[s] = d.slots[s].client.load(std::memory_order_relaxed);
                    state[s] = d.slots[s].state.load(std::memory_order_relaxed);
                }
            }) ||
            !mine)
            return;
        q.slots_gen = gen;
        q.slots_known = true;
        q.active.clear();
        uint32_t nslots = q.head->nslots.load(std::memory_order_relaxed);
        for (uint32_t s = 0; s < kSlots; ++s) {
            InSlot &in = q.in[s];
            if (state[s] == kSlotFree || in.client != client[s]) in = InSlot{};
            if (state[s] == kSlotFree) continue;
            if (in.map == nullptr && !map_slot(q, s, client[s])) {
                q.slots_known = false;  // try again at the next look
                continue;
            }
            if (s >= nslots) q.head->nslots.store(nslots = s + 1, std::memory_order_release);
            if (state[s] == kSlotDead) {
                drain_slot(q, s);
                if (!retire(q, s)) q.slots_known = false;
                continue;
            }
            q.active.push_back(s);
        }
    }

    // A new sender's slot, from the broker: ours to read only.
    bool map_slot(Own &q, uint32_t s, uint32_t client) noexcept {
        Reply rp;
        int fd = -1;
        if (rpc(Op::slot, q.handle, s, 0, 0, &rp, &fd) != 0 || rp.err != 0 || rp.a != client || fd < 0 ||
            !size_is(fd, kSlotBytes)) {
            if (fd >= 0) ::close(fd);
            return false;
        }
        MappingPtr map = map_shared(fd, 0, kSlotBytes, PROT_READ);
        ::close(fd);
        if (map == nullptr) return false;
        InSlot &in = q.in[s];
        in.client = client;
        in.shm = reinterpret_cast<const SlotShm *>(map->base);
        in.ring = map->base + kSlotHeadBytes;
        in.map = std::move(map);
        return true;
    }

    // A dead sender's drained slot back to the broker; what it left
    // beyond our depth is dropped with it.
    bool retire(Own &q, uint32_t s) noexcept {
        // Its view goes back to zero first: the slot's next sender starts from there.
        SlotView &v = q.views[s];
        v.broken.store(0, std::memory_order_relaxed);
        v.seen.store(0, std::memory_order_relaxed);
        v.consumed.store(0, std::memory_order_relaxed);
        v.head.store(0, std::memory_order_release);
        q.in[s] = InSlot{};
        Reply rp;
        rpc(Op::retire, q.handle, s, 0, 0, &rp, nullptr);
        return true;
    }

    void drain_slot(Own &q, uint32_t s) noexcept {
        InSlot &in = q.in[s];
        if (in.broken) return;
        SlotView &v = q.views[s];
        const uint64_t frames = in.shm->frames.load(std::memory_order_acquire);
        if (frames == in.consumed) return;
        const uint64_t tail = in.shm->tail.load(std::memory_order_relaxed);
        // Never more than the depth in this process, whatever a peer published.
        const uint64_t mine = q.waiting.size() + q.held;
        const uint64_t room = mine < q.config.depth ? q.config.depth - mine : 0;
        const bool ok = take_ring(in.ring, frames, tail, &in.head, &in.consumed, room,
                                  [&](const FrameHead &f, const unsigned char *payload) {
                                      if (!source_ok(q, in, f)) return false;
                                      // A copy that cannot be made is lost, not kept; one not
                                      // for this queue is passed over alone.
                                      if (served(q, in, f)) enqueue(q, f, payload);
                                      return true;
                                  });
        // Counted inside before it stops counting in the ring: senders never see less than there is.
        publish_inside(q);
        if (!ok) {
            // What is unread is dropped and the slot counts for nothing from now on.
            in.broken = true;
            v.broken.store(1, std::memory_order_release);
            return;
        }
        v.seen.store(frames, std::memory_order_relaxed);
        v.head.store(in.head, std::memory_order_release);
        v.consumed.store(in.consumed, std::memory_order_release);
    }

    // A notification is for this queue when it serves the VDC it was sent
    // for, and its sender serves that VDC too (shares change under frames
    // in flight, so a miss passes over the frame alone).
    bool served(Own &q, const InSlot &in, const FrameHead &f) noexcept {
        if ((f.tag & kTagKindMask) != static_cast<uint32_t>(Kind::notify)) return true;
        if (f.vdc == q.config.vdc && f.vdc == f.src_vdc) return true;
        // A dead broker's queue goes by the shares as they were last read.
        if (q.orphan_until == Clock::time_point{} && !refresh_grants()) return false;
        if (!serves_vdc(q.config, f.vdc, grants_)) return false;
        if (f.vdc == f.src_vdc) return true;
        QueueConfig from;
        from.vdc = f.src_vdc;
        for (const Source &s : in.sources)
            if (s.handle == f.src) from.every_vdc = (s.flags & kQueueEveryVdc) != 0;
        return serves_vdc(from, f.vdc, grants_);
    }

    // The stamped source must be a queue of the slot's process, as the
    // directory has it: open, or closed since it sent (the directory's
    // ring of closed queues). A handle it does not know is refused.
    bool source_ok(const Own &q, InSlot &in, const FrameHead &f) noexcept {
        for (const Source &s : in.sources)
            if (s.handle == f.src) return s.node == f.node && s.sap == f.sap && s.vdc == f.src_vdc;
        Found found;
        if (q.orphan_until != Clock::time_point{}) {
            // Its broker's directory, as it was left.
            if (old_dir_map_ == nullptr || (!lookup_in(old_dir_, f.src, &found) && !lookup_closed(old_dir_, f.src, &found)))
                return false;
        } else if (!lookup(f.src, &found) && (!connect() || !lookup_closed(dir_, f.src, &found))) {
            return false;
        }
        if (found.owner != in.client || found.node != f.node || found.sap != f.sap || found.vdc != f.src_vdc)
            return false;
        const Source s{f.src, f.node, f.sap, f.src_vdc, found.flags};
        try {
            if (in.sources.size() >= 64) in.sources.clear();
            in.sources.push_back(s);
        } catch (...) {
        }
        return true;
    }

    uint32_t next_token() noexcept {
        if (next_token_ == 0) next_token_ = 1;  // 0 is no token
        return next_token_++;
    }

    std::mutex mu_;
    std::atomic<int> sock_{-1};
    bool lost_ = false;
    int connect_err_ = 0;  // why the last connection failed
    std::chrono::nanoseconds hangup_checked_{};
    Clock::time_point retry_after_{};
    uint32_t client_ = 0;
    MappingPtr dir_map_;
    Dir dir_;
    OwnMap own_;
    OwnMap orphans_;  // queues of a broker that died, read until their grace ends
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
    MessageStore store_;
    uint32_t next_token_ = 1;
};

std::atomic<XProc *> g_current{nullptr};

// A forked child starts with no transport of its own: the parent's
// queues stay the parent's, and its connection must not keep the
// parent's queues alive after the parent dies.
void after_fork_in_child() noexcept {
    if (XProc *p = g_current.exchange(nullptr)) p->forget_socket();
}

}  // namespace

}  // namespace xproc

Backend *xproc_backend() noexcept {
    using xproc::XProc;
    if (XProc *p = xproc::g_current.load(std::memory_order_acquire)) return p;
    static const bool registered = pthread_atfork(nullptr, nullptr, xproc::after_fork_in_child) == 0;
    (void)registered;
    XProc *fresh = new (std::nothrow) XProc;
    if (fresh == nullptr) return nullptr;
    XProc *expected = nullptr;
    if (xproc::g_current.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
    return expected;
}

}  // namespace pf::mts
