// SPDX-License-Identifier: Apache-2.0
// Applying notifications' contexts (sdb_refresh_context) and the
// stand-in's own messages (sdb_dispatch).
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/sdb_peers.h"
#include "platform/testkit.h"
#include "sdb_fixture.h"

namespace {

const std::string kUri = "volatile:/dev/shm/refresh_test";
// Created in AnSdbNotHeldTakesItsCurrentInstance alone; the other tests use it as an SDB that does
// not exist.
const std::string kOther = "volatile:/dev/shm/refresh_other";

class RefreshTest : public SdbTest {
protected:
    void SetUp() override {
        SdbTest::SetUp();
        ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(sdb_pub_write(kUri.c_str(), "k", 1, "v", 1), 0u);
        sdb_pub_info_t pi{};
        ASSERT_EQ(sdb_pub_get_info(kUri.c_str(), &pi), 0u);
        instance_ = pi.instance;
        ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u); // holds sequence 5
    }

    // Empty when no context is held, which never equals a full-length token.
    Bytes held(const std::string &uri = kUri) {
        sdb_stub_open_info_t i{};
        EXPECT_EQ(sdb_stub_open_info(uri.c_str(), &i), 0u);
        return i.has_context ? Bytes(i.context, i.context + SDB_TOKEN_LEN) : Bytes{};
    }

    // The instance of kUri as SetUp() created it. Tests forge contexts for it with
    // token(instance_, seq); after a destroy and create it still names the former instance.
    uint64_t instance_ = 0;
};

uint32_t refresh(const Bytes &a) { return sdb_refresh_context_buf_n(a.data(), static_cast<uint32_t>(a.size())); }

// Wraps the payload in a message and refreshes from that. The result is taken before the message
// is freed.
uint32_t refresh_message(const Bytes &payload) {
    mts_msg_t m{};
    EXPECT_EQ(pf_msg_make(&m, 4100, payload.data(), static_cast<uint32_t>(payload.size()), mts_node_for_vdc(1, 0), 9, 0), 0u);
    const uint32_t rc = sdb_refresh_context(&m);
    pf_msg_free(&m);
    return rc;
}

TEST_F(RefreshTest, OnlyContextsNotOlderThanTheHeldOneAreApplied) {
    struct Step {
        const char *what;
        std::vector<std::pair<std::string, Bytes>> entries;
        uint32_t rc;
        uint64_t held_seq; // the held context's sequence afterwards
    };
    const uint64_t I = instance_;
    // The SDB runs on to sequence 1000; the process still holds 5.
    for (int i = 5; i < 1000; ++i) ASSERT_EQ(sdb_pub_write(kUri.c_str(), "k", 1, "v", 1), 0u);
    const Step steps[] = {
        {"the held context again", {{kUri, token(I, 5)}}, 0, 5},
        {"newer", {{kUri, token(I, 6)}}, 0, 6},
        {"the same, confirmed before the drop", {{kUri, token(I, 6)}}, 0, 6},
        {"older", {{kUri, token(I, 5)}}, SDB_ERR_CONTEXT_STALE, 6},
        {"a former instance", {{kUri, token(I ^ 1, 99)}}, SDB_ERR_CONTEXT_STALE, 6},
        {"not a token of this format", {{kUri, Bytes{1, 2, 3}}}, SDB_ERR_CONTEXT_REJECTED, 6},
        {"no entry", {}, SDB_ERR_CONTEXT_STALE, 6},
        {"an SDB that does not exist", {{kOther, token(7, 1)}}, SDB_ERR_CONTEXT_STALE, 6},
        {"one older, one newer", {{kUri, token(I, 2)}, {kUri, token(I, 9)}}, 0, 9},
        {"far newer", {{kUri, token(I, 1000)}}, 0, 1000},
        {"beyond the SDB's last change: never issued", {{kUri, token(I, 1001)}}, SDB_ERR_CONTEXT_STALE, 1000},
        {"far beyond", {{kUri, token(I, ~uint64_t{0})}}, SDB_ERR_CONTEXT_STALE, 1000},
    };
    for (const Step &s : steps) {
        const Bytes a = area(s.entries);
        EXPECT_EQ(refresh(a), s.rc) << s.what;
        EXPECT_EQ(held(), token(I, s.held_seq)) << s.what;
    }
}

