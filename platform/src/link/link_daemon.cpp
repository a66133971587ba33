// SPDX-License-Identifier: Apache-2.0
// qorm_supervisor_link: one supervisor's end of the link to the other
// (docs/device.md). ZeroMQ carries it: CURVE authenticates both ends,
// reconnects, heartbeats and bounds the queues; on top of it this end
// sends heartbeats with its supervisor state, replicates every SDB commit
// of the active to the standby, carries chosen transport notifications
// between the hosts' queues and the gsync transfer file, and on the
// arbiter's word (SIGUSR1) makes this supervisor the active one.
//
//   qorm_supervisor_link keygen DIR
//   qorm_supervisor_link positions      (every SDB of the root: state, instance, sequence)
//   qorm_supervisor_link --role active|standby --slot 1|2 --listen EP --peer EP
//                        --peer-key FILE [--mode async|sync] [--sync-bound-ms N]
//                        [--vdcs N] [--carry OPC,...] [--gsync-out DIR]
//                        [--gsync-in DIR] [--gsync-answer OPC] [--dead-ms N]
//
// The platform root is PLATFORM_ROOT's; the link keeps its files in
// <root>/link: curve.key (this end's key pair, private), repl.sock,
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/link_keys.h"
#include "link/link_relay.h"
#include "link/link_sdb_files.h"
#include "link/link_wire.h"
#include "link/link_zap.h"
#include "link/repl_hook.h"
#include "link/transfer.h"
#include "platform/fu.h"
#include "platform/mts.h"
#include "platform/mts_service.h"
#include "platform/sdb_publisher.h"
#include "platform/sdb_replica.h"
#include "platform/supervisor.h"

namespace {

using namespace pf::link;
using pf::link::TransferReceiver;

// Runs one supervisor's end of the link as a single loop, Link::run, which polls the peer's
// frames, the relay threads' notices and the local publishers' commit messages. On the active, a
// commit marks its SDB dirty, replicate() sends what the standby lacks, and the standby's kAck
// moves acked_ on, which lets settle_waiters() answer publishers that wait. On the standby,
// on_frame() applies the frames and acknowledges them. The helper threads are handed only the
// ZeroMQ context, zap_, a queue and g_stop, so the rest of Link's state is the loop's own and has
// no locks. setup() must succeed before the loop starts.
void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printf("[%.3f] link: ", wall());
    vprintf(fmt, ap);
    putchar('\n');
    va_end(ap);
    fflush(stdout);
}

// `fmt` is a printf format with one %s for `arg`. Never returning lets number() and main's val()
// call it in the middle of an expression.
[[noreturn]] void usage_error(const char *fmt, const char *arg) {
    fprintf(stderr, "qorm_supervisor_link: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n");
    exit(2);
}

// Set in signal handlers, read by the loop and the relay threads: lock-free atomics.
std::atomic<int> g_stop{0}, g_promote{0};
// A signal handler may touch an atomic only if it is lock-free.
static_assert(std::atomic<int>::is_always_lock_free);
// Only sets a flag; the loop acts on it at its next turn. Several SIGUSR1 before that turn count
// as one.
void on_signal(int sig) {
    if (sig == SIGUSR1)
        g_promote = 1;
    else
        g_stop = 1;
}

// ---- the transport side: one queue per VDC standing for the other supervisor ----
struct Relay {
    // Entry v - 1 belongs to VDC v in both vectors, so a VDC number from the wire is checked
    // against the size before it is used as an index.
    std::vector<uint32_t> queues;   // by VDC - 1
    std::vector<uint32_t> sysmgr;   // by VDC - 1
    std::vector<uint32_t> carry;
};

// ---- replication bookkeeping ----
struct Pos {
    // False in an entry the maps have just created, so it equals no real position: an SDB never
    // sent before compares as different and gets a full copy.
    bool known = false;
    uint32_t state = 0;
    uint64_t instance = 0, seq = 0;
    bool operator==(const Pos &o) const { return known == o.known && state == o.state && instance == o.instance && seq == o.seq; }
};

// A publisher's commit held back until the standby has it or the deadline passes. The fd belongs
// to conns_; `id` is the publisher's own number for the commit and goes back to it in the answer.
struct Waiter {
    int fd;
    uint64_t id;
    std::string uri;
    uint64_t instance, seq;
    int64_t deadline;
};

struct Pending {  // a commit not yet held by the standby: its time, for the lag
    uint64_t instance, seq;
    double t_us;
};

// slot 0 means not given and is refused by main; gsync_answer 0 means no opcode triggers a file
// transfer, and an empty gsync_out turns sending files off.
struct Options {
    std::string role = "standby", listen, peer, peer_key, mode = "async", gsync_out, gsync_in;
    uint32_t slot = 0, vdcs = 1, sync_bound_ms = 500, dead_ms = 400, gsync_answer = 0;
    std::vector<uint32_t> carry;
};

// Takes decimal or 0x hexadecimal and demands that the whole text is used, so "5x", an empty
// string and a value outside lo..hi all end the program.
uint32_t number(const char *opt, const char *v, uint32_t lo, uint32_t hi) {
    char *end = nullptr;
    errno = 0;
    const unsigned long n = strtoul(v, &end, 0);
    if (*v == '\0' || *end != '\0' || errno != 0 || n < lo || n > hi) usage_error("%s: bad number", opt);
    return static_cast<uint32_t>(n);
}

