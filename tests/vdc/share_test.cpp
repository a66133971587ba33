// SPDX-License-Identifier: Apache-2.0
// Share/unshare notifications and the per-VDC copies of SDB records,
// driven through the message path as the platform delivers them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/mts_service.h"
#include "platform/sdb_peers.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "support/payloads.h"
#include "support/testkit_helpers.h"

namespace {

// Checks how share, unshare and close notifications create and remove per-VDC copies of the SDB
// records held in qorm_sdb_sharedb. The fixture opens a service queue for VDC 1, a test files
// three template records with publish_defaults, usually subscribes, and then sends a notification
// through notify or calls the handler directly. Results are read back from the shared database,
// from the qorm_global_info entry of the target VDC and from captured log lines. Publishing comes
// before subscribing, and both come before the share. The token tests add fake publishers that
// answer queries, so they also wait for those answers.
constexpr uint32_t kSap = 0x300;

// Walks the shared database from its first key and keeps the URIs of records whose vdc_id matches.
// If the first lookup fails the set is empty; if a later step fails the walk ends and returns what
// it has gathered so far.
std::set<std::string> filed_uris(uint16_t vdc) {
    std::set<std::string> out;
    const char *key = nullptr;
    qorm_sdb_info_t *r = nullptr;
    if (qorm_sdb_sharedb_fwd_itr_get_first(qorm_sdb_sharedb, &key, &r) != 0) return out;
    while (r != nullptr) {
        if (r->vdc_id == vdc) out.insert(r->sdb_uri);
        const char *next_key = nullptr;
        qorm_sdb_info_t *next = nullptr;
        if (qorm_sdb_sharedb_fwd_itr_get_next(qorm_sdb_sharedb, key, &next_key, &next) != 0) break;
        // The key moves together with the record, because the next lookup continues from the key
        // and not from the record pointer.
        key = next_key;
        r = next;
    }
    return out;
}

std::string full_name(uint16_t vdc, const char *uri) {
    char name[QORM_SDB_NAME_SIZE];
    EXPECT_EQ(qorm_sdb_get_name_w_buf(vdc, uri, name), 0u);
    return name;
}

// The lookup status is dropped; r starts as null so that a lookup which writes nothing gives the
// caller null. The pointer is used to read flags and, in one token test, to set one.
qorm_sdb_info_t *filed(const std::string &uri) {
    qorm_sdb_info_t *r = nullptr;
    qorm_sdb_sharedb_find(qorm_sdb_sharedb, uri.c_str(), &r);
    return r;
}

class Share : public testing::Test {
  protected:
    void SetUp() override {
        pf_set_srv_type(2);
        pf_set_vdc(1);
        queue_ = mts_queue_open(kSap, 1, 0);
        ASSERT_NE(queue_, 0u);
        // The SDBs exist in every VDC the tests share.
        for (const char *name : {"alpha", "beta", "gamma"})
            for (uint16_t vdc : {1, 2, 3}) sdb_pub_create(full_name(vdc, name).c_str());
    }
    void TearDown() override {
        // The unload hook frees only the array: release what each VDC owns.
        for (uint16_t vdc : {1, 2, 3}) qorm_sdb_global_cleanup(vdc);
        mts_queue_close(queue_);
    }

    // Files alpha, beta and gamma for VDC 1. With the default flags gamma is a GGSDB, which a
    // share leaves out, so the tests expect two copies per shared VDC and not three. query_opc_ is
    // copied into each descriptor here, so a test that wants token queries has to set it before
    // this call.
    void publish_defaults(uint32_t gamma_flags = QORM_SDB_FLAG_GGSDB) {
        // Static storage keeps the opcode array valid after this helper returns, whereas descs
        // lives only for the duration of the call.
        static uint32_t opcodes[] = {5001, 5002};
        qorm_sdb_desc_t descs[3] = {};
        const char *names[] = {"alpha", "beta", "gamma"};
        for (int i = 0; i < 3; ++i) {
            descs[i].uri = const_cast<char *>(names[i]);
            descs[i].num_up_opc = 2;
            descs[i].up_opc = opcodes;
            descs[i].cr_del_opc = 6000;
            descs[i].vdc_id = 1;
            descs[i].query_opc = query_opc_;
        }
        descs[2].flags = gamma_flags;
        qorm_sdb_pblr_init_arg_t arg{3, 0, 0, 0, descs};
        ASSERT_EQ(qorm_sdb_publisher_lib_init(&arg), 0u);
    }

