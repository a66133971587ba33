// SPDX-License-Identifier: Apache-2.0
// The cross-process transport's broker: one per platform root, serving
// the control path (mts_xproc.h). Started on demand by the first client;
// leaves once it has had no client for PLATFORM_MTS_BROKER_IDLE_MS
// (default 1000). Built into the library, for a client that cannot find
// the `qorm_mts_broker` executable, and into that executable.
#include <fcntl.h>
#include <linux/falloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/environment.h"
#include "device/device_config.h"
#include "mts/xproc/mts_xproc.h"

namespace pf::mts::xproc {

namespace {

constexpr uint32_t kHandleBlock = 4096;  // handles reserved on disk at a time
constexpr uint32_t kDefaultIdleMs = 1000;
constexpr int kLockWaitMs = 3000;  // for a broker that is leaving
// Each process's own limits, whatever connections it spreads them over
// (mts_xproc.h, Threat model): a peer that reaches them is told EDQUOT,
// and every other process goes on.
constexpr uint32_t kClientQueues = 512;      // open queues of one process
constexpr uint32_t kClientSlots = 256;       // slots one process sends through, in others' queues, until it exits
constexpr uint32_t kOwnerOrphans = 256;      // slots of exited senders left in one process's queues
constexpr uint32_t kPidConnections = 4;      // connections of one process at once
constexpr int64_t kHelloMs = 2000;           // a connection that has not said hello by then is closed
constexpr int kRequestsPerTurn = 16;         // requests of one client served before the next client's
constexpr uint32_t kFixedFds = 32;  // stdio, the lock, handles, directory, socket, epoll, the spare, and some room
constexpr uint64_t kPidTag = uint64_t{1} << 63;  // an epoll event of a process's pidfd: the pid below

struct Client {
    uint32_t id = 0;
    uint32_t pid = 0;
    uint32_t row = 0;  // in the directory's client table
    bool greeted = false;
    int64_t accepted_ms = 0;  // when its connection was taken: its hello is due within kHelloMs
    // Its last numbered options request and that request's result (Op::answered).
    uint32_t answered = 0;
    int32_t answer_err = 0;
};

// What one process holds, over all its connections. Its slots stay its
// own after their connection closes, until the process exits (seen on its
// pidfd); they are then charged to the owners of the queues they are in,
// which take what is left in them.
struct Proc {
    int pidfd = -1;  // readable once it has exited; -1: its last connection's close counts as its exit
    uint32_t connections = 0;
    uint32_t queues = 0;   // open queues of its connections
    uint32_t slots = 0;    // slots it sends through, live or dead
    uint32_t orphans = 0;  // slots of exited senders in its queues
};

struct Record {
    uint32_t handle = 0;  // 0 = free
    uint32_t owner = 0;
    uint32_t owner_pid = 0;
    uint32_t sap = 0, vdc = 0;
    int fd = -1;       // the header
    int bell_fd = -1;  // the bell
    bool sealed = false;  // the owner has sealed the header: it may go to others
    std::unordered_map<uint32_t, int16_t> options;
    // Options on each bit of the record's `opcodes`, once it has one. A count that
    // reaches kStuck stays: its bit is then never cleared, which costs lookups only.
    std::unique_ptr<uint8_t[]> bit_users;
    static constexpr uint8_t kStuck = 255;
    uint32_t slot_client[kSlots] = {};
    uint32_t slot_state[kSlots] = {};
    uint32_t slot_pid[kSlots] = {};      // the sending process, charged for it
    bool slot_orphan[kSlots] = {};       // charged to the owner: its sender has exited
    int slot_fd[kSlots];
    Record() { std::fill(std::begin(slot_fd), std::end(slot_fd), -1); }
};

struct Answer {
    Reply rp{};
    int fds[kMaxFds] = {-1, -1, -1};
    int nfds = 0;
    bool quiet = false;  // answered in the client's directory row: no reply
    void give(int fd) { fds[nfds++] = fd; }
};

class Broker {
public:
    ~Broker();
    // 0: served and left idle, or another broker serves; else a setup failure.
    int run(const char *root);

private:
    bool take_lock();
    bool load_handles();
    bool load_shares();
    uint32_t next_handle();
    bool make_directory();
    bool listen_socket();
    void serve();
    void accept_clients();
    void serve_client(int fd);
    void drop_silent(int64_t now_ms);
    Proc *proc(uint32_t pid);
    bool watch(uint32_t pid, int sock);
    void settle(uint32_t pid, bool exited);
    void proc_exited(uint32_t pid);
    void uncharge(Record &r, uint32_t slot);
    void trim(uint32_t index, uint32_t slot);
    void drop_client(int fd);
    void size_tables();
    void shed(int fd, int err);
    Answer handle(Client &c, const Request &rq);
    Answer op_open(Client &c, const Request &rq);
    Reply op_close(Client &c, const Request &rq);
    Reply op_options(Client &c, const Request &rq);
    Answer op_attach(Client &c, const Request &rq);
    Answer op_map(const Request &rq);
    Answer op_slot(Client &c, const Request &rq);
    Reply op_retire(Client &c, const Request &rq);
    bool header_sealed(Record &r);
    Reply op_share(const Client &c, const Request &rq);
    // Whether `c` has a queue open at `sap`.
    bool holds_sap(const Client &c, uint32_t sap) const;
    Record *by_handle(uint32_t handle, uint32_t *index);
    // The record of a queue `c` owns; null for another client's or none.
    Record *owned_by(const Client &c, uint32_t handle, uint32_t *index);
    void free_record(uint32_t index);
    void write_slot(uint32_t index, uint32_t slot);

    // Records [0, in_use()) may hold a queue, the rest are free: walks of the
    // queues stop there, so a client's close costs what is open, not the table.
    uint32_t in_use() const { return dir_.head->hw.load(std::memory_order_relaxed); }