class Link {
public:
    explicit Link(const Options &o) : o_(o) {}
    int run();

private:
    bool setup();
    // Never blocks the loop: a frame ZeroMQ does not take at once is counted and gone.
    // replicate_one() sends for itself instead, because it has to know about the failure to keep
    // the SDB due.
    void send_frame(const Out &o) {
        if (zmq_send(tx_, o.b.data(), o.b.size(), ZMQ_DONTWAIT) < 0) ++send_dropped_;
    }
    void on_frame(const uint8_t *p, size_t n);
    void on_repl_conn_msg(int fd);
    void accept_conns();
    void peer_seen();
    void peer_lost();
    void replicate();
    void replicate_one(const std::string &uri);
    void settle_waiters();
    void scan_sdbs();
    void send_status();
    void send_files();
    void promote();
    void notify_services(uint32_t st);
    void set_state(uint32_t s);
    void write_status();
    // Ten bytes: the type, the id with its high byte first, and whether the standby holds the
    // commit. For id 0x0102, a[7] is 1 and a[8] is 2. MSG_DONTWAIT keeps a publisher that does not
    // read from stalling the loop.
    void answer(int fd, uint64_t id, bool held) {
        uint8_t a[10] = {pf::link::kMsgAck};
        for (int i = 0; i < 8; ++i) a[1 + i] = static_cast<uint8_t>(id >> (56 - 8 * i));
        a[9] = held ? 1 : 0;
        send(fd, a, sizeof a, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    bool active() const { return state_ == 1; }

    Options o_;
    std::string root_, dir_;
    void *ctx_ = nullptr, *tx_ = nullptr, *rx_ = nullptr, *relay_in_ = nullptr;
    Zap zap_;
    Relay relay_;
    std::vector<std::thread> threads_;
    int listen_fd_ = -1;
    std::set<int> conns_;
    // 1 is active, 2 is standby; the same numbers go into heartbeats, the supstate file and the
    // services' notices.
    uint32_t state_ = 2;
    // Counts the promotions this process has been given, from 0 at its start.
    uint64_t epoch_ = 0;
    // peer_up_: a frame came within dead_ms. synced_: the active has the standby's status since
    // the link came up or since its promotion, and may replicate. out_of_sync_: commits are
    // answered as not held without waiting. status_due_: the standby repeats its status until
    // kCaughtUp arrives. rebuild_copies_: the positions in the next status are to be ignored.
    bool peer_up_ = false, synced_ = false, out_of_sync_ = false, status_due_ = false, rebuild_copies_ = false;
    int64_t last_status_sent_ = 0;
    int64_t last_rx_ = 0, last_hb_ = 0, last_scan_ = 0, last_status_ = 0, last_lag_report_ = 0;
    // known_ only grows. dirty_ holds the SDBs whose position may differ from what was sent; being
    // in it without need costs just one comparison in replicate_one().
    std::set<std::string> known_, dirty_;
    // sent_ is where the last frame left the standby if it applies it, and sets where the next
    // changes start. acked_ is what the standby itself reported, and is the one that counts for
    // waiters and for being in sync.
    std::map<std::string, Pos> sent_, acked_;
    // Commits in order of arrival, used for the lag figures and the "behind" count; what gets sent
    // does not depend on it.
    std::map<std::string, std::vector<Pending>> pending_;
    std::vector<Waiter> waiters_;
    TransferReceiver *files_ = nullptr;
    // Figures.
    uint64_t status_gen_ = 0, peer_downs_ = 0, applied_ = 0, refused_frames_ = 0, full_copies_ = 0, change_frames_ = 0, send_dropped_ = 0,
             files_in_ = 0, files_bad_ = 0, notices_in_ = 0, notices_out_ = 0, sync_timeouts_ = 0;
    // In microseconds, over the life of the process; the window_ figures below start again with
    // each report in run().
    double lag_sum_us_ = 0, lag_max_us_ = 0;
    uint64_t lag_n_ = 0;
    double window_lag_max_us_ = 0;
    uint64_t window_commits_ = 0, window_lag_n_ = 0;
    double window_lag_sum_us_ = 0;
};

// Checks the directory and the keys before opening anything, then binds the sockets, and starts
// the relay threads last. It returns false at the first failure and leaves what it opened, as
// run() then ends the process.
bool Link::setup() {
    const char *r = getenv("PLATFORM_ROOT");
    if (r == nullptr || *r != '/') {
        fprintf(stderr, "qorm_supervisor_link: PLATFORM_ROOT must name the supervisor's platform root\n");
        return false;
    }
    root_ = r;
    dir_ = root_ + "/link";
    // The result is not looked at because the directory may exist already; the lstat below
    // decides. lstat does not follow a symbolic link, so a link in the directory's place is
    // refused, as is a mode such as 0750.
    mkdir(dir_.c_str(), 0700);
    struct stat st;
    if (lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
        fprintf(stderr, "qorm_supervisor_link: %s is not a private directory of ours\n", dir_.c_str());
        return false;
    }
    std::string own, peer;
    // A CURVE key in Z85 text is 40 characters, plus the terminating NUL.
    char pub[41], sec[41], peer_pub[41];
    if (!read_file(dir_ + "/curve.key", &own, true) || !key_from(own, "public ", pub) ||
        !key_from(own, "secret ", sec)) {
        fprintf(stderr, "qorm_supervisor_link: no private key pair in %s/curve.key (0600, ours; keygen makes one)\n",
                dir_.c_str());
        return false;
    }
    // The decoded key goes into zap_.peer before the thread that is handed zap_ starts, so that
    // thread finds it complete.
    if (!read_file(o_.peer_key, &peer, false) || !key_from(peer, nullptr, peer_pub) ||
        zmq_z85_decode(zap_.peer, peer_pub) == nullptr) {
        fprintf(stderr, "qorm_supervisor_link: no public key of the other supervisor in %s\n", o_.peer_key.c_str());
        return false;
    }
    ctx_ = zmq_ctx_new();
    // The handler is bound before the CURVE sockets exist, so it is there when the first handshake
    // asks for a decision.
    void *zap_socket = ctx_ != nullptr ? zap_bind(ctx_) : nullptr;
    if (zap_socket == nullptr) {
        fprintf(stderr, "qorm_supervisor_link: no authentication handler: %s\n", zmq_strerror(errno));
        return false;
    }
    threads_.emplace_back(zap_loop, zap_socket, &zap_);

    // Times are in milliseconds. ZeroMQ pings every 100 and gives up a connection silent for
    // dead_ms; reconnecting waits from 50 up to 400, so a peer that returns is found again
    // quickly.
    const int zero = 0, one = 1, hwm = 100000, hb_ivl = 100, hb_to = static_cast<int>(o_.dead_ms),
              rc_ivl = 50, rc_max = 400;
    // Each direction has a connection of its own: this end binds rx_ and connects tx_ to the
    // other's. One may therefore be up before the other. Options are set before bind and connect,
    // since later ones would not apply to those connections.
    rx_ = zmq_socket(ctx_, ZMQ_PULL);
    zmq_setsockopt(rx_, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(rx_, ZMQ_CURVE_SERVER, &one, sizeof one);
    zmq_setsockopt(rx_, ZMQ_CURVE_SECRETKEY, sec, 40);
    // 10 is the length of "supervisor" without its NUL.
    zmq_setsockopt(rx_, ZMQ_ZAP_DOMAIN, "supervisor", 10);
    zmq_setsockopt(rx_, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_setsockopt(rx_, ZMQ_HEARTBEAT_IVL, &hb_ivl, sizeof hb_ivl);
    zmq_setsockopt(rx_, ZMQ_HEARTBEAT_TIMEOUT, &hb_to, sizeof hb_to);
    if (zmq_bind(rx_, o_.listen.c_str()) != 0) {
        fprintf(stderr, "qorm_supervisor_link: listen on %s: %s\n", o_.listen.c_str(), zmq_strerror(errno));
        return false;
    }
    tx_ = zmq_socket(ctx_, ZMQ_PUSH);
    zmq_setsockopt(tx_, ZMQ_LINGER, &zero, sizeof zero);
    // Pins the other end: the handshake completes only with the holder of the secret key that
    // belongs to this public key.
    zmq_setsockopt(tx_, ZMQ_CURVE_SERVERKEY, peer_pub, 40);
    zmq_setsockopt(tx_, ZMQ_CURVE_PUBLICKEY, pub, 40);
    zmq_setsockopt(tx_, ZMQ_CURVE_SECRETKEY, sec, 40);
    // Frames go only over a connection that is up: what a cut link would
    // have held is sent again by the catch-up, never late and stale.
    zmq_setsockopt(tx_, ZMQ_IMMEDIATE, &one, sizeof one);
    zmq_setsockopt(tx_, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(tx_, ZMQ_HEARTBEAT_IVL, &hb_ivl, sizeof hb_ivl);
    zmq_setsockopt(tx_, ZMQ_HEARTBEAT_TIMEOUT, &hb_to, sizeof hb_to);
    zmq_setsockopt(tx_, ZMQ_RECONNECT_IVL, &rc_ivl, sizeof rc_ivl);
    zmq_setsockopt(tx_, ZMQ_RECONNECT_IVL_MAX, &rc_max, sizeof rc_max);
    if (zmq_connect(tx_, o_.peer.c_str()) != 0) {
        fprintf(stderr, "qorm_supervisor_link: connect to %s: %s\n", o_.peer.c_str(), zmq_strerror(errno));
        return false;
    }
    // An inproc endpoint exists only within its context, and this one is bound before the relay
    // threads, which are handed the same ctx_, are started.
    relay_in_ = zmq_socket(ctx_, ZMQ_PULL);
    zmq_setsockopt(relay_in_, ZMQ_LINGER, &zero, sizeof zero);
    zmq_bind(relay_in_, "inproc://relay");

    // Publishers of this host tell their commits here.
    const std::string sock = dir_ + "/repl.sock";
    // A socket file left by an earlier run would make bind fail.
    unlink(sock.c_str());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The terminating NUL must fit as well: with the 108 bytes Linux has, a path of 107 characters
    // is the longest accepted.
    if (sock.size() >= sizeof a.sun_path) {
        fprintf(stderr, "qorm_supervisor_link: %s: path too long for a socket\n", sock.c_str());
        return false;
    }
    memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
    // SOCK_SEQPACKET keeps message borders, so one recv gives one whole message. SOCK_NONBLOCK is
    // what ends the loop in accept_conns() once no connection is waiting.
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 64) != 0) {
        fprintf(stderr, "qorm_supervisor_link: %s: %s\n", sock.c_str(), strerror(errno));
        return false;
    }

    // The queues standing for the other supervisor, and the system manager's.
    relay_.carry = o_.carry;
    // 3 - slot is the other supervisor's slot: 2 for slot 1, 1 for slot 2. The first queue thus
    // stands on the other supervisor's node in this VDC. Pushing both queues in each round keeps
    // index v - 1 true for both vectors.
    for (uint32_t v = 1; v <= o_.vdcs; ++v) {
        const uint32_t q = mts_queue_open(SUPLINK_SAP_RELAY, static_cast<uint16_t>(v),
                                          mts_node_for_vdc(static_cast<uint16_t>(v), static_cast<uint8_t>(3 - o_.slot)));
        const uint32_t s = mts_queue_open(SUPLINK_SAP_SYSMGR, static_cast<uint16_t>(v), 0);
        if (q == 0 || s == 0) {
            fprintf(stderr, "qorm_supervisor_link: mts_queue_open(vdc %u): %s\n", v, strerror(errno));
            return false;
        }
        for (uint32_t opc : o_.carry) mts_options_set(q, opc, MTS_OPT_REGISTERED);
        relay_.queues.push_back(q);
        relay_.sysmgr.push_back(s);
        threads_.emplace_back(relay_loop, ctx_, q, static_cast<uint16_t>(v), &g_stop);
    }
    // Made before the loop starts, because peer_lost() and on_frame() use it without a null check.
    files_ = new TransferReceiver(o_.gsync_in.empty() ? dir_ + "/in" : o_.gsync_in);
    set_state(o_.role == "active" ? 1 : 2);
    say("supervisor %u up as %s, %s replication (bound %u ms), listening on %s, peer %s", o_.slot,
        active() ? "active" : "standby", o_.mode.c_str(), o_.sync_bound_ms, o_.listen.c_str(), o_.peer.c_str());
    return true;
}

// Changes the role for the loop and on disk together, as "1" or "2" and a newline. The services
// are not told here; callers that need it call notify_services().
void Link::set_state(uint32_t s) {
    state_ = s;
    write_whole(dir_, "supstate", std::to_string(s) + "\n", 0600);
}

void Link::promote() {
    // Only the arbiter makes a supervisor active: a standby that lost the
    // link stays what it is (no split brain).
    const double t = wall();
    // The new role and epoch are set first, so the next heartbeat carries both. Clearing synced_
    // below makes run() ask the other supervisor for its status once it is up; with
    // rebuild_copies_ set, the positions in that status are skipped, sent_ stays empty and each
    // SDB goes out as a full copy.
    set_state(1);
    ++epoch_;
    for (Waiter &w : waiters_) answer(w.fd, w.id, false);
    waiters_.clear();
    say("switchover: the arbiter made supervisor %u active at %.6f (epoch %llu)", o_.slot, t,
        static_cast<unsigned long long>(epoch_));
    notify_services(1);
    // What this supervisor now publishes is its own: the other one's copy is rebuilt when it comes back.
    sent_.clear();
    acked_.clear();
    pending_.clear();
    synced_ = false;
    rebuild_copies_ = true;
    write_status();
}

// The system manager's notice to the host's services: the supervisor state, now.
void Link::notify_services(uint32_t st) {
    // The state as a four-byte number, high byte first: state 2 is 0, 0, 0, 2.
    const uint8_t payload[4] = {0, 0, 0, static_cast<uint8_t>(st)};
    for (size_t v = 0; v < relay_.sysmgr.size(); ++v) {
        mts_msg_t h{};
        h.magic = MTS_MSG_MAGIC;
        const int32_t n = fu_mts_send_notify(relay_.sysmgr[v], SYSMGR_OPC_SUPSTATE_CHANGE, payload, 4, &h);
        // Becoming active is logged even when no queue was reached; the standby's notice, repeated
        // whenever the link comes back, is logged only if someone got it.
        if (st == 1 || n > 0) say("VDC %zu: supervisor state %u told to %d service queue(s)", v + 1, st, n);
    }
}

// Called for each frame that is not empty, whatever its kind. The time is renewed on every call;
// the rest runs only when the peer goes from down to up.
void Link::peer_seen() {
    last_rx_ = now_ms();
    if (peer_up_) return;
    peer_up_ = true;
    say("peer up");
    // Said until the active confirms: the first frames may go out before our own connection is up.
    status_due_ = !active();
    // A standby's services synchronise again once the link is back.
    if (!active()) notify_services(2);
}

// Clearing synced_ stops replication until the standby has said again where its copies stand. On
// the active, waiting publishers are answered at once instead of at their deadlines, since no
// confirmation can be expected. A half received file is given up.
void Link::peer_lost() {
    peer_up_ = false;
    synced_ = false;
    status_due_ = false;
    ++peer_downs_;
    files_->abort();
    say("peer down (no frame for %u ms)%s", o_.dead_ms, active() ? "; the standby is out of sync" : "");
    if (active()) {
        out_of_sync_ = true;
        for (Waiter &w : waiters_) answer(w.fd, w.id, false);
        waiters_.clear();
    }
}

// The standby says where each copy stands; the active goes on from there.
void Link::send_status() {
    // A standby that has just started knows no SDB yet; the scan lets it report the copies already
    // on disk.
    scan_sdbs();
    Out o;
    // The count, then for each SDB its state, instance, sequence and name with the length in
    // front. The kStatus case in on_frame() reads the fields in this order.
    o.u8(kStatus).u32(static_cast<uint32_t>(known_.size()));
    for (const std::string &uri : known_) {
        sdb_pub_info_t info;
        sdb_pub_get_info(uri.c_str(), &info);
        o.u32(info.state).u64(info.instance).u64(info.seq).u16(static_cast<uint16_t>(uri.size())).str(uri);
    }
    send_frame(o);
}

// Marks only newly found SDBs as dirty. Callers that want every SDB looked at again add the whole
// of known_ themselves.
void Link::scan_sdbs() {
    for (const std::string &uri : sdb_files(root_))
        if (known_.insert(uri).second) dirty_.insert(uri);
}

// Sends one SDB's changes since the last frame, or a full copy when changes cannot bridge the gap.
// With seq 40 sent and seq 43 live in the same instance, changes after 40 are asked for; another
// instance or a state other than live means a full copy. On any failure sent_ keeps its old value,
// so the SDB still counts as behind.
void Link::replicate_one(const std::string &uri) {
    sdb_pub_info_t info;
    if (sdb_pub_get_info(uri.c_str(), &info) != 0 || info.state == SDB_STATE_NONE) return;
    Pos now{true, info.state, info.instance, info.seq};
    Pos &s = sent_[uri];
    if (s == now) return;
    uint8_t *frame = nullptr;
    size_t len = 0;
    // Starts as "no record" so that the cases where changes are not even asked for take the same
    // path to the full copy as a request that finds its changes gone.
    uint32_t rc = SDB_ERR_NO_RECORD;
    if (s.known && s.state == SDB_STATE_LIVE && info.state == SDB_STATE_LIVE && s.instance == info.instance &&
        s.seq < info.seq)
        rc = sdb_replica_changes(uri.c_str(), info.instance, s.seq, &frame, &len);
    bool full = false;
    if (rc == SDB_ERR_NO_RECORD) {
        rc = sdb_replica_full(uri.c_str(), &frame, &len);
        full = true;
    }
    if (rc != 0) {
        say("%s: no copy to send: 0x%x", uri.c_str(), rc);
        return;
    }
    // The position is read from the frame itself, not from `now`: the publisher may commit between
    // the two calls, and recording the older position would send those changes twice. It has to
    // happen before the frame is freed.
    sdb_replica_pos_t pos;
    sdb_replica_peek(frame, len, &pos);
    Out o;
    o.u8(kRepl).raw(frame, len);
    sdb_replica_free(frame);
    if (zmq_send(tx_, o.b.data(), o.b.size(), ZMQ_DONTWAIT) < 0) {
        ++send_dropped_;
        return;  // still dirty: sent once the link takes it
    }
    (full ? full_copies_ : change_frames_)++;
    s = Pos{true, pos.state, pos.instance, pos.seq};
}

// While this end is standby, the peer is down or its status is missing, dirty_ is left as it is
// and nothing is lost.
void Link::replicate() {
    if (!active() || !peer_up_ || !synced_) return;
    std::set<std::string> todo;
    // The swap gives a fixed set to walk and leaves dirty_ empty to collect what is still due.
    todo.swap(dirty_);
    for (const std::string &uri : todo) replicate_one(uri);
    // Whatever the link did not take stays due.
    for (const std::string &uri : todo) {
        // The second look at the position also catches a commit made after the frame was built, so
        // that SDB goes out again on the next turn.
        sdb_pub_info_t info;
        if (sdb_pub_get_info(uri.c_str(), &info) == 0 && !(sent_[uri] == Pos{true, info.state, info.instance, info.seq}))
            dirty_.insert(uri);
    }
}

// Runs each turn of the loop. A waiter is held when the standby has the same instance at its
// sequence or later: acknowledged 14 covers a commit at 12. Otherwise it is answered as not held
// once waiting has no more point.
void Link::settle_waiters() {
    const int64_t t = now_ms();
    for (size_t i = 0; i < waiters_.size();) {
        Waiter &w = waiters_[i];
        const Pos &a = acked_[w.uri];
        const bool held = a.known && a.instance == w.instance && a.seq >= w.seq;
        if (held || out_of_sync_ || !peer_up_ || t >= w.deadline) {
            // The first timeout sets out_of_sync_, so waiters still ahead in this pass are
            // answered too and further commits do not wait. One such episode therefore counts as
            // one timeout.
            if (!held && t >= w.deadline && !out_of_sync_) {
                ++sync_timeouts_;
                out_of_sync_ = true;
                say("the standby did not confirm %s seq %llu within %u ms: marked out of sync, going on", w.uri.c_str(),
                    static_cast<unsigned long long>(w.seq), o_.sync_bound_ms);
            }
            answer(w.fd, w.id, held);
            // The last entry takes the freed place, so i stays where it is to look at that one
            // next. The order of waiters carries no meaning.
            waiters_[i] = waiters_.back();
            waiters_.pop_back();
        } else {
            ++i;
        }
    }
}

// Sends each fitting file of gsync_out as begin, data and end frames. The names are collected
// first and the directory closed before a file is read. A file that cannot be read is logged and
// passed over, and the others still go.
void Link::send_files() {
    if (o_.gsync_out.empty()) return;
    DIR *d = opendir(o_.gsync_out.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_type == DT_REG && pf::link::transfer_name_ok(e->d_name) && strstr(e->d_name, "-lock") == nullptr)
            names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string &n : names) {
        std::vector<uint8_t> bytes;
        uint32_t crc = 0;
        const std::string e = pf::link::transfer_read(o_.gsync_out, n, &bytes, &crc);
        if (!e.empty()) {
            say("transfer file %s not sent: %s", n.c_str(), e.c_str());
            continue;
        }
        Out b;
        b.u8(kFileBegin).u64(bytes.size()).u32(crc).str(n);
        send_frame(b);
        // Each chunk names its offset, and the last may be shorter. An empty file has no data
        // frame, only begin and end.
        for (size_t at = 0; at < bytes.size(); at += pf::link::kTransferChunk) {
            Out c;
            const size_t k = std::min(pf::link::kTransferChunk, bytes.size() - at);
            c.u8(kFileData).u64(at).raw(bytes.data() + at, k);
            send_frame(c);
        }
        Out f;
        f.u8(kFileEnd).str(n);
        send_frame(f);
        say("transfer file %s sent (%zu bytes)", n.c_str(), bytes.size());
    }
}

// The first byte is the kind and `in` reads the fields after it. in.ok is checked before the
// fields are acted on, since a short frame leaves them without meaning. A frame of unknown kind
// still shows that the peer lives, and is otherwise ignored.
void Link::on_frame(const uint8_t *p, size_t n) {
    if (n == 0) return;
    peer_seen();
    In in{p + 1, n - 1};
    switch (p[0]) {
    case kHeartbeat: {
        const uint32_t st = in.u8();
        const uint64_t ep = in.u64();
        // Two actives: the one made active earlier steps down. Never the other way round on its own.
        if (in.ok && st == 1 && active() && ep > epoch_) {
            say("the other supervisor is active with a later word of the arbiter: standing down");
            set_state(2);
            notify_services(2);
        }
        break;
    }
    case kStatus: {
        if (!active()) break;
        const uint32_t count = in.u32();
        // A status replaces all that was believed about the standby: frames sent before the link
        // broke may never have arrived.
        sent_.clear();
        acked_.clear();
        // The first standby after a switchover may hold commits of the old
        // active that never reached this one: its copies start over whole.
        for (uint32_t i = 0; i < count && in.ok && !rebuild_copies_; ++i) {
            // Initialisers in braces are evaluated from left to right, so the three reads follow
            // the order on the wire. Arguments of an ordinary function call would give no such
            // guarantee.
            Pos pos{true, in.u32(), in.u64(), in.u64()};
            const std::string uri = in.str(in.u16());
            if (!in.ok) break;
            sent_[uri] = acked_[uri] = pos;
        }
        // Holds for one status only; the next one's positions are used again.
        rebuild_copies_ = false;
        scan_sdbs();
        for (const std::string &u : known_) dirty_.insert(u);
        synced_ = true;
        say("the standby reports %u SDB copies: catching up", count);
        // Confirms that the status came in, which stops the standby from repeating it. The copies
        // themselves follow from replicate(), as all known SDBs have just been marked dirty.
        Out y;
        y.u8(kCaughtUp);
        send_frame(y);
        break;
    }
    case kCaughtUp:
        status_due_ = false;
        break;
    case kAskStatus:
        if (!active()) send_status();
        break;
    case kRepl: {
        sdb_replica_pos_t pos;
        uint32_t rc;
        if (active()) {
            rc = SDB_ERR_INVALID;  // an active's SDBs are its own
            sdb_replica_peek(p + 1, n - 1, &pos);
        } else {
            rc = sdb_replica_apply(p + 1, n - 1, &pos);
        }
        if (rc == 0) {
            ++applied_;
            known_.insert(pos.uri);
        } else {
            ++refused_frames_;
            // Logs the first five refusals and then each thousandth, so a steady stream of bad
            // frames does not flood the log.
            if (refused_frames_ <= 5 || refused_frames_ % 1000 == 0)
                say("replication frame for %s refused (0x%x): the copy stays at seq %llu", pos.uri, rc,
                    static_cast<unsigned long long>(pos.seq));
        }
        // Without a name there is no SDB to acknowledge.
        if (pos.uri[0] == '\0') break;
        Out o;
        o.u8(kAck).u8(rc == 0 ? 1 : 0).u32(pos.state).u64(pos.instance).u64(pos.seq).str(pos.uri);
        send_frame(o);
        break;
    }
    case kAck: {
        if (!active()) break;
        const bool applied = in.u8() == 1;
        Pos pos{true, in.u32(), in.u64(), in.u64()};
        const std::string uri = in.rest();
        if (!in.ok) break;
        // Recorded for a refusal too. In that case sent_ is set to the same position, so the next
        // frame starts from what the standby reported.
        acked_[uri] = pos;
        if (!applied) {
            // Refused: start again from where the copy stands.
            sent_[uri] = pos;
            dirty_.insert(uri);
        }
        auto it = pending_.find(uri);
        if (it != pending_.end()) {
            const double t = now_us();
            auto &v = it->second;
            size_t k = 0;
            // One acknowledgement settles every earlier commit of the instance: with 10, 11, 12
            // and 13 pending, seq 12 settles the first three. The lag runs from the commit
            // message's arrival here to this acknowledgement, so it includes the way back.
            for (; k < v.size() && v[k].instance == pos.instance && v[k].seq <= pos.seq; ++k) {
                const double lag = t - v[k].t_us;
                lag_sum_us_ += lag, ++lag_n_, window_lag_sum_us_ += lag, ++window_lag_n_;
                if (lag > lag_max_us_) lag_max_us_ = lag;
                if (lag > window_lag_max_us_) window_lag_max_us_ = lag;
            }
            v.erase(v.begin(), v.begin() + static_cast<long>(k));
        }
        break;
    }
    case kNotify: {
        const uint16_t vdc = in.u16();
        const uint32_t opc = in.u32();
        // Only the opcodes this device carries, into the VDCs it has.
        if (!in.ok || vdc < 1 || vdc > relay_.queues.size() ||
            std::find(o_.carry.begin(), o_.carry.end(), opc) == o_.carry.end()) {
            say("notice %u for VDC %u from the other supervisor is none this device carries: dropped", opc, vdc);
            break;
        }
        ++notices_in_;
        mts_msg_t h{};
        h.magic = MTS_MSG_MAGIC;
        // The body is what remains after the VDC and the opcode; in.at counts from p + 1. In a
        // frame of 12 bytes the fields take 1 + 2 + 4, in.at is 6 and the body is 5 bytes long.
        const int32_t got = fu_mts_send_notify(relay_.queues[vdc - 1], opc, p + 1 + in.at,
                                               static_cast<uint32_t>(n - 1 - in.at), &h);
        if (got <= 0) say("notice %u from the other supervisor reached no queue of VDC %u", opc, vdc);
        break;
    }
    case kFileBegin: {
        const uint64_t size = in.u64();
        const uint32_t crc = in.u32();
        const std::string name = in.rest();
        // begin(), chunk() and end() return an empty string on success and the reason otherwise.
        const std::string e = in.ok ? files_->begin(name, size, crc) : "malformed";
        if (!e.empty()) ++files_bad_, say("transfer file %s refused: %s", name.c_str(), e.c_str());
        break;
    }
    case kFileData: {
        const uint64_t at = in.u64();
        if (!in.ok) break;
        const std::string e = files_->chunk(at, p + 1 + in.at, n - 1 - in.at);
        if (!e.empty()) ++files_bad_, say("transfer chunk refused: %s", e.c_str());
        break;
    }
    case kFileEnd: {
        const std::string name = in.rest();
        const std::string e = files_->end(name);
        if (e.empty())
            ++files_in_, say("transfer file %s received whole", name.c_str());
        else
            ++files_bad_, say("transfer file %s not taken: %s", name.c_str(), e.c_str());
        break;
    }
    default:
        break;
    }
}

// Takes all waiting connections and greets each with the mode and the bound, so a publisher learns
// them before its first commit.
void Link::accept_conns() {
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        uint8_t m[9] = {pf::link::kMsgMode};
        const uint32_t mode = o_.mode == "sync" ? pf::link::kModeSync : pf::link::kModeAsync;
        for (int i = 0; i < 4; ++i) m[1 + i] = static_cast<uint8_t>(mode >> (24 - 8 * i));
        // High byte first: a bound of 500 is 0x1F4, so m[7] is 1 and m[8] is 0xF4.
        for (int i = 0; i < 4; ++i) m[5 + i] = static_cast<uint8_t>(o_.sync_bound_ms >> (24 - 8 * i));
        send(fd, m, sizeof m, MSG_NOSIGNAL);
        conns_.insert(fd);
    }
}

// Reads all messages waiting on one publisher's connection. A commit message brings no data, only
// the news that an SDB moved; replicate() reads the SDB itself, so several commits can travel in
// one frame.
void Link::on_repl_conn_msg(int fd) {
    for (;;) {
        uint8_t b[1200];
        const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            conns_.erase(fd);
            // The connection's waiters go before the fd is closed. The number may be given to the
            // next connection accepted, and a waiter left behind would then answer the wrong
            // publisher.
            for (size_t i = 0; i < waiters_.size();)
                if (waiters_[i].fd == fd)
                    waiters_[i] = waiters_.back(), waiters_.pop_back();
                else
                    ++i;
            close(fd);
            return;
        }
        if (n < 0) return;
        // 26 is the type, three numbers of eight bytes and the wait flag; the SDB's name fills the
        // rest.
        if (n < 26 || b[0] != pf::link::kMsgCommit) continue;
        In in{b + 1, static_cast<size_t>(n - 1)};
        const uint64_t id = in.u64(), instance = in.u64(), seq = in.u64();
        const bool wait = in.u8() == 1;
        const std::string uri = in.rest();
        known_.insert(uri);
        dirty_.insert(uri);
        ++window_commits_;
        if (active() && instance != 0) {
            auto &v = pending_[uri];
            // Entries of an earlier instance would block the queue: acknowledgements now name the
            // new instance, and the count in on_frame() stops at the first entry that differs.
            if (!v.empty() && v.back().instance != instance) v.clear();
            // Beyond a million open entries a commit is no longer timed, but it is still
            // replicated.
            if (v.size() < 1000000) v.push_back(Pending{instance, seq, now_us()});
        }
        if (!wait) continue;
        // No confirmation is coming in these cases, so the publisher is told "not held" at once
        // instead of spending the whole bound.
        if (!active() || out_of_sync_ || !peer_up_) {
            answer(fd, id, false);
            continue;
        }
        waiters_.push_back(Waiter{fd, id, uri, instance, seq, now_ms() + o_.sync_bound_ms});
    }
}

