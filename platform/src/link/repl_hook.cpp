// SPDX-License-Identifier: Apache-2.0
// A publisher's side of replication to the standby (repl_hook.h).
#include "link/repl_hook.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "core/root.h"

namespace pf::link {

namespace {

constexpr int64_t kRetryNs = 200'000'000;   // look for the link again after this
constexpr int kMarginMs = 200;              // beyond the link's own bound

struct Conn {
    int fd = -1;
    pid_t pid = 0;
    int64_t last_try = INT64_MIN / 2;
    uint32_t mode = 0, bound_ms = 0;
    uint64_t next_id = 1;
};

constinit std::mutex g_mutex;
constinit Conn g_conn{};

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void put(uint8_t *p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t get(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

void drop(Conn &c) {
    if (c.fd >= 0 && c.pid == getpid()) close(c.fd);
    c.fd = -1;
    c.mode = 0;
}

// Connect when a link listens; its first message says the mode.
bool connect_link(Conn &c) {
    if (c.fd >= 0 && c.pid == getpid()) return true;
    if (c.fd >= 0) c.fd = -1;  // a forked child: the parent's connection is not ours
    const int64_t t = now_ns();
    if (t - c.last_try < kRetryNs) return false;
    c.last_try = t;
    const std::string path = std::string(platform_root()) + "/link/repl.sock";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // No descriptor is taken while no link listens.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    uint8_t m[9];
    if (poll(&p, 1, 500) != 1 || recv(fd, m, sizeof m, 0) != 9 || m[0] != kMsgMode) {
        close(fd);
        return false;
    }
    c.fd = fd;
    c.pid = getpid();
    c.mode = static_cast<uint32_t>(get(m + 1, 4));
    c.bound_ms = static_cast<uint32_t>(get(m + 5, 4));
    return true;
}

}  // namespace

void committed(const char *uri, uint64_t instance, uint64_t seq, bool wait) noexcept {
    if (uri == nullptr) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    Conn &c = g_conn;
    if (!connect_link(c)) return;
    const size_t ulen = strnlen(uri, 1023);
    uint8_t msg[1 + 8 + 8 + 8 + 1 + 1024];
    const uint64_t id = c.next_id++;
    const bool sync = wait && c.mode == kModeSync;
    msg[0] = kMsgCommit;
    put(msg + 1, id, 8);
    put(msg + 9, instance, 8);
    put(msg + 17, seq, 8);
    msg[25] = sync ? 1 : 0;
    memcpy(msg + 26, uri, ulen);
    const int timeout = static_cast<int>(c.bound_ms) + kMarginMs;
    if (send(c.fd, msg, 26 + ulen, MSG_NOSIGNAL | (sync ? 0 : MSG_DONTWAIT)) < 0) {
        // A busy link misses a notice it also finds by looking; a gone one is looked for again.
        if (errno != EAGAIN) drop(c);
        return;
    }
    if (!sync) return;
    const int64_t end = now_ns() + static_cast<int64_t>(timeout) * 1'000'000;
    for (;;) {
        const int64_t left = (end - now_ns()) / 1'000'000;
        pollfd p{c.fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return;  // the link's bound passed: go on
        uint8_t a[10];
        const ssize_t n = recv(c.fd, a, sizeof a, MSG_DONTWAIT);
        if (n <= 0) {
            if (n == 0 || errno != EAGAIN) drop(c);
            if (n == 0 || errno != EAGAIN) return;
            continue;
        }
        // Answers to earlier publishes that gave up waiting are passed over.
        if (n == 10 && a[0] == kMsgAck && get(a + 1, 8) >= id) return;
    }
}

void forget() noexcept {
    std::lock_guard<std::mutex> lock(g_mutex);
    drop(g_conn);
    g_conn.last_try = INT64_MIN / 2;
}

}  // namespace pf::link
