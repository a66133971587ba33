// SPDX-License-Identifier: Apache-2.0
// The supervisor link as two real processes on loopback, each with its
// own platform root: the standby's copies follow the active's commits,
// catch up after the peer was down (from the last sequence, or by a full
// copy when the log no longer covers it), synchronous publishes wait for
// the standby within the bound and mark it out of sync past it, and
// frames from a peer without the device's key never count.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/pss_testkit.h"
#include "platform/sdb_publisher.h"
#include "platform/sdb_replica.h"
#include "platform/testkit.h"

namespace fs = std::filesystem;

namespace {

const char *kUri = "volatile:/dev/shm/link_sdb";

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    return out;
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "link_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        for (const char *h : {"a", "b"}) {
            fs::create_directory(base_ + "/" + h);
            fs::permissions(base_ + "/" + h, fs::perms::owner_all);
            ASSERT_EQ(system((bin() + " keygen " + base_ + "/" + h + "/link").c_str()), 0);
        }
        ports_[0] = free_port();
        ports_[1] = free_port();
        ASSERT_NE(ports_[0], ports_[1]);
        ASSERT_EQ(pf_set_root(root("a").c_str()), 0);
    }
    void TearDown() override {
        while (!pids_.empty()) stop(pids_.begin()->first);
        if (HasFailure())
            for (const char *h : {"a", "b"}) std::cerr << "---- link " << h << ":\n" << run("cat " + base_ + "/link_" + h + ".out");
        sdb_stub_reset();
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    static std::string bin() { return QORM_SUPERVISOR_LINK; }
    std::string root(const std::string &h) const { return base_ + "/" + h; }
    int port(const std::string &h) const { return ports_[h == "a" ? 0 : 1]; }
    std::string endpoint(const std::string &h) const { return "tcp://127.0.0.1:" + std::to_string(port(h)); }
    // A port nobody listens on now (the kernel's pick).
    static int free_port() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return 0;
        close(fd);
        return ntohs(a.sin_port);
    }

    void start(const std::string &h, const std::string &mode = "async", uint32_t bound_ms = 300) {
        const std::string other = h == "a" ? "b" : "a";
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("PLATFORM_ROOT", root(h).c_str(), 1);
            const std::string log = base_ + "/link_" + h + ".out";
            freopen(log.c_str(), "a", stdout);
            freopen(log.c_str(), "a", stderr);
            const std::string key = root(other) + "/link/curve.pub", b = std::to_string(bound_ms);
            const std::string listen = endpoint(h), peer = endpoint(other);
            const std::string out = root(h) + "/gsync_out", in = root(h) + "/gsync_in";
            execl(bin().c_str(), bin().c_str(), "--role", h == "a" ? "active" : "standby", "--slot", h == "a" ? "1" : "2",
                  "--listen", listen.c_str(), "--peer", peer.c_str(), "--peer-key", key.c_str(), "--mode", mode.c_str(),
                  "--sync-bound-ms", b.c_str(), "--dead-ms", "300", "--carry", "4300", "--gsync-answer", "4300",
                  "--gsync-out", out.c_str(), "--gsync-in", in.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        pids_[h] = pid;
    }
    void stop(const std::string &h, int sig = SIGKILL) {
        auto it = pids_.find(h);
        if (it == pids_.end()) return;
        kill(it->second, SIGCONT);
        kill(it->second, sig);
        waitpid(it->second, nullptr, 0);
        pids_.erase(it);
    }
    std::string positions(const std::string &h) { return run("PLATFORM_ROOT=" + root(h) + " " + bin() + " positions"); }
    // A figure of the link's status file, as written after this call (the link rewrites it every few ms).
    std::string status(const std::string &h, const std::string &key) {
        const std::string g0 = stale_status(h, "generation");
        for (int i = 0; i < 500 && running(h); ++i) {
            const std::string g = stale_status(h, "generation");
            if (!g.empty() && !g0.empty() && std::stoull(g) >= std::stoull(g0) + 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return stale_status(h, key);
    }
    // The link of host h still runs (one that ended is reported and forgotten).
    bool running(const std::string &h) {
        auto it = pids_.find(h);
        if (it == pids_.end()) return false;
        int st = 0;
        if (waitpid(it->second, &st, WNOHANG) != it->second) return true;
        ADD_FAILURE() << "the link of host " << h << " ended (status " << st << ")";
        pids_.erase(it);
        return false;
    }
    std::string stale_status(const std::string &h, const std::string &key) {
        std::ifstream in(root(h) + "/link/status");
        std::string k, v;
        while (in >> k >> v)
            if (k == key) return v;
        return "";
    }
    // Waits for a condition of the processes (bounded; nothing is timed).
    template <class F>
    bool eventually(F &&f) {
        for (int i = 0; i < 1000; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return f();
    }
    bool linked() {
        return eventually([&] { return status("a", "peer") == "up" && status("b", "peer") == "up"; });
    }
    void publish(uint32_t n) {
        if (q_ == 0) q_ = mts_queue_open(0x7400, 1, 0);
        ASSERT_NE(q_, 0u);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t v = ++published_;
            ASSERT_EQ(sdb_pub_publish(q_, 4200, kUri, &v, sizeof v, nullptr), 0u);
        }
    }
    uint64_t figure(const std::string &h, const std::string &key) { return std::stoull("0" + status(h, key)); }

    std::string base_;
    int ports_[2] = {0, 0};
    std::map<std::string, pid_t> pids_;
    uint32_t q_ = 0, published_ = 0;
};

TEST_F(LinkTest, StandbyCatchesUpAfterThePeerWasDownFromItsSequenceOrByAFullCopy) {
    start("a");
    start("b");
    ASSERT_TRUE(linked());
    ASSERT_EQ(sdb_pub_create(kUri), 0u);
    publish(20);
    ASSERT_TRUE(eventually([&] { return positions("b") == positions("a"); })) << positions("b");
    const uint64_t full_before = figure("a", "full_copies");

    struct Case {
        const char *what;
        uint32_t log_limit;
        bool full_copy;
    };
    for (const Case &c : {Case{"the log still covers the standby", 1024, false}, Case{"the log was cut", 4, true}}) {
        SCOPED_TRACE(c.what);
        const uint64_t full = figure("a", "full_copies"), downs = figure("a", "peer_downs");
        ASSERT_EQ(sdb_stub_set_log_limit(c.log_limit), 0u);
        stop("b");
        ASSERT_TRUE(eventually([&] { return figure("a", "peer_downs") > downs; }));
        publish(30);
        EXPECT_NE(positions("b"), positions("a"));
        start("b");
        ASSERT_TRUE(eventually([&] { return positions("b") == positions("a"); })) << positions("b");
        EXPECT_EQ(figure("a", "full_copies") > full, c.full_copy);
    }
    // Asynchronous: the lag, commit to the standby's acknowledgement, is measured.
    EXPECT_GT(figure("a", "lag_samples"), 0u);
    EXPECT_GE(figure("a", "full_copies"), full_before);
    EXPECT_EQ(figure("b", "refused_frames"), 0u);
}

TEST_F(LinkTest, SynchronousPublishReturnsOnceTheStandbyHoldsItAndPastTheBoundMarksItOutOfSync) {
    start("a", "sync", 2000);
    start("b");
    ASSERT_TRUE(linked());
    ASSERT_EQ(sdb_pub_create(kUri), 0u);
    ASSERT_TRUE(eventually([&] { return positions("b") == positions("a"); }));
    for (int i = 0; i < 10; ++i) {
        publish(1);
        // No waiting here: the publish returned, so the standby's copy holds it.
        EXPECT_EQ(positions("b"), positions("a"));
    }
    EXPECT_EQ(status("a", "out_of_sync"), "0");

    // The standby stalls: the publish goes on after the bound and the standby is out of sync.
    kill(pids_["b"], SIGSTOP);
    publish(3);
    EXPECT_EQ(status("a", "out_of_sync"), "1");
    EXPECT_GE(figure("a", "sync_timeouts") + (status("a", "peer") == "down" ? 1 : 0), 1u);
    kill(pids_["b"], SIGCONT);
    ASSERT_TRUE(eventually([&] { return status("a", "out_of_sync") == "0"; }));
    EXPECT_EQ(positions("b"), positions("a"));
    publish(1);
    EXPECT_EQ(positions("b"), positions("a"));
}

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LinkTest, TheTransferFileCrossesWholeBeforeTheAnswerThatNamesIt) {
    start("a");
    start("b");
    ASSERT_TRUE(linked());
    fs::create_directories(root("a") + "/gsync_out");
    const std::string first(200000, 'x'), second = std::string(150000, 'y') + "end";
    { std::ofstream(root("a") + "/gsync_out/p_sdb_tokens.mdb", std::ios::binary) << first; }
    const uint32_t q = mts_queue_open(0x7500, 1, 0);
    ASSERT_NE(q, 0u);
    mts_msg_t h{};
    h.magic = MTS_MSG_MAGIC;
    // The answer reaches the link's queue (it stands for the other supervisor); another opcode does not.
    EXPECT_EQ(fu_mts_send_notify(q, 4300, "ok", 2, &h), 1);
    EXPECT_EQ(fu_mts_send_notify(q, 4301, "no", 2, &h), 0);
    const std::string arrived = root("b") + "/gsync_in/p_sdb_tokens.mdb";
    ASSERT_TRUE(eventually([&] { return figure("b", "notices_in") >= 1; }));
    // The file was renamed into place before the answer was delivered.
    EXPECT_EQ(file_text(arrived), first);
    EXPECT_GE(figure("b", "files_in"), 1u);
    for (const auto &e : fs::directory_iterator(root("b") + "/gsync_in"))
        EXPECT_EQ(e.path().filename().string(), "p_sdb_tokens.mdb");

    // The link down: the answer is not carried and the standby keeps the file it has.
    { std::ofstream(root("a") + "/gsync_out/p_sdb_tokens.mdb", std::ios::binary | std::ios::trunc) << second; }
    const uint64_t downs = figure("a", "peer_downs");
    stop("b");
    ASSERT_TRUE(eventually([&] { return figure("a", "peer_downs") > downs; }));
    EXPECT_EQ(fu_mts_send_notify(q, 4300, "ok", 2, &h), 1);
    EXPECT_EQ(file_text(arrived), first);
    start("b");
    ASSERT_TRUE(linked());
    const uint64_t notices = figure("b", "notices_in");
    EXPECT_EQ(fu_mts_send_notify(q, 4300, "ok", 2, &h), 1);
    ASSERT_TRUE(eventually([&] { return figure("b", "notices_in") > notices; }));
    EXPECT_EQ(file_text(arrived), second);
}

TEST_F(LinkTest, OnlyTheArbiterMakesASupervisorActiveAndTwoActivesDoNotStay) {
    start("a");
    start("b");
    ASSERT_TRUE(linked());
    const auto supstate = [&](const std::string &h) { return run("cat " + root(h) + "/link/supstate"); };
    EXPECT_EQ(supstate("a"), "1\n");
    EXPECT_EQ(supstate("b"), "2\n");
    ASSERT_EQ(sdb_pub_create(kUri), 0u);
    publish(5);
    ASSERT_TRUE(eventually([&] { return positions("b") == positions("a"); }));
    // The active gone: the standby sees the peer down and stays standby.
    stop("a");
    ASSERT_TRUE(eventually([&] { return figure("b", "peer_downs") >= 1; }));
    EXPECT_EQ(status("b", "state"), "2");
    EXPECT_EQ(supstate("b"), "2\n");
    // The arbiter's word makes it active.
    kill(pids_["b"], SIGUSR1);
    ASSERT_TRUE(eventually([&] { return supstate("b") == "1\n"; }));
    // The old active comes back as active: it stands down, the arbiter's choice stays,
    // and its SDBs become whole copies of the new active's.
    publish(3);  // on A's files, which no link carries now: A's history parts from B's
    start("a");
    ASSERT_TRUE(eventually([&] { return supstate("a") == "2\n"; }));
    EXPECT_EQ(supstate("b"), "1\n");
    EXPECT_EQ(status("b", "state"), "1");
    ASSERT_TRUE(eventually([&] { return positions("a") == positions("b"); })) << positions("a");
}

// A ZeroMQ client: with CURVE and keys of its own (or the pair in `own_key_file`), or with no CURVE at all.
void send_as_stranger(const std::string &endpoint, const std::string &server_pub_file, bool curve,
                      const std::vector<uint8_t> &frame, const std::string &own_key_file = "") {
    void *ctx = zmq_ctx_new();
    void *s = zmq_socket(ctx, ZMQ_PUSH);
    const int linger = 0;
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    if (curve) {
        char pub[41], sec[41], server[41] = {0};
        zmq_curve_keypair(pub, sec);
        if (!own_key_file.empty()) {
            std::ifstream in(own_key_file);
            std::string tag, key;
            while (in >> tag >> key) memcpy(tag == "public" ? pub : sec, key.c_str(), 41);
        }
        std::ifstream(server_pub_file).read(server, 40);
        zmq_setsockopt(s, ZMQ_CURVE_SERVERKEY, server, 40);
        zmq_setsockopt(s, ZMQ_CURVE_PUBLICKEY, pub, 40);
        zmq_setsockopt(s, ZMQ_CURVE_SECRETKEY, sec, 40);
    }
    zmq_connect(s, endpoint.c_str());
    for (int i = 0; i < 20; ++i) {
        zmq_send(s, frame.data(), frame.size(), ZMQ_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    zmq_close(s);
    zmq_ctx_term(ctx);
}

TEST_F(LinkTest, FramesFromAPeerWithoutTheKeyAndRepeatedFramesAreRefused) {
    start("a");
    start("b");
    ASSERT_TRUE(linked());
    ASSERT_EQ(sdb_pub_create(kUri), 0u);
    publish(5);
    ASSERT_TRUE(eventually([&] { return positions("b") == positions("a"); }));
    const std::string before = positions("b");

    stop("a");  // only strangers speak to the standby now
    // A full copy of another SDB, framed as the link frames it.
    const char *rogue = "volatile:/dev/shm/rogue_sdb";
    ASSERT_EQ(sdb_pub_create(rogue), 0u);
    uint8_t *f = nullptr;
    size_t len = 0;
    ASSERT_EQ(sdb_replica_full(rogue, &f, &len), 0u);
    std::vector<uint8_t> frame{'R'};
    frame.insert(frame.end(), f, f + len);
    sdb_replica_free(f);
    ASSERT_EQ(sdb_pub_destroy(rogue), 0u);

    send_as_stranger(endpoint("b"), root("b") + "/link/curve.pub", true, frame);
    send_as_stranger(endpoint("b"), root("b") + "/link/curve.pub", false, frame);
    { // and bytes that are no ZeroMQ at all
        const std::string cmd = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port("b")) +
                                " && printf 'R\\001\\002garbage' >&3";
        run("bash -c \"" + cmd + "\" 2>/dev/null");
    }
    const uint64_t applied = figure("b", "applied");
    ASSERT_TRUE(eventually([&] { return figure("b", "refused_peers") >= 1; }));
    EXPECT_EQ(figure("b", "applied"), applied);
    EXPECT_EQ(positions("b"), before);

    // With the active's own keys (a link restarted, say): a changes frame
    // the copy already holds, and one that skips a sequence, are refused
    // and the copy stays where it is.
    const uint64_t refused = figure("b", "refused_frames");
    sdb_pub_info_t info;
    ASSERT_EQ(sdb_pub_get_info(kUri, &info), 0u);
    for (uint64_t after : {info.seq - 2, info.seq - 1}) {
        ASSERT_EQ(sdb_replica_changes(kUri, info.instance, after, &f, &len), 0u);
        std::vector<uint8_t> repeat{'R'};
        repeat.insert(repeat.end(), f, f + len);
        sdb_replica_free(f);
        send_as_stranger(endpoint("b"), root("b") + "/link/curve.pub", true, repeat, root("a") + "/link/curve.key");
    }
    publish(2);
    ASSERT_EQ(sdb_pub_get_info(kUri, &info), 0u);
    ASSERT_EQ(sdb_replica_changes(kUri, info.instance, info.seq - 1, &f, &len), 0u);  // skips seq - 1
    std::vector<uint8_t> skipping{'R'};
    skipping.insert(skipping.end(), f, f + len);
    sdb_replica_free(f);
    send_as_stranger(endpoint("b"), root("b") + "/link/curve.pub", true, skipping, root("a") + "/link/curve.key");
    ASSERT_TRUE(eventually([&] { return figure("b", "refused_frames") >= refused + 3; }));
    EXPECT_EQ(positions("b"), before);

    // The real active comes back and the copy catches up.
    start("a");
    ASSERT_TRUE(linked());
    ASSERT_TRUE(eventually([&] { return positions("b") == positions("a"); }));
}

}  // namespace