void Link::write_status() {
    char b[1024];
    // The sums are in microseconds: 6000 over 4 samples is 1.5 ms. Without samples it is 0, not a
    // division by zero.
    const double lag_ms = lag_n_ != 0 ? lag_sum_us_ / static_cast<double>(lag_n_) / 1000.0 : 0.0;
    uint64_t behind = 0;
    for (const auto &[uri, v] : pending_) behind += v.size();
    // Rises with each write, so a reader can tell a fresh file from one left by a loop that
    // stopped.
    ++status_gen_;
    snprintf(b, sizeof b,
             "generation %llu\npeer_downs %llu\nstate %u\npeer %s\nmode %s\nout_of_sync %d\nbehind %llu\nlag_mean_ms %.3f\nlag_max_ms %.3f\n"
             "lag_samples %llu\napplied %llu\nrefused_frames %llu\nfull_copies %llu\nchange_frames %llu\n"
             "refused_peers %llu\nfiles_in %llu\nfiles_bad %llu\nnotices_in %llu\nnotices_out %llu\n"
             "sync_timeouts %llu\nsend_dropped %llu\n",
             static_cast<unsigned long long>(status_gen_), static_cast<unsigned long long>(peer_downs_), state_,
             peer_up_ ? "up" : "down", o_.mode.c_str(), out_of_sync_ ? 1 : 0,
             static_cast<unsigned long long>(behind), lag_ms, lag_max_us_ / 1000.0,
             static_cast<unsigned long long>(lag_n_), static_cast<unsigned long long>(applied_),
             static_cast<unsigned long long>(refused_frames_), static_cast<unsigned long long>(full_copies_),
             static_cast<unsigned long long>(change_frames_), static_cast<unsigned long long>(zap_.refused.load()),
             static_cast<unsigned long long>(files_in_), static_cast<unsigned long long>(files_bad_),
             static_cast<unsigned long long>(notices_in_), static_cast<unsigned long long>(notices_out_),
             static_cast<unsigned long long>(sync_timeouts_), static_cast<unsigned long long>(send_dropped_));
    write_whole(dir_, "status", b, 0644);
}