TEST_F(RefreshTest, MessageAndBufferFormsAgree) {
    for (int i = 5; i < 7; ++i) ASSERT_EQ(sdb_pub_write(kUri.c_str(), "k", 1, "v", 1), 0u);
    Bytes payload = area({{kUri, token(instance_, 7)}});
    const Bytes older = area({{kUri, token(instance_, 4)}});
    payload.insert(payload.end(), {1, 2, 3});
    EXPECT_EQ(refresh_message(payload), 0u);
    EXPECT_EQ(refresh_message(payload), 0u) << "the update handler and the pre-drop save both refresh";
    EXPECT_EQ(refresh_message(older), SDB_ERR_CONTEXT_STALE);
    EXPECT_EQ(sdb_refresh_context_buf(older.data()), SDB_ERR_CONTEXT_STALE);
    EXPECT_EQ(sdb_refresh_context_buf(payload.data()), 0u);
    EXPECT_EQ(held(), token(instance_, 7));
}

TEST_F(RefreshTest, ARecreatedSdbIsFollowed) {
    ASSERT_EQ(sdb_pub_destroy(kUri.c_str()), 0u);
    ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
    // kUri is still open from SetUp(), holding a context of the destroyed instance, when the new
    // instance's context is applied.
    const Bytes fresh = context_of(kUri);
    EXPECT_EQ(refresh(area({{kUri, fresh}})), 0u) << "the new instance's first context";
    EXPECT_EQ(held(), fresh);
    // The higher sequence, 50, does not help: sequences count only within the same instance.
    EXPECT_EQ(refresh(area({{kUri, token(instance_, 50)}})), SDB_ERR_CONTEXT_STALE) << "the old instance is gone";
}

