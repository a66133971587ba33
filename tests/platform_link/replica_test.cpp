// SPDX-License-Identifier: Apache-2.0
// SDB copies for the standby: a copy follows the active's commits in
// order, refuses frames that do not follow it, catches up from its
// sequence while the log covers it and takes a full copy otherwise.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/pss_testkit.h"
#include "platform/sdb.h"
#include "platform/sdb_publisher.h"
#include "platform/sdb_replica.h"
#include "platform/testkit.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

const char *kUri = "volatile:/dev/shm/repl_sdb";

// Two platform roots in one process: the active host's and the standby's.
class ReplicaTest : public ::testing::Test {
protected:
    void SetUp() override {
        pf_reset();
        sdb_stub_reset();
        std::string tmpl = (fs::temp_directory_path() / "replica_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        active();
        q_ = mts_queue_open(0x7100, 1, 0);
        ASSERT_NE(q_, 0u);
    }
    void TearDown() override {
        sdb_stub_reset();
        pf_set_root(nullptr);
        pf_reset();
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    void active() { ASSERT_EQ(pf_set_root((base_ + "/a").c_str()), 0); }
    void standby() { ASSERT_EQ(pf_set_root((base_ + "/b").c_str()), 0); }

    void publish(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t v = ++published_;
            ASSERT_EQ(sdb_pub_publish(q_, 4100, kUri, &v, sizeof v, nullptr), 0u);
        }
    }
    static Bytes frame_of(uint32_t rc_want, bool full, uint64_t instance = 0, uint64_t after = 0) {
        uint8_t *f = nullptr;
        size_t len = 0;
        const uint32_t rc = full ? sdb_replica_full(kUri, &f, &len) : sdb_replica_changes(kUri, instance, after, &f, &len);
        EXPECT_EQ(rc, rc_want);
        Bytes out(f, f + len);
        sdb_replica_free(f);
        return out;
    }
    static sdb_pub_info_t info() {
        sdb_pub_info_t i;
        EXPECT_EQ(sdb_pub_get_info(kUri, &i), 0u);
        return i;
    }
    // Where the standby's copy stands after applying `f`; rc checked.
    sdb_replica_pos_t apply(const Bytes &f, uint32_t rc_want) {
        standby();
        sdb_replica_pos_t pos;
        EXPECT_EQ(sdb_replica_apply(f.data(), f.size(), &pos), rc_want);
        active();
        return pos;
    }

    std::string base_;
    uint32_t q_ = 0, published_ = 0;
};

TEST_F(ReplicaTest, CopyFollowsCommitsInOrderAndRefusesFramesThatDoNotFollowIt) {
    ASSERT_EQ(sdb_pub_create(kUri), 0u);
    publish(3);
    const sdb_pub_info_t a = info();
    apply(frame_of(0, true), 0);  // the copy starts from a full frame at seq 3
    publish(2);
    const Bytes next = frame_of(0, false, a.instance, 3);       // 4, 5
    publish(1);
    const Bytes after_next = frame_of(0, false, a.instance, 5);  // 6
    const Bytes overlapping = frame_of(0, false, a.instance, 4); // 5, 6

    struct Case {
        const char *what;
        const Bytes *frame;
        uint32_t rc;
        uint64_t seq_after;
    };
    const Case cases[] = {
        {"out of order: 6 before 4 and 5", &after_next, SDB_ERR_NO_RECORD, 3},
        {"the next frame", &next, 0, 5},
        {"the same frame again", &next, SDB_ERR_NO_RECORD, 5},
        {"overlapping what the copy holds", &overlapping, SDB_ERR_NO_RECORD, 5},
        {"the frame after", &after_next, 0, 6},
    };
    for (const Case &c : cases) {
        const sdb_replica_pos_t pos = apply(*c.frame, c.rc);
        EXPECT_EQ(pos.seq, c.seq_after) << c.what;
        EXPECT_EQ(pos.instance, a.instance) << c.what;
    }
    standby();
    const sdb_pub_info_t b = info();
    active();
    EXPECT_EQ(b.seq, info().seq);
    EXPECT_EQ(b.log_count, info().log_count);
}

TEST_F(ReplicaTest, ReplayOnTheStandbyGivesTheActivesNotificationsAfterAToken) {
    ASSERT_EQ(sdb_pub_create(kUri), 0u);
    publish(5);
    const Bytes f = frame_of(0, true);
    apply(f, 0);
    standby();
    // A subscriber on the standby, after switchover, resumes from a token
    // of the active's (the process's first queue is the opener's).
    const uint32_t sub = q_;
    uint8_t tok[SDB_TOKEN_LEN];
    uint32_t len = 0;
    ASSERT_EQ(sdb_pub_context(kUri, tok, sizeof tok, &len), 0u);
    // seq 5 -> a token at seq 2: the copy's log re-sends 3, 4, 5.
    tok[15] = 2;
    sdb_token_t token{SDB_TOKEN_LEN, tok};
    const sdb_open_opt_t opt{SDB_OPEN_OPT_TOKEN, &token};
    ASSERT_EQ(sdb_open(kUri, SDB_OPEN_SUBSCRIBE, 0, &opt, 0), 0u);
    std::vector<uint32_t> got;
    mts_msg_t m{};
    m.magic = MTS_MSG_MAGIC;
    while (mts_queue_pending(sub) > 0 && fu_mts_recv(sub, &m, nullptr) == 0) {
        const uint8_t *p = static_cast<const uint8_t *>(mts_payload_get(&m));
        const uint32_t n = mts_payload_size(&m);
        uint32_t v = 0;
        memcpy(&v, p + n - sizeof v, sizeof v);
        got.push_back(v);
        fu_mts_drop(sub, &m);
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{3, 4, 5}));
}