// Each turn takes in what has arrived, then runs the timed work, then replicates, and answers
// waiters last so that they see the newest acknowledgements. It ends the process itself, or
// returns never.
int Link::run() {
    if (!setup()) {
        // _exit does not flush stdio.
        fflush(nullptr);
        _exit(1);  // helper threads may run already
    }
    std::vector<zmq_pollitem_t> items;
    while (!g_stop) {
        // exchange reads and clears in one step, so a signal landing at this moment is either seen
        // now or kept for the next turn. An end that is active already drops the request.
        if (g_promote.exchange(0) != 0) {
            if (!active()) promote();
        }
        // Built anew each turn because conns_ changes. The first three places are fixed and
        // publishers' connections start at 3.
        items.clear();
        items.push_back({rx_, 0, ZMQ_POLLIN, 0});
        items.push_back({relay_in_, 0, ZMQ_POLLIN, 0});
        items.push_back({nullptr, listen_fd_, ZMQ_POLLIN, 0});
        for (int fd : conns_) items.push_back({nullptr, fd, ZMQ_POLLIN, 0});
        // With something due and the peer up, a turn comes after 1 ms at most. Otherwise 20 ms is
        // still short enough for the 50 ms heartbeat below and for noticing signal flags.
        const long timeout = dirty_.empty() || !peer_up_ ? 20 : 1;
        if (zmq_poll(items.data(), static_cast<int>(items.size()), timeout) < 0 && errno != EINTR) break;
        if (items[0].revents & ZMQ_POLLIN) {
            // The limit makes sure that a flood of frames cannot keep heartbeats, waiters and
            // publishers from their turn.
            for (int k = 0; k < 4096; ++k) {
                zmq_msg_t m;
                zmq_msg_init(&m);
                if (zmq_msg_recv(&m, rx_, ZMQ_DONTWAIT) < 0) {
                    zmq_msg_close(&m);
                    break;
                }
                on_frame(static_cast<const uint8_t *>(zmq_msg_data(&m)), zmq_msg_size(&m));
                zmq_msg_close(&m);
            }
        }
        if (items[1].revents & ZMQ_POLLIN) {
            for (;;) {
                zmq_msg_t m;
                zmq_msg_init(&m);
                if (zmq_msg_recv(&m, relay_in_, ZMQ_DONTWAIT) < 0) {
                    zmq_msg_close(&m);
                    break;
                }
                const auto *d = static_cast<const uint8_t *>(zmq_msg_data(&m));
                const size_t len = zmq_msg_size(&m);
                // The message already has the form of a frame: kind, VDC in two bytes, opcode in
                // bytes 3 to 6. Bytes 0, 0, 1, 0x2C give opcode 300. A shorter message counts as
                // opcode 0, which never triggers a file transfer.
                uint32_t opc = len >= 7 ? static_cast<uint32_t>(d[3]) << 24 | d[4] << 16 | d[5] << 8 | d[6] : 0;
                // Notices are not kept for later: one that comes while the peer is down is logged
                // and dropped.
                if (!peer_up_) {
                    say("link down: notice %u not carried", opc);
                } else {
                    // The transfer file travels before the answer that says it is there.
                    if (opc != 0 && opc == o_.gsync_answer) send_files();
                    Out o;
                    o.raw(d, len);
                    send_frame(o);
                    ++notices_out_;
                }
                zmq_msg_close(&m);
            }
        }
        if (items[2].revents & ZMQ_POLLIN) accept_conns();
        // Walks `items`, not conns_, because the handler may erase from conns_. A connection
        // accepted just above is not in `items` yet and is polled on the next turn.
        for (size_t i = 3; i < items.size(); ++i)
            if (items[i].revents & (ZMQ_POLLIN | ZMQ_POLLERR)) on_repl_conn_msg(items[i].fd);

        const int64_t t = now_ms();
        // With the default dead_ms of 400, about eight heartbeats in a row must be missing before
        // the peer counts as down.
        if (t - last_hb_ >= 50) {
            last_hb_ = t;
            Out o;
            o.u8(kHeartbeat).u8(static_cast<uint8_t>(state_)).u64(epoch_);
            send_frame(o);
        }
        if (peer_up_ && t - last_rx_ > static_cast<int64_t>(o_.dead_ms)) peer_lost();
        if (status_due_ && peer_up_ && !active() && t - last_status_sent_ >= 100) {
            last_status_sent_ = t;
            send_status();
        }
        // A standby that never noticed the gap (it was stopped, say) is asked.
        if (active() && peer_up_ && !synced_ && t - last_status_sent_ >= 100) {
            last_status_sent_ = t;
            Out q;
            q.u8(kAskStatus);
            send_frame(q);
        }
        // Finds commits that no message announced and new SDB files. Those that have not moved
        // drop out at the first comparison in replicate_one().
        if (active() && t - last_scan_ >= 200) {
            last_scan_ = t;
            scan_sdbs();
            for (const std::string &u : known_) dirty_.insert(u);
        }
        replicate();
        // Coming back in sync takes more than having sent everything: each known SDB's
        // acknowledged position must equal its present one. Until then publishers are not made to
        // wait.
        if (active() && out_of_sync_ && peer_up_ && synced_ && dirty_.empty()) {
            bool all = true;
            for (const std::string &u : known_) {
                sdb_pub_info_t info;
                if (sdb_pub_get_info(u.c_str(), &info) != 0 || !(acked_[u] == Pos{true, info.state, info.instance, info.seq})) {
                    all = false;
                    break;
                }
            }
            if (all) {
                out_of_sync_ = false;
                say("the standby holds every commit again: in sync");
            }
        }
        settle_waiters();
        if (t - last_status_ >= 50) {
            last_status_ = t;
            write_status();
        }
        if (active() && t - last_lag_report_ >= 1000) {
            const double secs = static_cast<double>(t - last_lag_report_) / 1000.0;
            // The first pass only sets the starting time, as the span since 0 would give a
            // meaningless rate. Seconds without commits print nothing.
            if (last_lag_report_ != 0 && window_commits_ != 0)
                say("%.0f commits/s, standby lag mean %.3f ms max %.3f ms%s", static_cast<double>(window_commits_) / secs,
                    window_lag_n_ != 0 ? window_lag_sum_us_ / static_cast<double>(window_lag_n_) / 1000.0 : 0.0,
                    window_lag_max_us_ / 1000.0, out_of_sync_ ? " (out of sync)" : "");
            last_lag_report_ = t;
            window_commits_ = window_lag_n_ = 0;
            window_lag_sum_us_ = window_lag_max_us_ = 0;
        }
    }
    write_status();
    say("stopping: %llu frames applied, %llu refused, %llu full copies, lag mean %.3f ms max %.3f ms",
        static_cast<unsigned long long>(applied_), static_cast<unsigned long long>(refused_frames_),
        static_cast<unsigned long long>(full_copies_), lag_n_ != 0 ? lag_sum_us_ / static_cast<double>(lag_n_) / 1000.0 : 0.0,
        lag_max_us_ / 1000.0);
    for (uint32_t q : relay_.queues) mts_queue_close(q);
    delete files_;
    files_ = nullptr;
    _exit(0);  // the helper threads sit in their receives; nothing of ours needs tearing down
}

}  // namespace

