// SPDX-License-Identifier: Apache-2.0
// The transport's broker killed under live services: what a process's
// queues still answer, what a publish made meanwhile is logged and
// replayed for, and what routing a new broker starts with.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/sdb.h"
#include "platform/sdb_publisher.h"
#include "xproc_fixture.h"

namespace {

using xt::Child;

constexpr uint32_t kUpd = 4400;

class BrokerRestart : public xt::Domain {};

long broker_pid(const std::string &root) {
    std::ifstream in(root + "/mts/broker.lock");
    long pid = 0;
    in >> pid;
    return pid;
}

bool lock_is_free(const std::string &lock) {
    const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    return free;
}

// SIGKILL to the root's broker; true once it is gone.
bool kill_broker() {
    const std::string root = xt::use_xproc();
    const long pid = broker_pid(root);
    if (pid <= 0 || kill(static_cast<pid_t>(pid), SIGKILL) != 0) return false;
    return xt::eventually([&] { return lock_is_free(root + "/mts/broker.lock"); });
}

// Until this process has seen the broker gone: sends from `q` fail.
bool broker_loss_seen(uint32_t q) {
    return xt::eventually([&] { return xt::send(q, "probe") == -1 && errno == EBADF; });
}

std::string token_of(const char *uri) {
    uint8_t t[SDB_TOKEN_LEN];
    uint32_t n = 0;
    if (sdb_pub_context(uri, t, sizeof t, &n) != 0 || n != SDB_TOKEN_LEN) return {};
    return std::string(reinterpret_cast<const char *>(t), n);
}

uint64_t seq_of(const char *uri) {
    sdb_pub_info_t info;
    return sdb_pub_get_info(uri, &info) == 0 ? info.seq : ~0ull;
}

// A queue of VDC 2 whose broker died still says it serves VDC 2, and the
// update it publishes then (stored, not sent) is replayed for VDC 2 to a
// VDC-2 subscriber that resumes from the token before it.
TEST_F(BrokerRestart, AnUpdatePublishedAsTheBrokerDiesIsReplayedForItsOwnVdc) {
    static const char uri[] = "volatile:/dev/shm/2/broker_restart";
    ASSERT_EQ(sdb_pub_create(uri), 0u);
    const uint32_t pq = mts_queue_open(20, 2, 0);
    ASSERT_NE(pq, 0u);
    ASSERT_EQ(sdb_pub_publish(pq, kUpd, uri, "before", 6, nullptr), 0u);
    const std::string resume_at = token_of(uri);
    ASSERT_EQ(resume_at.size(), SDB_TOKEN_LEN);

    ASSERT_TRUE(kill_broker());
    ASSERT_TRUE(broker_loss_seen(pq));
    EXPECT_EQ(mts_get_q_vdc(pq), 2u) << "the queue forgot the VDC it was opened for";
    EXPECT_EQ(sdb_pub_publish(pq, kUpd, uri, "during", 6, nullptr), SDB_ERR_SEND);
    ASSERT_EQ(seq_of(uri), 2u) << "the change is kept for a resuming open";

    Child subscriber([&](Child &c) -> int {
        fu_global.sap = 100;
        const uint32_t q = mts_queue_open(100, 2, 0);
        XCHECK(q != 0);
        std::string bytes = resume_at;
        sdb_token_t tk{SDB_TOKEN_LEN, reinterpret_cast<uint8_t *>(bytes.data())};
        sdb_open_opt_t opt{};
        opt.type = SDB_OPEN_OPT_TOKEN;
        opt.token = &tk;
        XCHECK(sdb_open(uri, SDB_OPEN_SUBSCRIBE, 0, &opt, 0) == 0);
        mts_msg_t m = xt::prepared();
        XCHECK(fu_mts_recv(q, &m, nullptr) == 0);
        const std::string text = xt::payload_of(m);
        c.tell("vdc " + std::to_string(m.vdc + 1) + (text.find("during") != std::string::npos ? " during" : " other"));
        fu_mts_drop(q, &m);
        return 0;
    });
    EXPECT_EQ(subscriber.hear(), "vdc 2 during");
    EXPECT_EQ(subscriber.wait(), 0);
    mts_queue_close(pq);
    EXPECT_EQ(mts_get_q_vdc(pq), 0u) << "a closed queue still answers";
}

// A publish from a queue the transport cannot place changes nothing.
TEST_F(BrokerRestart, APublishFromAQueueWithoutAVdcStoresNothing) {
    static const char uri[] = "volatile:/dev/shm/no_vdc_publish";
    ASSERT_EQ(sdb_pub_create(uri), 0u);
    const uint32_t closed = mts_queue_open(21, 1, 0);
    ASSERT_NE(closed, 0u);
    mts_queue_close(closed);
    for (const uint32_t queue : {0u, closed, 0xFFFFFFFEu}) {
        EXPECT_EQ(sdb_pub_publish(queue, kUpd, uri, "x", 1, nullptr), SDB_ERR_SEND) << "queue " << queue;
        EXPECT_EQ(seq_of(uri), 0u) << "queue " << queue;
    }
}

// VDC 2 shared with VDC 1: VDC 2's notifications reach a registered
// queue of VDC 1, before a broker restart and after it, without the share
// being made again.
TEST_F(BrokerRestart, SharesHoldAcrossABrokerRestart) {
    ASSERT_NE(xt::be_vdc_manager(), 0u);  // only the device's VDC manager shares
    ASSERT_EQ(mts_vdc_share(1, 2, 1), 0u);
    uint32_t q = xt::open_registered(1, 1);
    ASSERT_NE(q, 0u);
    Child vdc2([](Child &c) -> int {
        for (const char *round : {"before", "after"}) {
            XCHECK(c.listen() == round);
            const uint32_t s = mts_queue_open(30, 2, 0);
            XCHECK(s != 0);
            int reached = 0;
            for (int i = 0; i < 5; ++i) reached += xt::send(s, round) == 1;
            c.tell(std::to_string(reached));
            XCHECK(c.listen() == "next");
            if (std::string(round) == "before") XCHECK(broker_loss_seen(s));
            mts_queue_close(s);
        }
        return 0;
    });
    // Received on `q`: how many carried `text` for VDC 2.
    const auto received = [&](const std::string &text) {
        int n = 0;
        for (mts_msg_t m = xt::prepared(); mts_queue_pending(q) != 0 && fu_mts_recv(q, &m, nullptr) == 0;
             m = xt::prepared()) {
            n += xt::payload_of(m) == text && m.vdc + 1 == 2;
            fu_mts_drop(q, &m);
        }
        return n;
    };
    vdc2.say("before");
    EXPECT_EQ(vdc2.hear(), "5");
    EXPECT_EQ(received("before"), 5);

    ASSERT_TRUE(kill_broker());
    ASSERT_TRUE(broker_loss_seen(q));
    mts_queue_close(q);
    vdc2.say("next");
    q = xt::open_registered(1, 1);  // through a new broker
    ASSERT_NE(q, 0u);
    vdc2.say("after");
    EXPECT_EQ(vdc2.hear(), "5") << "the share was forgotten with the broker";
    EXPECT_EQ(received("after"), 5);
    vdc2.say("next");
    EXPECT_EQ(vdc2.wait(), 0);
    ASSERT_NE(xt::be_vdc_manager(), 0u);  // its queue went with the old broker
    EXPECT_EQ(mts_vdc_share(1, 2, 0), 0u);
}

}  // namespace