    // Directory writes: seq odd while they run.
    void begin() {
        dir_.head->seq.store(dir_.head->seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    void end(bool changed) {
        if (changed)
            dir_.head->gen.store(dir_.head->gen.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        dir_.head->seq.store(dir_.head->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    static std::atomic<uint64_t> *in_record(DirQueue &d, uint64_t key);
    bool opt_find(uint64_t key, uint32_t *pos) const;
    void opt_erase(uint32_t pos);

    std::string dir_path_, sock_path_;
    // The transport directory as it was when this broker started: its files
    // are reached through it, so a broker whose root was removed and made
    // again under the same path never touches the new one's files.
    int root_fd_ = -1;
    int platform_fd_ = -1;  // the platform root, where the device's configuration is
    device::Cache device_;
    int shares_fd_ = -1;  // the shares, kept for the next broker of this root
    int lock_fd_ = -1, handles_fd_ = -1, dir_fd_ = -1, dir_share_fd_ = -1, listen_fd_ = -1, epoll_fd_ = -1;
    int spare_fd_ = -1;  // given up to take, answer and close a connection when descriptors run out
    uint32_t max_queues_ = kMaxQueues, max_clients_ = kMaxClients;
    void *dir_base_ = nullptr;
    Dir dir_;
    uint32_t next_handle_ = 1, reserved_to_ = 1;
    uint32_t next_client_ = 1;
    uint32_t option_words_ = 0;
    std::vector<Record> records_;
    std::unordered_map<uint32_t, uint32_t> by_handle_;
    std::unordered_map<int, Client> clients_;
    std::unordered_map<uint32_t, int> by_id_;  // client id -> its descriptor
    std::unordered_map<uint32_t, Proc> procs_;  // by pid
    std::unordered_map<int, uint32_t> pidfds_;  // pidfd -> pid
    Client *client_by_id(uint32_t id) {
        auto it = by_id_.find(id);
        if (it == by_id_.end()) return nullptr;
        auto c = clients_.find(it->second);
        return c != clients_.end() ? &c->second : nullptr;
    }
    std::vector<bool> client_rows_;
    uint32_t silent_ = 0;  // connections not yet greeted
    uint32_t idle_ms_ = kDefaultIdleMs;
};

Broker::~Broker() {
    for (uint32_t i = 0; i < records_.size(); ++i)
        if (records_[i].handle != 0) free_record(i);
    for (auto &[fd, c] : clients_) close(fd);
    for (auto &[fd, pid] : pidfds_) close(fd);
    if (listen_fd_ >= 0) close(listen_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (spare_fd_ >= 0) close(spare_fd_);
    if (dir_base_ != nullptr) munmap(dir_base_, kDirBytes);
    if (dir_share_fd_ >= 0 && dir_share_fd_ != dir_fd_) close(dir_share_fd_);
    if (dir_fd_ >= 0) close(dir_fd_);
    if (handles_fd_ >= 0) close(handles_fd_);
    if (shares_fd_ >= 0) close(shares_fd_);
    if (lock_fd_ >= 0) close(lock_fd_);  // the lock goes last: a successor binds only after the socket is gone
    if (root_fd_ >= 0) close(root_fd_);
    if (platform_fd_ >= 0) close(platform_fd_);
}

int Broker::run(const char *root) {
    // It holds every queue's memory: not to be read through /proc by the processes it serves.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (prepare_dir(root, &dir_path_) != 0) return 1;
    sock_path_ = dir_path_ + "/broker.sock";
    root_fd_ = open(dir_path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root_fd_ < 0) return 1;
    platform_fd_ = openat(root_fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (platform_fd_ < 0) return 1;
    idle_ms_ = env_u32("PLATFORM_MTS_BROKER_IDLE_MS", 3600000u, kDefaultIdleMs);
    if (!take_lock()) return 0;  // another broker serves this root
    size_tables();
    records_.resize(max_queues_);
    client_rows_.assign(max_clients_, false);
    spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!load_handles() || !make_directory() || !load_shares() || !listen_socket()) return 1;
    serve();
    // New connections now find no socket and start a successor, which
    // waits for the lock; those already queued are closed and retry.
    unlinkat(root_fd_, "broker.sock", 0);
    for (int fd; (fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(fd);
    return 0;
}

// As many descriptors as we may have, whoever started us; the tables are
// no larger than what they allow: two descriptors a queue, one a client
// and one its process, and on average one live slot a queue.
void Broker::size_tables() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    const uint64_t fds = rl.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 30 : rl.rlim_cur;
    const uint64_t room = fds > kFixedFds + 8 ? fds - kFixedFds : 8;
    max_clients_ = static_cast<uint32_t>(std::min<uint64_t>(kMaxClients, std::max<uint64_t>(room / 5, 2)));
    max_queues_ = static_cast<uint32_t>(std::min<uint64_t>(
        kMaxQueues, std::max<uint64_t>((room - std::min<uint64_t>(room, 2 * uint64_t{max_clients_})) / 3, 1)));
}

// A connection we will not serve: told why (its hello's answer, EMFILE
// or ENOSPC), then closed.
void Broker::shed(int fd, int err) {
    Reply rp{};
    rp.magic = kProtoMagic;
    rp.op = static_cast<uint32_t>(Op::hello);
    rp.err = err;
    send(fd, &rp, sizeof rp, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Its greeting read first where it came already: closed unread, it resets the connection.
    char drop[sizeof(Request)];
    while (recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
    }
    close(fd);
}

bool Broker::take_lock() {
    lock_fd_ = openat(root_fd_, "broker.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) return false;
    struct sockaddr_un addr;
    socklen_t len;
    if (socket_address(dir_path_, root_fd_, "broker.sock", &addr, &len) != 0) return false;
    for (int waited = 0; waited < kLockWaitMs; waited += 5) {
        if (flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
            char text[24];
            const int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
            if (ftruncate(lock_fd_, 0) != 0 || pwrite(lock_fd_, text, static_cast<size_t>(n), 0) != n) return false;
            return true;
        }
        // Held: by a broker that serves (then leave it be) or one that is leaving.
        const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (probe >= 0) {
            const bool serving = connect(probe, reinterpret_cast<struct sockaddr *>(&addr), len) == 0;
            close(probe);
            if (serving) return false;
        }
        usleep(5000);
    }
    return false;
}

bool Broker::load_handles() {
    handles_fd_ = openat(root_fd_, "handles", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (handles_fd_ < 0) return false;
    uint32_t stored = 0;
    if (pread(handles_fd_, &stored, sizeof stored, 0) != static_cast<ssize_t>(sizeof stored)) stored = 1;
    next_handle_ = reserved_to_ = stored;
    return true;
}

// Handles are never 0 nor 0xFFFFFFFF, and never come again from a later
// broker of this root: the file holds the end of the block handed out.
uint32_t Broker::next_handle() {
    if (next_handle_ == 0 || next_handle_ == kNoQueue) next_handle_ = 1;
    if (next_handle_ == reserved_to_ || reserved_to_ - next_handle_ > kHandleBlock) {
        reserved_to_ = next_handle_ + kHandleBlock;
        if (reserved_to_ < next_handle_) reserved_to_ = kNoQueue;  // the last block stops short of the end
        if (pwrite(handles_fd_, &reserved_to_, sizeof reserved_to_, 0) != static_cast<ssize_t>(sizeof reserved_to_))
            return 0;
    }
    return next_handle_++;
}

// The VDC manager's shares outlive the broker that was told them: a
// broker that starts (after a crash too) routes by the shares of the one
// before, without waiting for the manager to tell them again. The file
// holds the directory's grant words, each written alone as it changes.
bool Broker::load_shares() {
    shares_fd_ = openat(root_fd_, "shares", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (shares_fd_ < 0 || fstat(shares_fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
    constexpr size_t kWords = 257 * kGrantWords;
    uint32_t words[kWords] = {};
    const ssize_t n = pread(shares_fd_, words, sizeof words, 0);
    if (n < 0) return false;
    // Rows 1 to 256, VDCs 1 to 256: anything else in the file is not a share.
    for (size_t i = kGrantWords; i < kWords && i * sizeof(uint32_t) < static_cast<size_t>(n); ++i) {
        uint32_t w = words[i];
        if (i % kGrantWords == 0) w &= ~1u;
        if (i % kGrantWords == kGrantWords - 1) w &= 1u;
        dir_.grants[i].store(w, std::memory_order_relaxed);
    }
    return true;
}

bool Broker::make_directory() {
    dir_fd_ = memfd_create("qorm-mts-directory", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (dir_fd_ < 0 || ftruncate(dir_fd_, static_cast<off_t>(kDirBytes)) != 0) return false;
    dir_base_ = mmap(nullptr, kDirBytes, PROT_READ | PROT_WRITE, MAP_SHARED, dir_fd_, 0);
    if (dir_base_ == MAP_FAILED) {
        dir_base_ = nullptr;
        return false;
    }
    dir_.bind(dir_base_);
    dir_.head->magic = kDirMagic;
    dir_.head->version = kVersion;
    dir_.head->broker_pid.store(static_cast<uint32_t>(getpid()), std::memory_order_relaxed);
    // Nobody else may write it: sealed against new writable mappings
    // (ours stays), or else shared as a read-only reopening.
    if (fcntl(dir_fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) == 0) {
        dir_share_fd_ = dir_fd_;
        return true;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", dir_fd_);
    dir_share_fd_ = open(path, O_RDONLY | O_CLOEXEC);
    return dir_share_fd_ >= 0;
}

bool Broker::listen_socket() {
    struct sockaddr_un addr;
    socklen_t len;
    if (socket_address(dir_path_, root_fd_, "broker.sock", &addr, &len) != 0) return false;
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) return false;
    unlinkat(root_fd_, "broker.sock", 0);  // a dead broker's; we hold the lock
    const mode_t old = umask(077);
    const int rc = bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&addr), len);
    umask(old);
    if (rc != 0 || listen(listen_fd_, 128) != 0) return false;
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return false;
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) == 0;
}

void Broker::serve() {
    struct timespec idle_since;
    clock_gettime(CLOCK_MONOTONIC, &idle_since);
    // Requests come in bursts (a service registering its opcodes, opening
    // its queues): after one, the broker looks again for a short while
    // before it sleeps, so the next is answered without two wake-ups. Not
    // on one CPU, where the looking would only keep the client waiting.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const bool may_look = sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) > 1;
    constexpr int64_t kLookNs = 50000;
    struct timespec looked_since{};
    bool looking = false;
    for (;;) {
        struct epoll_event events[64];
        // Connections that have not said hello are looked at again in time to close them.
        const int n =
            epoll_wait(epoll_fd_, events, 64, looking ? 0 : clients_.empty() ? 50 : silent_ != 0 ? 100 : -1);
        if (n < 0 && errno != EINTR) return;
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == static_cast<uint64_t>(listen_fd_))
                accept_clients();
            else if ((tag & kPidTag) != 0)
                proc_exited(static_cast<uint32_t>(tag));
            else
                serve_client(static_cast<int>(tag));
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (silent_ != 0) drop_silent(now.tv_sec * 1000 + now.tv_nsec / 1000000);
        if (n > 0 && may_look) {
            looking = true;
            looked_since = now;
        } else if (looking && (now.tv_sec - looked_since.tv_sec) * 1000000000 + (now.tv_nsec - looked_since.tv_nsec) >=
                                  kLookNs) {
            looking = false;
        }
        if (!clients_.empty()) {
            idle_since = now;
            continue;
        }
        const int64_t idle = (now.tv_sec - idle_since.tv_sec) * 1000 + (now.tv_nsec - idle_since.tv_nsec) / 1000000;
        if (idle >= static_cast<int64_t>(idle_ms_)) return;
    }
}

void Broker::accept_clients() {
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if ((errno != EMFILE && errno != ENFILE) || spare_fd_ < 0) return;
            // Out of descriptors: the connection would stay queued and wake us for ever. The spare
            // makes room to take it and say so.
            close(spare_fd_);
            const int shed_fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (shed_fd >= 0) shed(shed_fd, EMFILE);
            spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (shed_fd < 0) return;
            continue;
        }
        struct ucred cred;
        socklen_t len = sizeof cred;
        uint32_t row = 0;
        while (row < max_clients_ && client_rows_[row]) ++row;
        if (!peer_is_us(fd) || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            close(fd);
            continue;
        }
        if (row == max_clients_) {
            shed(fd, ENOSPC);
            continue;
        }
        const uint32_t pid = static_cast<uint32_t>(cred.pid);
        if (const Proc *p = proc(pid); p != nullptr && p->connections >= kPidConnections) {
            shed(fd, EDQUOT);  // one process takes no more rows than it needs
            continue;
        }
        if (!watch(pid, fd)) {
            shed(fd, EMFILE);
            continue;
        }
        struct epoll_event ev {};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        try {
            Client c;
            c.id = next_client_++;
            if (next_client_ == 0) next_client_ = 1;
            c.pid = static_cast<uint32_t>(cred.pid);
            c.row = row;
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            c.accepted_ms = now.tv_sec * 1000 + now.tv_nsec / 1000000;
            clients_.emplace(fd, c);
            by_id_.emplace(c.id, fd);
        } catch (...) {
            by_id_.erase(next_client_ - 1);
            clients_.erase(fd);
            close(fd);
            settle(pid, false);
            continue;
        }
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            by_id_.erase(clients_[fd].id);
            clients_.erase(fd);
            close(fd);
            settle(pid, false);
            continue;
        }
        ++procs_[pid].connections;
        client_rows_[row] = true;
        ++silent_;
        begin();
        dir_.clients[row].pid.store(clients_[fd].pid, std::memory_order_relaxed);
        dir_.clients[row].id.store(clients_[fd].id, std::memory_order_relaxed);
        dir_.clients[row].answered.store(0, std::memory_order_relaxed);
        dir_.clients[row].answer_err.store(0, std::memory_order_relaxed);
        end(false);
    }
}

void Broker::serve_client(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    // A bounded number per turn: a client that floods waits its turn like the others
    // (the descriptor stays readable, so the next epoll_wait brings it back).
    for (int served = 0; served < kRequestsPerTurn; ++served) {
        Request rq;
        int passed = -1;
        const int err = recv_packet(fd, &rq, sizeof rq, &passed);
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (passed >= 0) close(passed);  // clients never send descriptors
        if (err != 0 || passed >= 0 || rq.magic != kProtoMagic) {
            drop_client(fd);  // gone, or not speaking the protocol: its queues go with it
            return;
        }
        Answer an = handle(it->second, rq);
        an.rp.magic = kProtoMagic;
        an.rp.op = rq.op;
        if (!an.quiet && !send_packet(fd, &an.rp, sizeof an.rp, an.fds, an.rp.err == 0 ? an.nfds : 0)) {
            drop_client(fd);
            return;
        }
    }
}

void Broker::drop_client(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    const Client c = it->second;
    if (!c.greeted) --silent_;
    by_id_.erase(c.id);
    clients_.erase(it);
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    for (uint32_t i = 0, hw = in_use(); i < hw; ++i) {
        Record &r = records_[i];
        if (r.handle == 0) continue;
        if (r.owner == c.id) {
            free_record(i);
            continue;
        }
        for (uint32_t s = 0; s < kSlots; ++s) {
            if (r.slot_client[s] != c.id || r.slot_state[s] != kSlotLive) continue;
            // Its frames stay for the owner to take; the owner gives the slot back.
            r.slot_state[s] = kSlotDead;
            write_slot(i, s);
        }
    }
    client_rows_[c.row] = false;
    begin();
    dir_.clients[c.row].id.store(0, std::memory_order_relaxed);
    dir_.clients[c.row].pid.store(0, std::memory_order_relaxed);
    end(true);
    if (Proc *p = proc(c.pid)) --p->connections;
    settle(c.pid, false);
}

Proc *Broker::proc(uint32_t pid) {
    auto it = procs_.find(pid);
    return it != procs_.end() ? &it->second : nullptr;
}

// The process behind a new connection `sock`, watched for its exit from
// its first connection on. False when it cannot be kept (no memory, or
// no descriptor for its pidfd while descriptors run out).
bool Broker::watch(uint32_t pid, int sock) {
    if (Proc *p = proc(pid); p != nullptr) {
        // A pid seen before may be another process's by now, once the first has exited.
        struct pollfd pf{p->pidfd, POLLIN, 0};
        if (p->pidfd < 0 || poll(&pf, 1, 0) == 0) return true;
        proc_exited(pid);
    }
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
    // The connecting process itself (no pid reused meanwhile), else by its pid.
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (getsockopt(sock, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0 || len != sizeof pidfd) pidfd = -1;
    if (pidfd < 0) pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0 && (errno == EMFILE || errno == ENFILE)) return false;
    try {
        Proc &p = procs_[pid];
        if (pidfd >= 0) {
            pidfds_.emplace(pidfd, pid);
            struct epoll_event ev {};
            ev.events = EPOLLIN;
            ev.data.u64 = kPidTag | pid;
            if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, pidfd, &ev) != 0) {
                pidfds_.erase(pidfd);
                close(pidfd);
                pidfd = -1;
            }
        }
        p.pidfd = pidfd;
    } catch (...) {
        if (pidfd >= 0) {
            pidfds_.erase(pidfd);
            close(pidfd);
        }
        procs_.erase(pid);
        return false;
    }
    return true;
}

// A process with no connection left: forgotten once nothing is charged to
// it, or once it has exited (`exited`, or no pidfd to see it by), its dead
// slots then charged to their queues' owners and trimmed. Not before: a
// process whose connection closed may still be writing its rings (a frame
// it was told went through, in a page given back, would be lost).
void Broker::settle(uint32_t pid, bool exited) {
    Proc *p = proc(pid);
    if (p == nullptr || p->connections != 0) return;
    if (!exited && p->pidfd >= 0 && p->slots != 0) return;
    for (uint32_t i = 0, hw = in_use(); i < hw && p->slots != 0; ++i) {
        Record &r = records_[i];
        if (r.handle == 0) continue;
        for (uint32_t s = 0; s < kSlots; ++s) {
            if (r.slot_state[s] == kSlotFree || r.slot_orphan[s] || r.slot_pid[s] != pid) continue;
            --p->slots;
            r.slot_orphan[s] = true;
            if (Proc *owner = proc(r.owner_pid)) ++owner->orphans;
            trim(i, s);
        }
    }
    if (p->pidfd >= 0) {
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, p->pidfd, nullptr);
        pidfds_.erase(p->pidfd);
        close(p->pidfd);
    }
    procs_.erase(pid);
}

// Its pidfd is readable: the process has exited (looked at again, as the
// event may be an old one of a descriptor since reused).
void Broker::proc_exited(uint32_t pid) {
    Proc *p = proc(pid);
    if (p == nullptr || p->pidfd < 0) return;
    struct pollfd pf{p->pidfd, POLLIN, 0};
    if (poll(&pf, 1, 0) != 1) return;
    // Its connections first, should their hang-ups come after.
    std::vector<int> left;
    for (const auto &[fd, c] : clients_)
        if (c.pid == pid) left.push_back(fd);
    for (const int fd : left) drop_client(fd);
    settle(pid, true);
}

// Slot `slot` of `r` no longer charged to its sender, or its owner.
void Broker::uncharge(Record &r, uint32_t slot) {
    const uint32_t pid = r.slot_orphan[slot] ? r.owner_pid : r.slot_pid[slot];
    Proc *p = proc(pid);
    if (p == nullptr) return;
    if (r.slot_orphan[slot]) {
        --p->orphans;
    } else {
        --p->slots;
        if (p->slots == 0) settle(pid, false);
    }
}

// A sender that exited: its ring's pages outside what the owner has not
// taken yet go back, so it leaves no more memory than the frames still
// to be read. The owner reads only from its own published head on, so
// nothing it reads is lost. Of those frames no more than the queue's
// depth are kept: a sender is never told more went through than that
// (its own unconsumed frames count against the depth), so what lies past
// them was published without asking, and the owner finds the slot broken
// there. The sender has exited: the broker is the only writer left.
void Broker::trim(uint32_t index, uint32_t slot) {
    const Record &r = records_[index];
    const int fd = r.slot_fd[slot];
    if (fd < 0 || r.fd < 0) return;
    void *h = mmap(nullptr, kQueueHeadBytes, PROT_READ, MAP_SHARED, r.fd, 0);
    if (h == MAP_FAILED) return;
    void *m = mmap(nullptr, kSlotBytes, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        munmap(h, kQueueHeadBytes);
        return;
    }
    const SlotView &v = static_cast<const QueueShm *>(h)->slots[slot];
    const uint64_t head = v.head.load(std::memory_order_acquire);
    const bool broken = v.broken.load(std::memory_order_relaxed) != 0;
    uint64_t tail = static_cast<const SlotShm *>(m)->tail.load(std::memory_order_acquire);
    munmap(h, kQueueHeadBytes);
    constexpr uint64_t kMask = kRingBytes - 1;
    if (!broken && tail > head && tail - head <= kRingBytes) {
        // Past `depth` frames, or where the owner's checks would stop it, nothing more is read.
        const unsigned char *ring = static_cast<const unsigned char *>(m) + kSlotHeadBytes;
        const uint32_t depth = dir_.queues[index].depth.load(std::memory_order_relaxed);
        uint64_t at = head;
        for (uint32_t n = 0; n < depth && tail - at >= 8;) {
            const uint64_t off = at & kMask;
            uint32_t word[2];
            memcpy(word, ring + off, sizeof word);
            if (word[0] == (kFrameMagic | kKindPad)) {
                if (word[1] != kRingBytes - off || word[1] > tail - at) break;
                at += word[1];
                continue;
            }
            FrameHead f;
            if (off + sizeof f > kRingBytes) break;
            memcpy(&f, ring + off, sizeof f);
            if (f.length < sizeof f || off + f.length > kRingBytes || f.length > tail - at) break;
            at += f.length;
            ++n;
        }
        // Where the kept frames end, a word no frame has: what starts there,
        // its pages given back from the next page on, is not taken half read.
        if (at < tail) {
            const uint64_t none = 0;
            if (pwrite(fd, &none, sizeof none, static_cast<off_t>(kSlotHeadBytes + (at & kMask))) !=
                static_cast<ssize_t>(sizeof none))
                at = tail;  // kept whole then
        }
        tail = at;
    }
    munmap(m, kSlotBytes);
    // The pages of the span still to be read, [head, tail), as ring offsets.
    constexpr uint64_t kPage = 4096;
    const uint64_t unread = tail >= head ? tail - head : ~uint64_t{0};
    if (unread == kRingBytes && !broken) return;  // full: every page is still to be read
    const auto punch = [fd](uint64_t from, uint64_t to) {
        if (to > from)
            fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(kSlotHeadBytes + from),
                      static_cast<off_t>(to - from));
    };
    // Broken, or counters that make no sense: the owner reads nothing more there.
    if (broken || unread == 0 || unread > kRingBytes) {
        punch(0, kRingBytes);
        return;
    }
    const uint64_t start = head & kMask;
    const uint64_t from = start & ~(kPage - 1);
    const uint64_t to = (((tail - 1) & kMask) | (kPage - 1)) + 1;
    if (start + unread <= kRingBytes) {
        punch(0, from);
        punch(to, kRingBytes);
    } else {
        punch(to, from);  // it runs over the ring's end: what lies between its two ends goes
    }
}

// Connections that took a row and never said hello within kHelloMs go.
void Broker::drop_silent(int64_t now_ms) {
    std::vector<int> late;
    for (const auto &[fd, c] : clients_)
        if (!c.greeted && now_ms - c.accepted_ms >= kHelloMs) late.push_back(fd);
    for (const int fd : late) drop_client(fd);
}

Answer Broker::handle(Client &c, const Request &rq) {
    Answer an;
    if (!c.greeted) {
        if (static_cast<Op>(rq.op) != Op::hello || rq.a != kVersion) {
            an.rp.err = EPROTO;
            return an;
        }
        c.greeted = true;
        --silent_;
        an.rp.a = c.id;
        an.rp.b = c.row;
        an.give(dir_share_fd_);
        return an;
    }
    switch (static_cast<Op>(rq.op)) {
        case Op::open:
            return op_open(c, rq);
        case Op::close:
            an.rp = op_close(c, rq);
            return an;
        case Op::options:
            an.rp = op_options(c, rq);
            // A numbered request is answered where its sender looks for
            // the answer, after the option itself: nothing to wake it for.
            if (rq.d != 0) {
                c.answered = rq.d;
                c.answer_err = an.rp.err;
                begin();
                dir_.clients[c.row].answer_err.store(an.rp.err, std::memory_order_relaxed);
                dir_.clients[c.row].answered.store(rq.d, std::memory_order_relaxed);
                end(false);
                an.quiet = true;
            }
            return an;
        case Op::answered:
            an.rp.a = c.answered;
            an.rp.b = static_cast<uint32_t>(c.answer_err);
            return an;
        case Op::attach:
            return op_attach(c, rq);
        case Op::map:
            return op_map(rq);
        case Op::slot:
            return op_slot(c, rq);
        case Op::retire:
            an.rp = op_retire(c, rq);
            return an;
        case Op::share:
            an.rp = op_share(c, rq);
            return an;
        default:
            an.rp.err = EINVAL;
            return an;
    }
}

// Only once the owner has sealed its header may anyone else map it: then
// they can map it for reading only.
bool Broker::header_sealed(Record &r) {
    if (!r.sealed) {
        const int seals = fcntl(r.fd, F_GET_SEALS);
        r.sealed = seals >= 0 && (seals & F_SEAL_FUTURE_WRITE) != 0;
    }
    return r.sealed;
}

namespace {

// A memfd of `size` bytes whose size nobody can change; -1 with errno set.
int sized_memfd(const char *name, size_t size, bool final_seals) {
    const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    const int seals = F_SEAL_SHRINK | F_SEAL_GROW | (final_seals ? F_SEAL_SEAL : 0);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fcntl(fd, F_ADD_SEALS, seals) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

Record *Broker::by_handle(uint32_t handle, uint32_t *index) {
    auto it = by_handle_.find(handle);
    if (it == by_handle_.end()) return nullptr;
    *index = it->second;
    return &records_[it->second];
}

Record *Broker::owned_by(const Client &c, uint32_t handle, uint32_t *index) {
    Record *r = by_handle(handle, index);
    return r != nullptr && r->owner == c.id ? r : nullptr;
}

Answer Broker::op_open(Client &c, const Request &rq) {
    Answer an;
    Reply &rp = an.rp;
    const uint32_t sap = rq.a, vdc = rq.b & 0xFFFF, flags = rq.b >> 16, node = rq.c, depth = rq.d;
    // The node must name the queue's own VDC (mts_service.h): a queue of one
    // VDC cannot give itself the address of another's.
    if (vdc < 1 || vdc > 256 || (flags & ~kQueueEveryVdc) != 0 || depth < 1 || depth > kMaxDepth ||
        !node_of_vdc(node, static_cast<uint16_t>(vdc))) {
        rp.err = EINVAL;
        return an;
    }
    // Serving every VDC is a global service's, as the device's configuration
    // says, never the process's own claim.
    const device::Config &device = device::current(platform_fd_, &device_);
    if ((flags & kQueueEveryVdc) != 0 && (vdc != 1 || !device.is_global(sap))) {
        rp.err = EPERM;
        return an;
    }
    // A SAP of a VDC is one process's at a time: the source address of what
    // a queue sends then names that process, and no other can speak as it.
    // A SAP the configuration names is one process's in every VDC.
    const bool named = device.names(sap);
    if (sap != kSharedSap)
        for (uint32_t i = 0, hw = in_use(); i < hw; ++i)
            if (records_[i].handle != 0 && records_[i].sap == sap && (named || records_[i].vdc == vdc) &&
                records_[i].owner != c.id) {
                rp.err = EADDRINUSE;
                return an;
            }
    Proc *owner = proc(c.pid);
    if (owner == nullptr || owner->queues >= kClientQueues) {
        rp.err = EDQUOT;  // its own limit: the table keeps room for everybody else
        return an;
    }
    uint32_t index = 0;
    while (index < max_queues_ && records_[index].handle != 0) ++index;
    if (index == max_queues_) {
        rp.err = ENOSPC;
        return an;
    }
    // The owner seals the header once it has mapped it for writing (mts_xproc.h).
    const int fd = sized_memfd("qorm-mts-queue", kQueueHeadBytes, false);
    const int e1 = errno;
    const int bell = fd >= 0 ? sized_memfd("qorm-mts-bell", kBellBytes, true) : -1;
    void *shm = MAP_FAILED;
    if (bell >= 0) shm = mmap(nullptr, kQueueHeadBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const uint32_t handle = shm != MAP_FAILED ? next_handle() : 0;
    if (handle == 0) {
        const int e = fd < 0 ? e1 : errno;
        if (shm != MAP_FAILED) munmap(shm, kQueueHeadBytes);
        if (bell >= 0) close(bell);
        if (fd >= 0) close(fd);
        rp.err = e == EMFILE || e == ENFILE ? e : ENOMEM;
        return an;
    }
    auto *head = static_cast<QueueShm *>(shm);
    head->head.magic = kQueueMagic;
    head->head.version = kVersion;
    head->head.handle = handle;
    munmap(shm, kQueueHeadBytes);
    try {
        by_handle_.emplace(handle, index);
    } catch (...) {
        close(bell);
        close(fd);
        rp.err = ENOMEM;
        return an;
    }
    Record &r = records_[index];
    ++owner->queues;
    r.handle = handle;
    r.owner = c.id;
    r.owner_pid = c.pid;
    r.sap = sap;
    r.vdc = vdc;
    r.fd = fd;
    r.bell_fd = bell;
    r.sealed = false;
    DirQueue &d = dir_.queues[index];
    begin();
    d.owner.store(c.id, std::memory_order_relaxed);
    d.sap.store(sap, std::memory_order_relaxed);
    d.node.store(node, std::memory_order_relaxed);
    d.vdc.store(vdc, std::memory_order_relaxed);
    d.flags.store(flags, std::memory_order_relaxed);
    d.depth.store(depth, std::memory_order_relaxed);
    for (auto &w : d.opcodes) w.store(0, std::memory_order_relaxed);
    for (auto &w : d.options) w.store(0, std::memory_order_relaxed);
    d.table_words.store(0, std::memory_order_relaxed);
    for (DirSlot &s : d.slots) {
        s.client.store(0, std::memory_order_relaxed);
        s.state.store(kSlotFree, std::memory_order_relaxed);
    }
    d.handle.store(handle, std::memory_order_relaxed);
    if (dir_.head->hw.load(std::memory_order_relaxed) <= index)
        dir_.head->hw.store(index + 1, std::memory_order_relaxed);
    end(true);
    rp.a = handle;
    rp.b = index;
    an.give(fd);
    an.give(bell);
    return an;
}

bool Broker::holds_sap(const Client &c, uint32_t sap) const {
    for (uint32_t i = 0, hw = in_use(); i < hw; ++i)
        if (records_[i].handle != 0 && records_[i].owner == c.id && records_[i].sap == sap) return true;
    return false;
}

// The VDC manager's shares: which VDCs the queues of a VDC also serve.
// Only the process holding the VDC manager's SAP (device_config.h) shares.
Reply Broker::op_share(const Client &c, const Request &rq) {
    Reply rp{};
    const uint32_t owner = rq.a, vdc = rq.b;
    if (owner < 1 || owner > 256 || vdc < 1 || vdc > 256 || rq.c > 1) {
        rp.err = EINVAL;
        return rp;
    }
    const device::Config &device = device::current(platform_fd_, &device_);
    if (device.vdc_manager == device::kNoSap || !holds_sap(c, device.vdc_manager)) {
        rp.err = EPERM;
        return rp;
    }
    std::atomic<uint32_t> &word = dir_.grants[owner * kGrantWords + (vdc >> 5)];
    const uint32_t bit = 1u << (vdc & 31);
    const uint32_t was = word.load(std::memory_order_relaxed);
    const uint32_t now = rq.c != 0 ? was | bit : was & ~bit;
    begin();
    word.store(now, std::memory_order_relaxed);
    end(now != was);
    const off_t at = static_cast<off_t>(sizeof(uint32_t) * (owner * kGrantWords + (vdc >> 5)));
    if (now != was && pwrite(shares_fd_, &now, sizeof now, at) != static_cast<ssize_t>(sizeof now)) rp.err = EIO;
    return rp;
}

Reply Broker::op_close(Client &c, const Request &rq) {
    Reply rp{};
    uint32_t index;
    Record *r = owned_by(c, rq.a, &index);
    if (r == nullptr) {
        rp.err = EBADF;
        return rp;
    }
    free_record(index);
    return rp;
}

void Broker::free_record(uint32_t index) {
    Record &r = records_[index];
    if (Proc *owner = proc(r.owner_pid)) --owner->queues;
    for (uint32_t s = 0; s < kSlots; ++s)
        if (r.slot_state[s] != kSlotFree) uncharge(r, s);
    DirQueue &d = dir_.queues[index];
    begin();
    // Kept a while, for frames it sent before it closed.
    const uint32_t n = dir_.head->closed.load(std::memory_order_relaxed);
    DirClosed &gone = dir_.closed[n % kClosedRing];
    gone.handle.store(r.handle, std::memory_order_relaxed);
    gone.owner.store(r.owner, std::memory_order_relaxed);
    gone.sap.store(d.sap.load(std::memory_order_relaxed), std::memory_order_relaxed);
    gone.node.store(d.node.load(std::memory_order_relaxed), std::memory_order_relaxed);
    gone.vdc.store(d.vdc.load(std::memory_order_relaxed), std::memory_order_relaxed);
    gone.flags.store(d.flags.load(std::memory_order_relaxed), std::memory_order_relaxed);
    dir_.head->closed.store(n + 1 == 0 ? kClosedRing : n + 1, std::memory_order_relaxed);
    for (const auto &[opcode, options] : r.options) {
        uint32_t pos;
        if (!in_record(d, opt_key(index, opcode)) && opt_find(opt_key(index, opcode), &pos)) opt_erase(pos);
    }
    option_words_ -= d.table_words.load(std::memory_order_relaxed);
    for (auto &w : d.opcodes) w.store(0, std::memory_order_relaxed);
    for (auto &w : d.options) w.store(0, std::memory_order_relaxed);
    d.table_words.store(0, std::memory_order_relaxed);
    d.handle.store(0, std::memory_order_relaxed);
    d.owner.store(0, std::memory_order_relaxed);
    for (DirSlot &s : d.slots) {
        s.client.store(0, std::memory_order_relaxed);
        s.state.store(kSlotFree, std::memory_order_relaxed);
    }
    d.slots_gen.store(d.slots_gen.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    uint32_t hw = dir_.head->hw.load(std::memory_order_relaxed);
    while (hw > 0 && dir_.queues[hw - 1].handle.load(std::memory_order_relaxed) == 0) --hw;
    dir_.head->hw.store(hw, std::memory_order_relaxed);
    end(true);
    by_handle_.erase(r.handle);
    if (r.fd >= 0) close(r.fd);
    if (r.bell_fd >= 0) close(r.bell_fd);
    for (const int f : r.slot_fd)
        if (f >= 0) close(f);
    r = Record{};
}

void Broker::write_slot(uint32_t index, uint32_t slot) {
    const Record &r = records_[index];
    DirQueue &d = dir_.queues[index];
    begin();
    d.slots[slot].client.store(r.slot_client[slot], std::memory_order_relaxed);
    d.slots[slot].state.store(r.slot_state[slot], std::memory_order_relaxed);
    d.slots_gen.store(d.slots_gen.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    end(false);
}

// The word of the record holding `key`'s options (0: a free word), or null.
std::atomic<uint64_t> *Broker::in_record(DirQueue &d, uint64_t key) {
    for (auto &w : d.options) {
        const uint64_t v = w.load(std::memory_order_relaxed);
        if (key == 0 ? v == 0 : v != 0 && opt_word_key(v) == key) return &w;
    }
    return nullptr;
}

bool Broker::opt_find(uint64_t key, uint32_t *pos) const {
    for (uint32_t i = opt_home(key);; i = (i + 1) & kOptMask) {
        const uint64_t w = dir_.options[i].load(std::memory_order_relaxed);
        *pos = i;
        if (w == 0) return false;
        if (opt_word_key(w) == key) return true;
    }
}

// Linear probing's deletion: later words of the run move back into the
// hole when their home allows, so lookups never need tombstones.
void Broker::opt_erase(uint32_t pos) {
    uint32_t hole = pos;
    for (uint32_t j = (pos + 1) & kOptMask;; j = (j + 1) & kOptMask) {
        const uint64_t w = dir_.options[j].load(std::memory_order_relaxed);
        if (w == 0) break;
        const uint32_t home = opt_home(opt_word_key(w));
        // Moves when its home is not in (hole, j] cyclically.
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        dir_.options[hole].store(w, std::memory_order_relaxed);
        hole = j;
    }
    dir_.options[hole].store(0, std::memory_order_relaxed);
}

Reply Broker::op_options(Client &c, const Request &rq) {
    Reply rp{};
    uint32_t index;
    Record *r = by_handle(rq.a, &index);
    if (r == nullptr) {
        rp.err = EBADF;
        return rp;
    }
    if (r->owner != c.id) {  // another process's registrations are not its to change
        rp.err = EPERM;
        return rp;
    }
    const uint32_t opcode = rq.b;
    const auto options = static_cast<int16_t>(static_cast<int32_t>(rq.c));
    auto it = r->options.find(opcode);
    const uint64_t key = opt_key(index, opcode);
    uint32_t pos;
    if (options == -1) {
        if (it == r->options.end()) return rp;
        r->options.erase(it);
        const uint32_t bit = opt_filter_bit(opcode);
        uint8_t &users = r->bit_users[bit];
        const bool last = users != Record::kStuck && --users == 0;
        DirQueue &d = dir_.queues[index];
        std::atomic<uint64_t> &filter = d.opcodes[bit >> 6];
        begin();
        if (std::atomic<uint64_t> *w = in_record(d, key)) {
            w->store(0, std::memory_order_relaxed);
        } else if (opt_find(key, &pos)) {
            opt_erase(pos);
            --option_words_;
            d.table_words.store(d.table_words.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        }
        if (last)
            filter.store(filter.load(std::memory_order_relaxed) & ~(uint64_t{1} << (bit & 63)),
                         std::memory_order_relaxed);
        end(true);
        return rp;
    }
    DirQueue &d = dir_.queues[index];
    // Where the word goes: where it is, else a free word of the record, else the table.
    std::atomic<uint64_t> *word = in_record(d, key);
    if (it != r->options.end()) {
        if (it->second == options) return rp;
        it->second = options;
    } else {
        word = in_record(d, 0);
        if (r->options.size() >= kMaxOptions || (word == nullptr && option_words_ >= kMaxOptionWords)) {
            rp.err = ENOSPC;
            return rp;
        }
        try {
            if (r->bit_users == nullptr) r->bit_users = std::make_unique<uint8_t[]>(512);
            r->options.emplace(opcode, options);
        } catch (...) {
            rp.err = ENOMEM;
            return rp;
        }
        if (uint8_t &users = r->bit_users[opt_filter_bit(opcode)]; users != Record::kStuck) ++users;
    }
    const uint32_t bit = opt_filter_bit(opcode);
    std::atomic<uint64_t> &filter = d.opcodes[bit >> 6];
    begin();
    if (word != nullptr) {
        word->store(opt_word(key, options), std::memory_order_relaxed);
    } else if (!opt_find(key, &pos)) {
        dir_.options[pos].store(opt_word(key, options), std::memory_order_relaxed);
        ++option_words_;
        d.table_words.store(d.table_words.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
        dir_.options[pos].store(opt_word(key, options), std::memory_order_relaxed);
    }
    filter.store(filter.load(std::memory_order_relaxed) | uint64_t{1} << (bit & 63), std::memory_order_relaxed);
    end(true);
    return rp;
}

Answer Broker::op_attach(Client &c, const Request &rq) {
    Answer an;
    Reply &rp = an.rp;
    uint32_t index;
    Record *r = by_handle(rq.a, &index);
    if (r == nullptr) {
        rp.err = EBADF;
        return an;
    }
    if (r->owner == c.id) {  // the owner delivers to its own queues in its process
        rp.err = EINVAL;
        return an;
    }
    if (!header_sealed(*r)) {  // its owner is still opening it
        rp.err = EAGAIN;
        return an;
    }
    uint32_t slot = kSlots;
    for (uint32_t s = 0; s < kSlots && slot == kSlots; ++s)
        if (r->slot_client[s] == c.id && r->slot_state[s] == kSlotLive) slot = s;
    if (slot == kSlots) {
        // One slot per sending process: another connection of the same
        // process gets none (a process would otherwise take every slot).
        for (uint32_t s = 0; s < kSlots; ++s)
            if (r->slot_state[s] == kSlotLive) {
                const Client *other = client_by_id(r->slot_client[s]);
                if (other != nullptr && other->pid == c.pid) {
                    rp.err = EBUSY;
                    return an;
                }
            }
        // Its own slots count until it exits, wherever it sends from, so
        // closing its connections brings it no more; those left by senders
        // that exited count against the queue's owner, which reads them.
        // An owner over its count takes no new sender in a queue that holds
        // some (one it does not read); its other queues go on.
        Proc *sender = proc(c.pid);
        if (sender == nullptr || sender->slots >= kClientSlots) {
            rp.err = EDQUOT;
            return an;
        }
        if (const Proc *owner = proc(r->owner_pid); owner != nullptr && owner->orphans >= kOwnerOrphans)
            for (uint32_t s = 0; s < kSlots; ++s)
                if (r->slot_state[s] != kSlotFree && r->slot_orphan[s]) {
                    rp.err = ENOSPC;
                    return an;
                }
        for (uint32_t s = 0; s < kSlots && slot == kSlots; ++s)
            if (r->slot_state[s] == kSlotFree) slot = s;
        if (slot == kSlots) {
            rp.err = ENOSPC;
            return an;
        }
        const int fd = sized_memfd("qorm-mts-slot", kSlotBytes, true);
        if (fd < 0) {
            rp.err = errno == EMFILE || errno == ENFILE ? errno : ENOMEM;
            return an;
        }
        r->slot_fd[slot] = fd;
        r->slot_client[slot] = c.id;
        r->slot_state[slot] = kSlotLive;
        r->slot_pid[slot] = c.pid;
        r->slot_orphan[slot] = false;
        ++sender->slots;
        write_slot(index, slot);
    }
    rp.a = slot;
    rp.b = index;
    rp.c = dir_.queues[index].depth.load(std::memory_order_relaxed);
    an.give(r->slot_fd[slot]);
    an.give(r->fd);
    an.give(r->bell_fd);
    return an;
}

Answer Broker::op_map(const Request &rq) {
    Answer an;
    uint32_t index;
    Record *r = by_handle(rq.a, &index);
    if (r == nullptr) {
        an.rp.err = EBADF;
        return an;
    }
    if (!header_sealed(*r)) {
        an.rp.err = EAGAIN;
        return an;
    }
    an.rp.b = index;
    an.give(r->fd);
    return an;
}

// A sender's slot, for the queue's owner to read.
Answer Broker::op_slot(Client &c, const Request &rq) {
    Answer an;
    uint32_t index;
    Record *r = owned_by(c, rq.a, &index);
    if (r == nullptr) {
        an.rp.err = EBADF;
        return an;
    }
    if (rq.b >= kSlots || r->slot_state[rq.b] == kSlotFree || r->slot_fd[rq.b] < 0) {
        an.rp.err = EINVAL;
        return an;
    }
    an.rp.a = r->slot_client[rq.b];
    an.give(r->slot_fd[rq.b]);
    return an;
}

Reply Broker::op_retire(Client &c, const Request &rq) {
    Reply rp{};
    uint32_t index;
    Record *r = owned_by(c, rq.a, &index);
    if (r == nullptr) {
        rp.err = EBADF;
        return rp;
    }
    if (rq.b >= kSlots || r->slot_state[rq.b] != kSlotDead) {
        rp.err = EINVAL;
        return rp;
    }
    uncharge(*r, rq.b);
    r->slot_client[rq.b] = 0;
    r->slot_state[rq.b] = kSlotFree;
    r->slot_pid[rq.b] = 0;
    r->slot_orphan[rq.b] = false;
    // Read to its end: none of it is needed, whoever still holds it.
    if (r->slot_fd[rq.b] >= 0)
        fallocate(r->slot_fd[rq.b], FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(kSlotBytes));
    if (r->slot_fd[rq.b] >= 0) close(r->slot_fd[rq.b]);
    r->slot_fd[rq.b] = -1;
    write_slot(index, rq.b);
    return rp;
}

}  // namespace

int run_broker(const char *root) noexcept {
    try {
        Broker b;
        return b.run(root);
    } catch (...) {
        return 1;
    }
}

}  // namespace pf::mts::xproc

#ifdef QORM_MTS_BROKER_MAIN
namespace {

const char kUsage[] =
    "usage: qorm_mts_broker [--] <platform root>\n"
    "The cross-process transport's broker for the services under <platform root>.\n"
    "The first service that opens a queue starts it; it leaves once it has had no\n"
    "client for PLATFORM_MTS_BROKER_IDLE_MS (default 1000) milliseconds.\n";

}  // namespace

int main(int argc, char **argv) {
    // Nothing that looks like an option is taken for a root: the broker
    // would make a directory of that name.
    int first = 1;
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--") == 0) first = 2;
    char problem[256] = "";
    if (argc - first != 1)
        snprintf(problem, sizeof problem, "wants one platform root");
    else if (first == 1 && argv[1][0] == '-')
        snprintf(problem, sizeof problem, "unknown option %s", argv[1]);
    else if (argv[first][0] == '\0')
        snprintf(problem, sizeof problem, "the platform root is empty");
    if (problem[0] != '\0') {
        fprintf(stderr, "qorm_mts_broker: %s (--help for usage)\n", problem);
        return 2;
    }
    return pf::mts::xproc::run_broker(argv[first]);
}
#endif