// `change` in a child process (another writer of the same files), after
// this process has taken contexts of the SDB and knows who it is.
void in_another_process(const std::function<bool()> &change) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(change() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void write_n(const std::string &uri, int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(sdb_pub_write(uri.c_str(), "k", 1, "v", 1), 0u);
}

// Contexts are judged by what the SDB is now, whoever changed it: a
// process that has judged contexts of an SDB before must not go by what
// it saw then once another process has changed who the SDB is.
TEST_F(RefreshTest, ChangesMadeByAnotherProcessAreJudgedAsTheyStand) {
    const uint64_t I = instance_;
    write_n(kUri, 15);  // sequence 20
    struct Step {
        const char *what;
        std::function<bool()> change;  // in another process
        Bytes context;
        uint32_t rc;
    };
    const auto recreate_and_run_on = [] {
        return sdb_pub_destroy(kUri.c_str()) == 0 && sdb_pub_create(kUri.c_str()) == 0 &&
               [] {
                   for (int i = 0; i < 40; ++i)
                       if (sdb_pub_write(kUri.c_str(), "k", 1, "v", 1) != 0) return false;
                   return true;
               }();
    };
    const auto run_on = [] {
        for (int i = 0; i < 10; ++i)
            if (sdb_pub_write(kUri.c_str(), "k", 1, "v", 1) != 0) return false;
        return true;
    };
    const Step steps[] = {
        {"taken here first", nullptr, token(I, 6), 0},
        {"again, as this process saw the SDB", nullptr, token(I, 7), 0},
        {"a change up to 30 there: its context is issued", run_on, token(I, 30), 0},
        {"beyond what was committed there", nullptr, token(I, 31), SDB_ERR_CONTEXT_STALE},
        {"recreated there and run on past 30: the old instance is gone", recreate_and_run_on, token(I, 30),
         SDB_ERR_CONTEXT_STALE},
        {"an old context below what the new instance reached", nullptr, token(I, 31), SDB_ERR_CONTEXT_STALE},
    };
    for (const Step &st : steps) {
        if (st.change) in_another_process(st.change);
        EXPECT_EQ(refresh(area({{kUri, st.context}})), st.rc) << st.what;
    }
    // The new instance's contexts are taken, up to its last commit and no further.
    const Bytes now = context_of(kUri);
    EXPECT_NE(now, token(I, 40));
    EXPECT_EQ(refresh(area({{kUri, now}})), 0u);
    EXPECT_EQ(held(), now);
}

// A writer stopped between its commit and what it tells other processes
// of it leaves nothing it committed unissued, and the next change there
// goes on from it.
TEST_F(RefreshTest, AWriterStoppedAfterItsCommitLeavesItsContextIssued) {
    const uint64_t I = instance_;
    EXPECT_EQ(refresh(area({{kUri, token(I, 5)}})), 0u);
    in_another_process([] {
        // Stopped right after LMDB committed sequence 6, before anything else.
        if (pf_set_test_point("sdb_committed", [](void *) { _exit(0); }, nullptr) != 0) return false;
        sdb_pub_write(kUri.c_str(), "k", 1, "v", 1);
        return false;
    });
    EXPECT_EQ(refresh(area({{kUri, token(I, 6)}})), 0u) << "committed, so issued";
    EXPECT_EQ(refresh(area({{kUri, token(I, 7)}})), SDB_ERR_CONTEXT_STALE);
    write_n(kUri, 1);
    EXPECT_EQ(refresh(area({{kUri, token(I, 7)}})), 0u);
    EXPECT_EQ(held(), token(I, 7));
}

TEST_F(RefreshTest, AnSdbNotHeldTakesItsCurrentInstance) {
    ASSERT_EQ(sdb_pub_create(kOther.c_str()), 0u);
    const Bytes c = context_of(kOther);
    // kOther exists but was never opened, so no held context can be compared. A made-up instance
    // is refused, while the SDB's actual context is taken and then held.
    EXPECT_EQ(refresh(area({{kOther, token(0x4242, 3)}})), SDB_ERR_CONTEXT_STALE);
    EXPECT_EQ(refresh(area({{kOther, c}})), 0u);
    EXPECT_EQ(held(kOther), c);
}

TEST_F(RefreshTest, DispatchTakesOnlyTheStandInsMessages) {
    struct Case {
        const char *what;
        uint32_t opcode;
        Bytes payload;
        uint32_t rc;
    };
    // The service's message carries sequence 9, newer than the held 5, so applying it by mistake
    // would show. Markers with an older context or for an SDB not open return 0 here, although
    // refreshing from such areas directly reports them as stale.
    const Case cases[] = {
        {"a service's opcode", 4100, area({{kUri, token(instance_, 9)}}), SDB_DISPATCH_NOT_SDB},
        {"just below the range", SDB_OPC_FIRST - 1, {}, SDB_DISPATCH_NOT_SDB},
        {"just above the range", SDB_OPC_LAST + 1, {}, SDB_DISPATCH_NOT_SDB},
        {"an unknown opcode of the range", SDB_OPC_LAST, {}, SDB_ERR_INVALID},
        {"a peer's wake-up", SDB_OPC_PEER_WAKE, {}, 0},
        {"a marker without payload", SDB_OPC_RESYNC, {}, SDB_ERR_BAD_AREA},
        {"a truncated marker", SDB_OPC_RESYNC, Bytes{0x53, 0x44, 0x42}, SDB_ERR_BAD_AREA},
        {"a marker of an older context", SDB_OPC_RESYNC, area({{kUri, token(instance_, 2)}}), 0},
        {"a marker of an SDB not open", SDB_OPC_RESYNC, area({{kOther, token(1, 2)}}), 0},
    };
    for (const Case &c : cases) {
        mts_msg_t m{};
        ASSERT_EQ(pf_msg_make(&m, c.opcode, c.payload.empty() ? nullptr : c.payload.data(),
                              static_cast<uint32_t>(c.payload.size()), mts_node_for_vdc(1, 0), 9, 0),
                  0u);
        EXPECT_EQ(sdb_dispatch(&m), c.rc) << c.what;
        pf_msg_free(&m);
        EXPECT_EQ(held(), token(instance_, 5)) << c.what << ": nothing moved the context";
    }
    EXPECT_EQ(sdb_dispatch(nullptr), SDB_ERR_INVALID);

    mts_msg_t m{};
    // The one marker newer than the held context, 8 against 5, and so the one that moves it.
    const Bytes newer = area({{kUri, token(instance_, 8)}});
    ASSERT_EQ(pf_msg_make(&m, SDB_OPC_RESYNC, newer.data(), static_cast<uint32_t>(newer.size()), mts_node_for_vdc(1, 0), 9, 0), 0u);
    EXPECT_EQ(sdb_dispatch(&m), 0u);
    pf_msg_free(&m);
    EXPECT_EQ(held(), token(instance_, 8));
}

}  // namespace