    void subscribe(uint32_t flags) {
        qorm_sdb_sbcr_init_arg_t arg{};
        arg.flags = flags;
        arg.pss_suffix = const_cast<char *>("share_sfx");
        // The share test looks for this same value in VDC 2's entry, to show that the subscriber's
        // settings were carried over.
        arg.uuid = 0x55;
        arg.num_q = 1;
        arg.mts_q = &queue_;
        arg.sdbq = queue_;
        // Although zero is passed, the entry that gets initialised is number 1, the VDC that SetUp
        // selected; the last assertion here depends on it.
        arg.vdc_id = 0;
        ASSERT_EQ(qorm_sdb_subscriber_init(&arg), 0u);
        ASSERT_EQ(qorm_global_info[1].is_subscriber_init_done, 1u);
    }

    // A publisher in VDCs 1 and 2, each answering the token queries sent
    // there, and the defaults filed and subscribed in TOKEN mode.
    void token_subscriber_with_publishers(sdb_fake_pub_t **pub1, sdb_fake_pub_t **pub2) {
        // This has to precede publish_defaults, which copies the opcode into the records; the fake
        // publishers below are given the same value, so that queries and answers meet.
        query_opc_ = 7100;
        pf_set_setting(nullptr, "qorm_token_wait_ms", 20000);  // a bound only: the answers end the wait
        *pub1 = sdb_fake_pub_new(0x400, 1, query_opc_);
        *pub2 = sdb_fake_pub_new(0x400, 2, query_opc_);
        // A failed ASSERT leaves only this helper, not the test that called it, which is why
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(*pub1 != nullptr && *pub2 != nullptr);
        ASSERT_EQ(sdb_fake_pub_start(*pub1), 0u);
        ASSERT_EQ(sdb_fake_pub_start(*pub2), 0u);
        // The publishers are already running at this point, so queries sent once the subscriber
        // starts find someone to answer them.
        publish_defaults();
        subscribe(QORM_SBCR_READ_TOKENS);
    }

    // A share/unshare notification as the transport hands it to the service.
    uint32_t notify(uint32_t opcode, uint32_t oper, std::vector<uint16_t> ids, int32_t claimed = -1,
                    uint32_t size_override = 0) {
        // A claimed value of zero or more replaces the real number of ids in the payload, and
        // size_override replaces the message length. The two let a test send a header that
        // disagrees with its data; the defaults of -1 and 0 give a consistent message.
        const uint32_t count = claimed >= 0 ? static_cast<uint32_t>(claimed) : static_cast<uint32_t>(ids.size());
        const Bytes payload = share_payload(oper, count, ids);
        const uint32_t size = size_override != 0 ? size_override : static_cast<uint32_t>(payload.size());
        mts_msg_t msg{};
        EXPECT_EQ(pf_msg_make(&msg, opcode, payload.data(), size, mts_node_for_vdc(1, 0), 7, 0), 0u);
        const uint32_t rc = qorm_sdb_process_msg(queue_, &msg);
        // The message belongs to this helper and is released whatever the service returned; the
        // caller gets only the return code.
        pf_msg_free(&msg);
        return rc;
    }