// keygen and positions return before any option is read. All options are checked before the signal
// handlers are set and the link is made, so a wrong command line touches nothing.
int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "keygen") == 0) return keygen(argv[2]);
    if (argc == 2 && strcmp(argv[1], "positions") == 0) return positions();
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the option and moves i past it, so the loop does not read the
        // value as an option.
        auto val = [&]() -> const char * {
            if (i + 1 >= argc) usage_error("%s needs a value", a.c_str());
            return argv[++i];
        };
        if (a == "--role") o.role = val();
        else if (a == "--slot") o.slot = number("--slot", val(), 1, 2);
        else if (a == "--listen") o.listen = val();
        else if (a == "--peer") o.peer = val();
        else if (a == "--peer-key") o.peer_key = val();
        else if (a == "--mode") o.mode = val();
        else if (a == "--sync-bound-ms") o.sync_bound_ms = number("--sync-bound-ms", val(), 1, 600000);
        else if (a == "--vdcs") o.vdcs = number("--vdcs", val(), 1, 256);
        else if (a == "--dead-ms") o.dead_ms = number("--dead-ms", val(), 50, 600000);
        else if (a == "--gsync-out") o.gsync_out = val();
        else if (a == "--gsync-in") o.gsync_in = val();
        else if (a == "--gsync-answer") o.gsync_answer = number("--gsync-answer", val(), 1, 0xFFFFFFFFu);
        else if (a == "--carry") {
            std::string list = val();
            // `<=` makes a trailing comma count: "5,7" gives 5 and 7, while "5," leaves an empty
            // last piece, which number() refuses. An empty list is refused the same way.
            for (size_t at = 0; at <= list.size();) {
                size_t c = list.find(',', at);
                if (c == std::string::npos) c = list.size();
                o.carry.push_back(number("--carry", list.substr(at, c - at).c_str(), 1, 0xFFFFFFFFu));
                at = c + 1;
            }
        } else usage_error("unknown option %s", a.c_str());
    }
    if (o.role != "active" && o.role != "standby") usage_error("--role is active or standby, not %s", o.role.c_str());
    if (o.mode != "async" && o.mode != "sync") usage_error("--mode is async or sync, not %s", o.mode.c_str());
    if (o.slot == 0 || o.listen.empty() || o.peer.empty() || o.peer_key.empty())
        usage_error("%s", "--slot, --listen, --peer and --peer-key are needed");
    // Without SA_RESTART in the zeroed flags, a signal can interrupt the poll in run(), which
    // carries on after EINTR and sees the flag at once.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Line buffering, also when stdout is a file or a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Link link(o);
    return link.run();
}