TEST_F(ReplicaTest, CatchUpFromTheLastSequenceOrAFullCopyWhenTheLogNoLongerCoversIt) {
    ASSERT_EQ(sdb_pub_create(kUri), 0u);
    publish(4);
    apply(frame_of(0, true), 0);
    const uint64_t instance = info().instance;

    // The standby was away for 3 commits the log still holds: the changes after its sequence.
    publish(3);
    Bytes f = frame_of(0, false, instance, 4);
    sdb_replica_pos_t peek;
    ASSERT_EQ(sdb_replica_peek(f.data(), f.size(), &peek), 0u);
    EXPECT_EQ(peek.kind, SDB_REPLICA_CHANGES);
    EXPECT_EQ(peek.changes, 3u);
    EXPECT_EQ(apply(f, 0).seq, 7u);

    // Away longer than the log: no changes frame can be told; the full copy takes it.
    ASSERT_EQ(sdb_stub_set_log_limit(2), 0u);
    publish(5);
    frame_of(SDB_ERR_NO_RECORD, false, instance, 7);
    // A change without a notification (a plain write) is in no log either.
    const char key[] = "k";
    ASSERT_EQ(sdb_pub_write(kUri, key, 1, "v1", 2), 0u);
    frame_of(SDB_ERR_NO_RECORD, false, instance, info().seq - 1);
    EXPECT_EQ(apply(frame_of(0, true), 0).seq, info().seq);
    // A new instance: old positions mean nothing.
    ASSERT_EQ(sdb_pub_destroy(kUri), 0u);
    ASSERT_EQ(sdb_pub_create(kUri), 0u);
    frame_of(SDB_ERR_NO_RECORD, false, instance, 0);
    apply(frame_of(0, true), 0);

    const sdb_pub_info_t a = info();
    standby();
    const sdb_pub_info_t b = info();
    EXPECT_EQ(b.instance, a.instance);
    EXPECT_EQ(b.seq, a.seq);
    EXPECT_EQ(b.log_count, a.log_count);
    EXPECT_EQ(b.state, SDB_STATE_LIVE);
}

TEST_F(ReplicaTest, RecordsTravelInAFullCopy) {
    ASSERT_EQ(sdb_pub_create(kUri), 0u);
    ASSERT_EQ(sdb_pub_write(kUri, "a", 1, "one", 3), 0u);
    ASSERT_EQ(sdb_pub_write(kUri, "b", 1, "", 0), 0u);
    apply(frame_of(0, true), 0);
    standby();
    // Read back through an open on the standby.
    ASSERT_NE(mts_queue_open(0x7300, 1, 0), 0u);
    ASSERT_EQ(sdb_open(kUri, SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    const sdb_datum_t key{"a", 1};
    uint32_t result = 1;
    const sdb_datum_t *rec = sdb_read(kUri, &key, &result);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(std::string(static_cast<const char *>(rec->data), rec->len), "one");
}

TEST_F(ReplicaTest, MalformedFramesAreRefusedAtEveryLength) {
    ASSERT_EQ(sdb_pub_create(kUri), 0u);
    ASSERT_EQ(sdb_pub_write(kUri, "a", 1, "one", 3), 0u);
    publish(2);
    const Bytes full = frame_of(0, true);
    for (size_t cut = 0; cut < full.size(); ++cut) {
        sdb_replica_pos_t pos;
        EXPECT_EQ(sdb_replica_peek(full.data(), cut, &pos), SDB_ERR_BAD_AREA) << cut;
        standby();
        EXPECT_EQ(sdb_replica_apply(full.data(), cut, &pos), SDB_ERR_BAD_AREA) << cut;
        active();
    }
    Bytes longer = full;
    longer.push_back(0);
    sdb_replica_pos_t pos;
    EXPECT_EQ(sdb_replica_peek(longer.data(), longer.size(), &pos), SDB_ERR_BAD_AREA);
    // A URI that is no name is refused before any file is made.
    Bytes bad = full;
    const size_t at = 3 + strlen("volatile:/dev/");
    memcpy(bad.data() + at, "../../xx", 8);
    standby();
    EXPECT_EQ(sdb_replica_apply(bad.data(), bad.size(), &pos), SDB_ERR_INVALID);
    active();
    EXPECT_FALSE(fs::exists(base_ + "/b/sdb"));
}

}  // namespace