    uint32_t queue_ = 0;
    uint32_t query_opc_ = 0;
};

TEST_F(Share, ShareCopiesEveryRecordButGgsdbsAndInitialisesTheVdc) {
    publish_defaults();
    subscribe(QORM_SBCR_READ_LATEST);
    EXPECT_EQ(notify(MTS_OPC_VDC_SHARE_UNSHARE, QORM_VDC_OPER_SHARE, {2}), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(filed_uris(2), (std::set<std::string>{"volatile:/dev/shm/2/alpha", "volatile:/dev/shm/2/beta"}));
    for (const char *uri : {"volatile:/dev/shm/2/alpha", "volatile:/dev/shm/2/beta"}) {
        qorm_sdb_info_t *copy = filed(uri);
        ASSERT_NE(copy, nullptr);
        // The opcode count and the create/delete opcode must match what publish_defaults gave the
        // VDC 1 template.
        EXPECT_EQ(copy->num_up_opc, 2u);
        EXPECT_EQ(copy->cr_del_opc, 6000u);
        EXPECT_NE(copy->db_flags & QORM_SDB_FLAG_OPENED, 0u) << uri;
    }
    EXPECT_EQ(qorm_global_info[2].is_subscriber_init_done, 1u);
    EXPECT_EQ(qorm_global_info[2].uuid, 0x55u);
    EXPECT_EQ(qorm_global_info[2].sdbq, queue_);
}

TEST_F(Share, ShareWithoutASubscriberOnlyFilesTheCopies) {
    publish_defaults();
    EXPECT_EQ(qorm_sdb_process_share_unshare_notf(nullptr, queue_), 15u);
    // The notification is built by hand: 4 bytes of operation, 4 bytes of count, then 2 bytes per
    // id, so one id takes 10 bytes.
    std::vector<uint8_t> raw(8 + 2);
    const uint32_t oper = QORM_VDC_OPER_SHARE, count = 1;
    const uint16_t vdc = 3;
    memcpy(raw.data(), &oper, 4);
    memcpy(raw.data() + 4, &count, 4);
    memcpy(raw.data() + 8, &vdc, 2);
    EXPECT_EQ(qorm_sdb_process_share_unshare_notf(reinterpret_cast<const vdc_share_notif_t *>(raw.data()), queue_),
              0u);
    EXPECT_EQ(filed_uris(3).size(), 2u);
    // With no subscriber to take settings from, the copies are filed but VDC 3 is not initialised
    // and its alpha copy stays unopened.
    EXPECT_EQ(qorm_global_info[3].is_subscriber_init_done, 0u);
    EXPECT_EQ(filed("volatile:/dev/shm/3/alpha")->db_flags & QORM_SDB_FLAG_OPENED, 0u);
}

TEST_F(Share, FirstFailingVdcStopsTheRest) {
    publish_defaults();
    subscribe(QORM_SBCR_READ_LATEST);
    qt::capture_debug();
    pf_script("adb_fwd_itr_get_first", 1, 1, ADB_ERR_NOMEM);  // VDC 2's copy walk fails
    uint32_t rc = 0;
    const std::string out =
        qt::capture_stdout([&] { rc = notify(MTS_OPC_VDC_SHARE_UNSHARE, QORM_VDC_OPER_SHARE, {2, 3}); });
    // The message counts as consumed even though the share failed; the error 0xc shows up only in
    // the printed line and the history event.
    EXPECT_EQ(rc, QORM_SYSERR_MSG_CONSUMED);
    EXPECT_NE(out.find("Share notification processing error: 0xc for vdc: 2\n"), std::string::npos);
    EXPECT_TRUE(filed_uris(3).empty());
    EXPECT_EQ(qt::hist_matching(0x1940001, "): rcode[c]").size(), 1u);
}

TEST_F(Share, OperationsThatChangeNothing) {
    publish_defaults();
    subscribe(QORM_SBCR_READ_LATEST);
    // The total number of records is the yardstick: it must be the same after the four
    // notifications and again after the two direct closes.
    const size_t before = adb_count(qorm_sdb_sharedb);
    EXPECT_EQ(notify(MTS_OPC_VDC_SHARE_UNSHARE, 4, {2, 3, 4}), QORM_SYSERR_MSG_CONSUMED);  // unknown oper
    EXPECT_EQ(notify(MTS_OPC_VDC_SHARE_UNSHARE, QORM_VDC_OPER_SHARE, {1}), QORM_SYSERR_MSG_CONSUMED);  // own VDC
    EXPECT_EQ(notify(MTS_OPC_VDC_SHARE_UNSHARE, QORM_VDC_OPER_UNSHARE, {1}), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(notify(MTS_OPC_VDC_SHARE_UNSHARE, QORM_VDC_OPER_SHARE, {}), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(adb_count(qorm_sdb_sharedb), before);
    // Closing the service's own VDC reports success but removes nothing, and its subscriber state
    // survives.
    EXPECT_EQ(qorm_vdc_share_sdb_close(1), 0u);
    EXPECT_EQ(qorm_vdc_sdb_close(1), 0u);
    EXPECT_EQ(adb_count(qorm_sdb_sharedb), before);
    EXPECT_EQ(qorm_global_info[1].is_subscriber_init_done, 1u);
}

TEST_F(Share, PayloadsShorterThanTheirCountAreRefused) {
    publish_defaults();
    subscribe(QORM_SBCR_READ_LATEST);
    const size_t before = adb_count(qorm_sdb_sharedb);
    // Five ids would need 8 + 5 * 2 = 18 bytes, while two ids give only 12.
    EXPECT_EQ(notify(MTS_OPC_VDC_SHARE_UNSHARE, QORM_VDC_OPER_SHARE, {2, 3}, 5), QORM_SYSERR_BAD_PAYLOAD);
    // Six bytes end inside the count field, so not even the 8-byte header is complete.
    EXPECT_EQ(notify(MTS_OPC_VDC_SHARE_UNSHARE, QORM_VDC_OPER_SHARE, {2}, -1, 6), QORM_SYSERR_BAD_PAYLOAD);
    // This count needs 8 + 2 * 0x7FFFFFFF = 0x100000006 bytes. Kept in 32 bits the sum would wrap
    // to 6 and look smaller than the 10 bytes sent, so the length check must not wrap.
    EXPECT_EQ(notify(MTS_OPC_VDC_SHARE_UNSHARE, QORM_VDC_OPER_SHARE, {2}, 0x7FFFFFFF), QORM_SYSERR_BAD_PAYLOAD);
    EXPECT_EQ(adb_count(qorm_sdb_sharedb), before);
}

TEST_F(Share, SharingTwiceFindsTheCopies) {
    publish_defaults();
    subscribe(QORM_SBCR_READ_LATEST);
    ASSERT_EQ(notify(MTS_OPC_VDC_SHARE_UNSHARE, QORM_VDC_OPER_SHARE, {2}), QORM_SYSERR_MSG_CONSUMED);
    const size_t before = adb_count(qorm_sdb_sharedb);
    qt::capture_debug();
    EXPECT_EQ(notify(MTS_OPC_VDC_SHARE_UNSHARE, QORM_VDC_OPER_SHARE, {2}), QORM_SYSERR_MSG_CONSUMED);
    // A repeated share leaves the record count unchanged, and the existing copies are reported in
    // the history.
    EXPECT_EQ(adb_count(qorm_sdb_sharedb), before);
    EXPECT_FALSE(qt::hist_matching(0x1940001, "] already present").empty());
}

// One notification names each VDC at most once in effect: an id repeated
// any number of times is handled once (so the notification costs no more
// for its repeats), and an id beyond the highest VDC is refused as alone.
TEST_F(Share, RepeatedVdcIdsInANotificationAreHandledOnce) {
    publish_defaults();
    subscribe(QORM_SBCR_READ_LATEST);
    const auto repeated = [](std::vector<uint16_t> head, uint16_t id, size_t times) {
        head.insert(head.end(), times, id);
        return head;
    };
    const auto inits = [](uint16_t vdc) {
        return qt::hist_matching(QORM_EVENT_CODE(QORM_INFO_EVENT), "): Init SDB for VDC = " + std::to_string(vdc) +
                                                                       " rcode[")
            .size();
    };
    const auto closes = [](uint16_t vdc) {
        return qt::dbg_matching(QORM_DBG_DEBUG, "): Closing SDBs for vdc = " + std::to_string(vdc) + "\n").size();
    };

    qt::capture_debug();
    std::vector<uint16_t> ids = repeated({2, 3}, 2, 5000);
    ids.insert(ids.end(), 5000, 3);
    EXPECT_EQ(notify(MTS_OPC_VDC_SHARE_UNSHARE, QORM_VDC_OPER_SHARE, ids), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(inits(2), 1u);
    EXPECT_EQ(inits(3), 1u);
    EXPECT_EQ(filed_uris(2).size(), 2u);
    EXPECT_EQ(filed_uris(3).size(), 2u);

    qt::capture_debug();
    EXPECT_EQ(notify(MTS_OPC_VDC_SHARE_UNSHARE, QORM_VDC_OPER_UNSHARE, repeated({3}, 3, 10000)),
              QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(closes(3), 1u);
    EXPECT_TRUE(filed_uris(3).empty());

    qt::capture_debug();
    EXPECT_EQ(notify(MTS_OPC_SYSMGR_VDC_GSYNC_DONE_SHARE, QORM_VDC_OPER_GSYNC_SHARE, repeated({3}, 3, 10000)),
              QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(closes(3), 1u) << "the unshare a gsync share begins with, once";
    EXPECT_EQ(inits(3), 1u);
    EXPECT_EQ(filed_uris(3).size(), 2u);

    // Beyond the highest VDC: refused (and the rest with it) however often it is named.
    qt::capture_debug();
    const std::string out = qt::capture_stdout([&] {
        EXPECT_EQ(notify(MTS_OPC_VDC_SHARE_UNSHARE, QORM_VDC_OPER_UNSHARE, repeated({2}, 300, 10000)),
                  QORM_SYSERR_MSG_CONSUMED);
    });
    EXPECT_EQ(closes(2), 1u);
    size_t refused = 0;
    for (size_t at = out.find("UnShare notification processing error: 0xf for vdc: 300\n"); at != std::string::npos;
         at = out.find("UnShare notification processing error: 0xf for vdc: 300\n", at + 1))
        ++refused;
    EXPECT_EQ(refused, 1u);
}

TEST_F(Share, GsyncShareOfAVdcWithoutCopiesCreatesThem) {
    publish_defaults();
    subscribe(QORM_SBCR_READ_LATEST);
    // The gsync form uses its own opcode and operation, yet for a VDC with no copies it must give
    // the same two records as a plain share.
    EXPECT_EQ(notify(MTS_OPC_SYSMGR_VDC_GSYNC_DONE_SHARE, QORM_VDC_OPER_GSYNC_SHARE, {2}), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(filed_uris(2).size(), 2u);
}

TEST_F(Share, UnshareAndCloseRemoveOnlyThatVdc) {
    publish_defaults();
    subscribe(QORM_SBCR_READ_LATEST);
    // Two VDCs are shared so that each way of removal has its own target: VDC 3 is unshared by
    // message, VDC 2 is closed by a direct call.
    ASSERT_EQ(notify(MTS_OPC_VDC_SHARE_UNSHARE, QORM_VDC_OPER_SHARE, {2, 3}), QORM_SYSERR_MSG_CONSUMED);
    ASSERT_EQ(filed_uris(3).size(), 2u);

    qt::capture_debug();
    EXPECT_EQ(notify(MTS_OPC_VDC_SHARE_UNSHARE, QORM_VDC_OPER_UNSHARE, {3}), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_TRUE(filed_uris(3).empty());
    EXPECT_EQ(qorm_global_info[3].is_subscriber_init_done, 1u);  // unshare keeps the VDC's state

    EXPECT_EQ(qorm_vdc_sdb_close(2), 0u);
    EXPECT_TRUE(filed_uris(2).empty());
    // The close walk's lines name the close that ran it.
    for (const auto &[text, operation] : {std::pair<std::string, std::string>{"): Closing SDBs for vdc = 3\n",
                                                                              "qorm_vdc_share_sdb_close"},
                                          {"): SDBs closed for vdc = 3 rcode[", "qorm_vdc_share_sdb_close"},
                                          {"): Closing SDBs for vdc = 2\n", "qorm_vdc_sdb_close"},
                                          {"): SDBs closed for vdc = 2 rcode[", "qorm_vdc_sdb_close"}}) {
        const auto lines = qt::dbg_matching(QORM_DBG_DEBUG, text);
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_EQ(qt::named_operation(lines[0]), operation) << lines[0];
    }
    // Unlike the unshare, the close clears VDC 2's whole entry, so it is compared byte for byte
    // with a zeroed one.
    const qorm_vdc_info_t zero{};
    EXPECT_EQ(memcmp(&qorm_global_info[2], &zero, sizeof(zero)), 0);
    // VDC 1 keeps its three templates, gamma included, since removal goes by VDC and not by name.
    EXPECT_EQ(filed_uris(1).size(), 3u);
    EXPECT_EQ(qorm_global_info[1].is_subscriber_init_done, 1u);
}

TEST_F(Share, VdcsOutsideTheArrayAreRefused) {
    // The capture keeps anything these calls print out of the test output; its result is not
    // needed. Each call must return 15 for an id beyond the array.
    qt::capture_stdout([] {
        EXPECT_EQ(qorm_vdc_sdb_init(300, 1), 15u);
        EXPECT_EQ(qorm_vdc_share_sdb_close(300), 15u);
        EXPECT_EQ(qorm_vdc_sdb_close(300), 15u);
        EXPECT_EQ(qorm_sdb_global_cleanup(300), 15u);
    });
}

TEST_F(Share, CopiesAreQueriedForTheirOwnTokens) {
    sdb_fake_pub_t *pub1 = nullptr, *pub2 = nullptr;
    ASSERT_NO_FATAL_FAILURE(token_subscriber_with_publishers(&pub1, &pub2));
    // A template whose own query went unanswered.
    qorm_sdb_info_t *tmpl = filed(full_name(1, "alpha"));
    ASSERT_NE(tmpl, nullptr);
    // The flag is set by hand on the template. A copy that inherited it would look as if its query
    // had already been sent, so the checks below want the copy opened with this flag clear.
    tmpl->db_flags |= QORM_SDB_FLAG_TOKEN_QUERIED;

    // The share arrives on the service's queue for VDC 2.
    const uint32_t queue2 = mts_queue_open(kSap, 2, 0);
    std::vector<uint8_t> raw(10);
    const uint32_t oper = QORM_VDC_OPER_SHARE, count = 1;
    const uint16_t vdc = 2;
    memcpy(raw.data(), &oper, 4);
    memcpy(raw.data() + 4, &count, 4);
    memcpy(raw.data() + 8, &vdc, 2);
    // The handler is called directly because notify is tied to queue_, which serves VDC 1, and
    // this case needs the queue opened for VDC 2.
    EXPECT_EQ(qorm_sdb_process_share_unshare_notf(reinterpret_cast<const vdc_share_notif_t *>(raw.data()), queue2),
              0u);

    qorm_sdb_info_t *copy = filed(full_name(2, "alpha"));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->db_flags & QORM_SDB_FLAG_OPENED, 0u);
    EXPECT_EQ(copy->db_flags & QORM_SDB_FLAG_TOKEN_QUERIED, 0u);
    bool queried = false;
    sdb_fake_pub_wait(pub2, 1, 5000);  // a publisher notes a query once it has answered
    for (uint32_t i = 0; i < sdb_fake_pub_query_count(pub2); ++i) {
        sdb_fake_query_t q{};
        sdb_fake_pub_query_at(pub2, i, &q);
        if (std::string(q.uri) == copy->sdb_uri) queried = true;
    }
    EXPECT_TRUE(queried);
    for (sdb_fake_pub_t *pub : {pub1, pub2}) {
        // Each publisher is stopped before it is freed, so that it is no longer running when its
        // memory goes.
        sdb_fake_pub_stop(pub);
        sdb_fake_pub_free(pub);
    }
    mts_queue_close(queue2);
}

// The platform hands the share to the service on its own queue, which
// serves VDC 1: VDC 2's copies must still be asked for and opened.
TEST_F(Share, ShareArrivingOnTheServicesOwnQueueQueriesAndOpensTheCopies) {
    sdb_fake_pub_t *pub1 = nullptr, *pub2 = nullptr;
    ASSERT_NO_FATAL_FAILURE(token_subscriber_with_publishers(&pub1, &pub2));
    // Returns the URIs in the order the publisher recorded them, which lets the test compare the
    // sequence as well as the contents.
    const auto asked_of = [](sdb_fake_pub_t *pub) {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < sdb_fake_pub_query_count(pub); ++i) {
            sdb_fake_query_t q{};
            sdb_fake_pub_query_at(pub, i, &q);
            out.emplace_back(q.uri);
        }
        return out;
    };
    qt::capture_debug();

    // The VDC manager shares VDC 2 with VDC 1, then tells the service.
    ASSERT_EQ(mts_vdc_share(1, 2, 1), 0u);
    EXPECT_EQ(notify(MTS_OPC_VDC_SHARE_UNSHARE, QORM_VDC_OPER_SHARE, {2}), QORM_SYSERR_MSG_CONSUMED);

    // VDC 2's copies are asked of VDC 2's publisher, through the service's own queue.
    ASSERT_EQ(sdb_fake_pub_wait(pub2, 2, 5000), 2u);  // a publisher notes a query once it has answered
    for (const std::string &uri : asked_of(pub1)) EXPECT_EQ(uri.find("volatile:/dev/shm/2/"), std::string::npos) << uri;
    // Exactly alpha and then beta: gamma has no copy in VDC 2, so no query for it may appear.
    EXPECT_EQ(asked_of(pub2), (std::vector<std::string>{full_name(2, "alpha"), full_name(2, "beta")}));
    for (const char *name : {"alpha", "beta"}) {
        const std::string uri = full_name(2, name);
        qorm_sdb_info_t *copy = filed(uri);
        ASSERT_NE(copy, nullptr) << uri;
        // Masking both flags and comparing with OPENED checks two things at once: the copy is
        // open, and no token query is still marked on it.
        EXPECT_EQ(copy->db_flags & (QORM_SDB_FLAG_OPENED | QORM_SDB_FLAG_TOKEN_QUERIED), QORM_SDB_FLAG_OPENED) << uri;
        // The service queue serves VDC 1, so a copy for VDC 2 could be passed over as foreign; the
        // absence of this line shows that it was not.
        EXPECT_TRUE(qt::dbg_matching(QORM_DBG_DEBUG, "skip " + uri + "..doesnt belong to vdc 1\n").empty()) << uri;
    }
    EXPECT_NE(qorm_global_info[2].tokens_pss, 0u);
    EXPECT_EQ(qorm_global_info[2].sdbq, queue_);
    // Undoes the sharing set up above, with 0 as the last argument where the share used 1.
    mts_vdc_share(1, 2, 0);
    for (sdb_fake_pub_t *pub : {pub1, pub2}) {
        sdb_fake_pub_stop(pub);
        sdb_fake_pub_free(pub);
    }
}

}  // namespace
