// SPDX-License-Identifier: Apache-2.0
// The transport broker's requests, as a hostile client of the same user
// sends them: whatever the words, the broker answers each request with a
// reply of its size (or drops a client that does not speak the protocol),
// never hands a client what is not its own, and serves the next client. A
// numbered option request is answered in the client's row instead: the
// target asks for that answer (Op::answered) and expects its number.
//
// One broker serves every input, in a thread of this process, on a root
// of its own. Input: records of 1 + 24 bytes, [connection: u8] [request:
// magic, op, a, b, c, d as u32 little-endian]; bit 0 of the first byte
// picks one of two connections (two clients), bit 1 sets the magic and bit
// 2 the protocol version in a hello (so most inputs get past the greeting),
// bit 3 makes handle words name the queues the input opened. Both
// connections close at the end of the input, and their queues go with them.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "mts/xproc/mts_xproc.h"

namespace {

namespace xp = pf::mts::xproc;

[[noreturn]] void fault(const char *what) {
    fprintf(stderr, "broker fault: %s\n", what);
    abort();
}

std::string g_sock;

// The broker, started once: its root is removed at exit.
bool start_broker() {
    static bool started = [] {
        char tmpl[] = "/tmp/qorm_fuzz_broker.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return false;
        static std::string root = tmpl;
        setenv("PLATFORM_MTS_BROKER_IDLE_MS", "3600000", 1);
        std::thread([] { xp::run_broker(root.c_str()); }).detach();
        g_sock = root + "/mts/broker.sock";
        atexit([] {
            const std::string cmd = "rm -rf '" + root + "'";
            if (system(cmd.c_str()) != 0) {
            }
        });
        for (int i = 0; i < 5000; ++i) {
            struct stat st;
            if (stat(g_sock.c_str(), &st) == 0) return true;
            usleep(1000);
        }
        return false;
    }();
    return started;
}

int connect_broker() {
    struct sockaddr_un addr;
    socklen_t len;
    if (!xp::unix_address(g_sock, &addr, &len)) return -1;
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (connect(s, reinterpret_cast<struct sockaddr *>(&addr), len) != 0) {
        close(s);
        return -1;
    }
    struct timeval tv {5, 0};  // a broker that stops answering is a finding, not a hang
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

// With more than one CPU the answer is looked for until it comes rather
// than slept for: the broker answers within microseconds, and two
// wake-ups a request would be most of an input's time.
const bool g_look = [] {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) > 1;
}();

void await_answer(int sock) {
    struct pollfd p {sock, POLLIN, 0};
    for (unsigned looks = 0; g_look && looks < (1u << 20) && poll(&p, 1, 0) == 0; ++looks) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!start_broker()) fault("no broker");
    constexpr size_t kRecord = 1 + sizeof(xp::Request);
    int conn[2] = {-1, -1};
    bool gone[2] = {false, false};
    bool greeted[2] = {false, false};
    uint32_t opened[8] = {};
    uint32_t n_opened = 0;
    for (size_t at = 0; at + kRecord <= size; at += kRecord) {
        const uint8_t flags = data[at];
        const int which = flags & 1;
        if (gone[which]) continue;
        if (conn[which] < 0 && (conn[which] = connect_broker()) < 0) fault("cannot connect");
        xp::Request rq;
        memcpy(&rq, data + at + 1, sizeof rq);
        if ((flags & 2) != 0) rq.magic = xp::kProtoMagic;
        if ((flags & 4) != 0 && rq.op == static_cast<uint32_t>(xp::Op::hello)) rq.a = xp::kVersion;
        if ((flags & 8) != 0 && n_opened != 0) rq.a = opened[rq.a % n_opened];
        if (!xp::send_packet(conn[which], &rq, sizeof rq, -1)) {
            gone[which] = true;
            continue;
        }
        const bool numbered = greeted[which] && rq.magic == xp::kProtoMagic &&
                              rq.op == static_cast<uint32_t>(xp::Op::options) && rq.d != 0;
        if (numbered) {
            const xp::Request ask{xp::kProtoMagic, static_cast<uint32_t>(xp::Op::answered), 0, 0, 0, 0};
            if (!xp::send_packet(conn[which], &ask, sizeof ask, -1)) {
                gone[which] = true;
                continue;
            }
        }
        xp::Reply rp{};
        int fds[xp::kMaxFds];
        await_answer(conn[which]);
        const int err = xp::recv_packet(conn[which], &rp, sizeof rp, fds, xp::kMaxFds);
        for (const int fd : fds)
            if (fd >= 0) close(fd);
        if (err == EAGAIN || err == EWOULDBLOCK) fault("the broker stopped answering");
        if (err != 0) {
            // Dropped: only a request that is not the protocol's is.
            if (rq.magic == xp::kProtoMagic && err != EPIPE && err != ECONNRESET) fault("a reply of the wrong form");
            gone[which] = true;
            continue;
        }
        if (numbered) {
            if (rp.magic != xp::kProtoMagic || rp.op != static_cast<uint32_t>(xp::Op::answered))
                fault("a reply to a numbered option request");
            if (rp.a != rq.d) fault("a numbered option request left unanswered");
            continue;
        }
        if (rp.magic != xp::kProtoMagic || rp.op != rq.op) fault("a reply to another request");
        if (rq.op == static_cast<uint32_t>(xp::Op::hello) && rp.err == 0) greeted[which] = true;
        if (rp.err == 0 && rq.op == static_cast<uint32_t>(xp::Op::open) && n_opened < 8) opened[n_opened++] = rp.a;
    }
    for (const int s : conn)
        if (s >= 0) close(s);
    return 0;
}
