// SPDX-License-Identifier: Apache-2.0
// The cross-process transport's broker client: connecting (starting a
// broker when none runs), queues, options and shares through the broker,
// the directory, and the backend's creation (mts_xproc_client.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "core/environment.h"
#include "mts/xproc/mts_xproc_client.h"
#include "core/root.h"

// Queues are opened, closed and configured by request and reply packets to a broker over a Unix
// socket, while lookups read a directory the broker shares as read-only memory. Entry points that
// take mu_ call settle() next, which notices a dead broker and moves this process's queues from
// own_ to orphans_ before anything else uses those tables. The connection is made on demand by
// connect(), and try_connect() starts a broker when nobody answers. A failed exchange in rpc()
// only sets lost_; the tables are rearranged at the next settle(). One backend object serves the
// process, and a forked child gives it up.
extern char **environ;

namespace pf::mts {

namespace xproc {

#ifndef QORM_MTS_BROKER_FROM_LIB
// Relative to the directory holding this library; broker_program() puts the slash in between. A
// build can define the macro itself to use another layout.
#define QORM_MTS_BROKER_FROM_LIB "../libexec/qorm_client_ver/qorm_mts_broker"
#endif

// Null means that either the mapping or the allocation of its owner failed. The mapping does not
// depend on the descriptor staying open, so callers close theirs afterwards.
MappingPtr map_shared(int fd, size_t offset, size_t size, int prot) noexcept {
    void *p = mmap(nullptr, size, prot, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) return nullptr;
    try {
        return std::make_shared<Mapping>(static_cast<unsigned char *>(p), size);
    } catch (...) {
        // No Mapping owns the region yet when make_shared throws, so it has to be unmapped by
        // hand.
        munmap(p, size);
        return nullptr;
    }
}

// The size must match exactly before mapping: touching pages past the end of a shorter file raises
// SIGBUS.
bool size_is(int fd, size_t size) {
    struct stat st;
    return fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
}

// Where the broker's program is: PLATFORM_MTS_BROKER, else next to this
// library (a build tree) or where it is installed relative to it; empty
// when none is there.
std::string broker_program() {
    // A program to run: never taken from the environment of a privileged process.
    if (const char *e = pf::env_text("PLATFORM_MTS_BROKER"); e != nullptr && *e != '\0') return e;
    Dl_info info;
    // Asking for the address of a function defined here yields the file this code was loaded from.
    if (dladdr(reinterpret_cast<void *>(&broker_program), &info) == 0 || info.dli_fname == nullptr) return {};
    char real[PATH_MAX];
    // Symbolic links are resolved first, so the relative candidates start from the library's real
    // directory.
    if (realpath(info.dli_fname, real) == nullptr) return {};
    std::string dir(real);
    dir.erase(dir.rfind('/'));
    // For a library at /opt/x/lib/libq.so, dir is /opt/x/lib; the first candidate lies in that
    // directory and the second goes up to /opt/x before descending.
    for (const char *rel : {"/qorm_mts_broker", "/" QORM_MTS_BROKER_FROM_LIB}) {
        const std::string path = dir + rel;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Start a broker detached from this process (its own session, reparented
// once the middle child exits), so it outlives whoever started it.
void spawn_broker(const char *root) noexcept {
    // Both strings are built before the fork, because the child must not allocate: another thread
    // may have held the allocator's lock when it was copied.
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
        // The middle child leaves at once, also when this fork fails, so the waitpid() below is
        // short. The grandchild is not a session leader and so cannot pick up a controlling
        // terminal.
        if (fork() != 0) _exit(0);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        // Without this the broker would keep the client's inherited sockets and files open for as
        // long as it runs.
        syscall(SYS_close_range, 3u, ~0u, 0u);
        if (!program.empty()) execve(program.c_str(), argv, environ);
        // execve() returns only on failure, so a program that was found but could not be run ends
        // up here too.
        _exit(run_broker(root_copy.c_str()));  // no program: serve from this copy
    }
    if (null_fd >= 0) ::close(null_fd);
    // This reaps the middle child only, so no zombie is left; the broker is no child of this
    // process.
    if (child > 0)
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
}

uint32_t XProc::open(const QueueConfig &config) noexcept {
    std::lock_guard lock(mu_);
    settle();
    Reply rp;
    int fds[2];
    const uint32_t vdc_flags = config.vdc | (config.every_vdc ? kQueueEveryVdc << 16 : 0);
    if (const int e = rpc(Op::open, config.sap, vdc_flags, config.node, config.depth, &rp, fds, 2); e != 0) {
        // Opened, but its memory could not reach us: the broker must not keep it.
        if ((e == EMFILE || e == ENFILE) && rp.err == 0 && rp.a != 0) rpc(Op::close, rp.a, 0, 0, 0, &rp, nullptr);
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

void XProc::close(uint32_t queue) noexcept {
    std::lock_guard lock(mu_);
    settle();
    lost_queues_.erase(queue);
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

bool XProc::config(uint32_t queue, QueueConfig *out) noexcept {
    std::lock_guard lock(mu_);
    settle();
    if (const Own *q = own(queue)) {
        *out = q->config;
        return true;
    }
    // Lost with a dead broker but not closed: what it was opened for still holds.
    if (auto l = lost_queues_.find(queue); l != lost_queues_.end()) {
        *out = l->second;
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

// The vdc must match exactly; the every_vdc flag is not considered. kNoQueue serves both as the
// "none" result and as the starting maximum for the search.
uint32_t XProc::find(uint32_t sap, uint16_t vdc) noexcept {
    std::lock_guard lock(mu_);
    settle();
    if (!connect()) return kNoQueue;
    uint32_t best = kNoQueue;
    // Handles grow with opening time: the lowest was opened first.
    const bool ok = dir_.read([&] {
        // Reset inside the body, so a repeated pass does not inherit a match from an earlier one.
        best = kNoQueue;
        // The count comes from memory another process writes, so it is clamped to keep the index
        // within the table.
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

// For another process's queue this returns what set_error() stored in this process, or 0 if
// nothing is stored; a handle missing from the directory gives EBADF.
int XProc::error(uint32_t queue) noexcept {
    std::lock_guard lock(mu_);
    settle();
    if (const Own *q = own(queue)) return q->err;
    Found f;
    if (!lookup(queue, &f)) return EBADF;
    auto it = foreign_err_.find(queue);
    return it != foreign_err_.end() ? it->second : 0;
}

void XProc::set_error(uint32_t queue, int err) noexcept {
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
        // Bounds the table by forgetting everything at once; a forgotten error reads as 0
        // afterwards. An error that cannot be stored for lack of memory is dropped as well.
        if (foreign_err_.size() >= 4096) foreign_err_.clear();
        foreign_err_[queue] = err;
    } catch (...) {
    }
}

// Expects mu_ to be held. Writes *out only when it returns 0; EBADF means the queue is not open
// and ENOMEM that the directory could not be read.
int XProc::option_now(uint32_t queue, uint32_t opcode, int16_t *out) noexcept {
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
        // The handle is compared in the same pass that reads the option: if the record was given
        // to another queue since the lookup, the result is EBADF and not that queue's options.
        open = dir_.queues[record].handle.load(std::memory_order_relaxed) == queue;
        options = open ? dir_.option(record, opcode) : -1;
    });
    if (!ok) return ENOMEM;
    if (!open) return EBADF;
    *out = options;
    return 0;
}

int XProc::options_get(uint32_t queue, uint32_t opcode, int16_t *out) noexcept {
    std::lock_guard lock(mu_);
    settle();
    return option_now(queue, opcode, out);
}

int XProc::options_set(uint32_t queue, uint32_t opcode, int16_t options) noexcept {
    std::lock_guard lock(mu_);
    settle();
    // Services set the same options again and again: no round trip for those.
    int16_t current = -1;
    if (const int err = option_now(queue, opcode, &current); err != 0) return err;
    // Only a queue's owner changes its options: another process's registrations are not ours to clear.
    if (own(queue) == nullptr) return EPERM;
    if (current == options) return 0;
    int32_t err = 0;
    if (options_rpc(queue, opcode, options, &err) != 0) return ENOMEM;
    return err == EBADF || err == ENOSPC || err == EPERM || err == 0 ? err : ENOMEM;
}

int XProc::options_rpc(uint32_t queue, uint32_t opcode, int16_t options, int32_t *err) noexcept {
    const auto value = static_cast<uint32_t>(static_cast<int32_t>(options));
    Reply rp;
    // On one CPU the broker cannot answer while we look: a plain reply.
    if (own_cpus(Clock::now()) <= 1) {
        if (rpc(Op::options, queue, opcode, value, 0, &rp, nullptr) != 0) return EHOSTUNREACH;
        *err = rp.err;
        return 0;
    }
    if (lost_ || !connect()) return EHOSTUNREACH;
    if (++options_sent_ == 0) options_sent_ = 1;
    const uint32_t number = options_sent_;
    const Request rq{kProtoMagic, static_cast<uint32_t>(Op::options), queue, opcode, value, number};
    if (!send_packet(sock_.load(std::memory_order_relaxed), &rq, sizeof rq, -1)) {
        forget_socket();
        lost_ = true;
        return EHOSTUNREACH;
    }
    const DirClient &row = dir_.clients[row_];
    const Clock::time_point until = Clock::now() + kAnswerSpin;
    do {
        uint32_t answered = 0;
        int32_t result = 0;
        const bool read = dir_.read([&] {
            answered = row.answered.load(std::memory_order_relaxed);
            result = row.answer_err.load(std::memory_order_relaxed);
        });
        if (read && answered == number) {
            *err = result;
            return 0;
        }
    } while (Clock::now() < until);
    // Not answered within the look: the broker's reply to this comes once it has been.
    if (rpc(Op::answered, 0, 0, 0, 0, &rp, nullptr) != 0) return EHOSTUNREACH;
    if (rp.a != number) {
        forget_socket();
        lost_ = true;
        return EHOSTUNREACH;
    }
    *err = static_cast<int32_t>(rp.b);
    return 0;
}

int XProc::share(uint16_t owner_vdc, uint16_t vdc, bool on) noexcept {
    if (owner_vdc < 1 || owner_vdc > 256 || vdc < 1 || vdc > 256) return EINVAL;
    std::lock_guard lock(mu_);
    settle();
    Reply rp;
    if (rpc(Op::share, owner_vdc, vdc, on ? 1 : 0, 0, &rp, nullptr) != 0) return ENOMEM;
    if (rp.err == 0) {
        try {
            const uint32_t key = uint32_t{owner_vdc} << 16 | vdc;
            if (on)
                shared_.insert(key);
            else
                shared_.erase(key);
        } catch (...) {
        }
    }
    return rp.err;
}

// Picks one of this process's own queues. A queue on prefer_sap wins at once, otherwise the first
// one not on skip_sap is taken; vdc 0 turns the vdc test off. With handle 3 on sap 10 and handle 5
// on sap 20, preferring 30 and skipping 10 gives 5, while preferring 10 gives 3 whatever is
// skipped.
uint32_t XProc::local_for(uint16_t vdc, uint32_t prefer_sap, uint32_t skip_sap) noexcept {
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

void XProc::reset() noexcept {
    std::lock_guard lock(mu_);
    settle();
    // Taken back while its queues stand: only the VDC manager's SAP may unshare.
    for (const uint32_t key : shared_) {
        Reply rp;
        rpc(Op::share, key >> 16, key & 0xFFFFu, 0, 0, &rp, nullptr);
    }
    shared_.clear();
    while (!own_.empty()) {
        Reply rp;
        rpc(Op::close, own_.begin()->first, 0, 0, 0, &rp, nullptr);
        drop_own(own_.begin());
    }
    forget_all();
}

// After a failed attempt, calls fail immediately until retry_after_, so a missing broker does not
// make each of them wait out the whole connection time.
bool XProc::connect() noexcept {
    if (sock_.load(std::memory_order_relaxed) >= 0) return true;
    Clock::time_point now = Clock::now();
    if (now < retry_after_) return false;
    connect_err_ = try_connect(now);
    if (connect_err_ == 0) return true;
    // The clock is read again because the attempt may have taken long; counting from its start
    // would eat into the pause.
    retry_after_ = Clock::now() + kRetryAfterFailure;
    return false;
}

int XProc::try_connect(Clock::time_point now) noexcept {
    const char *root = platform_root();
    std::string dir;
    struct sockaddr_un addr;
    socklen_t len = 0;
    int dirfd = -1;
    // The root as every stand-in service takes it (root.h): the default
    // root never through a link, and private to this user.
    if (const int rfd = open_root(root, true); rfd >= 0)
        ::close(rfd);
    else
        return errno;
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

int XProc::hello(int fd) noexcept {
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
    if (got == EMFILE || got == ENFILE) {  // no room for the directory here: said at once, not waited out
        ::close(fd);
        return got;
    }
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
    // Our row holds our id from the broker's accept on: a row elsewhere is not ours to read answers in.
    if (rp.b >= kMaxClients || d.clients[rp.b].id.load(std::memory_order_acquire) != rp.a) {
        ::close(fd);
        return EAGAIN;
    }
    dir_map_ = std::move(map);
    dir_ = d;
    client_ = rp.a;
    row_ = rp.b;
    options_sent_ = 0;
    fanout_valid_ = false;
    sock_.store(fd, std::memory_order_relaxed);
    return 0;
}

// Slots holding -1 are skipped. The array is not reset, so it must not be passed again after
// closing.
void XProc::close_all(int *fds, int n) noexcept {
    for (int i = 0; i < n; ++i)
        if (fds[i] >= 0) ::close(fds[i]);
}

int XProc::rpc(Op op, uint32_t a, uint32_t b, uint32_t c, uint32_t d, Reply *rp, int *fds, int nfds) noexcept {
    if (fds == nullptr) nfds = 0;
    for (int i = 0; i < nfds; ++i) fds[i] = -1;
    if (lost_ || !connect()) return EHOSTUNREACH;
    const int sock = sock_.load(std::memory_order_relaxed);
    const Request rq{kProtoMagic, static_cast<uint32_t>(op), a, b, c, d};
    int got[kMaxFds] = {-1, -1, -1};
    if (!send_packet(sock, &rq, sizeof rq, -1)) {
        forget_socket();
        lost_ = true;
        return EHOSTUNREACH;
    }
    // The broker answers within microseconds when it runs beside us: a
    // short look before sleeping spares two wake-ups a call, which is most
    // of a call's time when a service registers many opcodes. On one CPU
    // the broker cannot answer while we look: no looking there.
    if (own_cpus(Clock::now()) > 1) {
        const Clock::time_point until = Clock::now() + kAnswerSpin;
        struct pollfd p{sock, POLLIN, 0};
        while (poll(&p, 1, 0) == 0 && Clock::now() < until) {
        }
    }
    const int received = recv_packet(sock, rp, sizeof *rp, got, kMaxFds);
    if ((received == EMFILE || received == ENFILE) && rp->magic == kProtoMagic && rp->op == rq.op) return received;
    if (received != 0 || rp->magic != kProtoMagic || rp->op != rq.op) {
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

void XProc::settle() noexcept {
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
    for (auto &[handle, q] : own_) {
        q->orphan_until = until;
        try {
            lost_queues_[handle] = q->config;
        } catch (...) {
        }
    }
    orphans_.merge(own_);  // moves the nodes: nothing to allocate
    old_dir_map_ = orphans_.empty() ? nullptr : dir_map_;
    old_dir_ = dir_;
    forget_links();
    dir_map_.reset();
    dir_ = Dir{};
    client_ = 0;
}

// An orphan past its grace is drained and then dropped only if nothing is waiting and nothing is
// held. Otherwise it stays and is looked at again at the next settle().
void XProc::sweep_orphans() noexcept {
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

Own *XProc::orphan(uint32_t handle) noexcept {
    auto it = orphans_.find(handle);
    return it != orphans_.end() ? it->second.get() : nullptr;
}

void XProc::forget_all() noexcept {
    while (!orphans_.empty()) drop_own(orphans_, orphans_.begin());
    lost_queues_.clear();
    old_dir_map_.reset();
    store_.clear();
    forget_links();
}

// Clears what was learned through one broker. The records in hint_, for example, are positions in
// that broker's directory and mean nothing in the next one.
void XProc::forget_links() noexcept {
    out_.clear();
    peek_.clear();
    fanout_.clear();
    fanout_valid_ = false;
    foreign_err_.clear();
    hint_.clear();
}

// Works on either own_ or orphans_ and returns the following iterator, so loops can erase as they
// go.
XProc::OwnMap::iterator XProc::drop_own(OwnMap &from, OwnMap::iterator it) noexcept {
    std::unique_ptr<Own> q = std::move(it->second);
    it = from.erase(it);
    store_.release_owned(q->handle);
    // wake() uses the head and the bell after the queue object is destroyed; these references keep
    // both mappings alive until then.
    const MappingPtr keep = q->map, keep_bell = q->bell_map;
    const QueueHead *h = q->head;
    Bell *bell = q->bell;
    q.reset();
    wake(h, bell);  // its waiters find it closed
    return it;
}

// Tries the record where the handle was last seen, then scans the table. The handle is compared in
// both cases, so an outdated hint costs only the scan.
bool XProc::lookup(uint32_t handle, Found *out) noexcept {
    if (handle == 0 || handle == kNoQueue || !connect()) return false;
    bool open = false;
    auto hint = hint_.find(handle);
    // kMaxQueues stands for "no hint": it can never be below hw, so the quick check is skipped.
    const uint32_t guess = hint != hint_.end() ? hint->second : kMaxQueues;
    const bool ok = dir_.read([&] {
        open = false;
        const uint32_t hw = std::min(dir_.head->hw.load(std::memory_order_relaxed), kMaxQueues);
        auto check = [&](uint32_t i) { return open = found_at(dir_, i, handle, out); };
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

// Among several queues at the same address the lowest handle wins. Unlike find(), it reports no
// match as 0.
uint32_t XProc::find_by_address(uint32_t node, uint32_t sap) noexcept {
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

// Call it inside dir.read() with record within the table. The relaxed loads give no consistency
// between fields; that rests on the surrounding read. *out is written only on a match.
bool XProc::found_at(const Dir &dir, uint32_t record, uint32_t handle, Found *out) noexcept {
    const DirQueue &d = dir.queues[record];
    if (d.handle.load(std::memory_order_relaxed) != handle) return false;
    out->record = record;
    out->owner = d.owner.load(std::memory_order_relaxed);
    out->sap = d.sap.load(std::memory_order_relaxed);
    out->node = d.node.load(std::memory_order_relaxed);
    out->vdc = d.vdc.load(std::memory_order_relaxed);
    out->depth = d.depth.load(std::memory_order_relaxed);
    out->flags = d.flags.load(std::memory_order_relaxed);
    return true;
}

// Unlike lookup(), it neither connects nor uses hint_, whose records belong to dir_, so it also
// works on the directory of a broker that is gone.
bool XProc::lookup_in(const Dir &dir, uint32_t handle, Found *out) noexcept {
    if (handle == 0 || handle == kNoQueue) return false;
    bool open = false;
    const bool ok = dir.read([&] {
        open = false;
        const uint32_t hw = std::min(dir.head->hw.load(std::memory_order_relaxed), kMaxQueues);
        for (uint32_t i = 0; i < hw && !open; ++i) open = found_at(dir, i, handle, out);
    });
    return ok && open;
}

// Searches the ring of closed queues. It leaves out->record and out->depth unset, so callers must
// not use them.
bool XProc::lookup_closed(const Dir &dir, uint32_t handle, Found *out) noexcept {
    if (handle == 0 || handle == kNoQueue) return false;
    bool found = false;
    const bool ok = dir.read([&] {
        found = false;
        // Until the ring has filled, the count says how many entries exist: with 3 closed, only
        // entries 0 to 2 are read. Beyond kClosedRing the whole ring is searched.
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

namespace {

std::atomic<XProc *> g_current{nullptr};

// A forked child starts with no transport of its own: the parent's
// queues stay the parent's, and its connection must not keep the
// parent's queues alive after the parent dies.
void after_fork_in_child() noexcept {
    // Clearing the pointer makes the child's next xproc_backend() call build a new object. The old
    // one is not destroyed, as its lock may have been copied while held by a thread the child does
    // not have.
    if (XProc *p = g_current.exchange(nullptr)) p->forget_socket();
}


}  // namespace

}  // namespace xproc

// Creates the backend on first use without a lock. Threads may race to build one, but only the one
// that is published is kept; null means there was no memory for it.
Backend *xproc_backend() noexcept {
    using xproc::XProc;
    if (XProc *p = xproc::g_current.load(std::memory_order_acquire)) return p;
    // A static local is initialised once even with several threads, so the handler is registered a
    // single time, and before any object is published.
    static const bool registered = pthread_atfork(nullptr, nullptr, xproc::after_fork_in_child) == 0;
    (void)registered;
    XProc *fresh = new (std::nothrow) XProc;
    if (fresh == nullptr) return nullptr;
    XProc *expected = nullptr;
    if (xproc::g_current.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
    // The failed exchange stored the winner's pointer in expected, so every thread ends up with
    // the same object.
    return expected;
}

}  // namespace pf::mts
