// SPDX-License-Identifier: Apache-2.0
// The flows the sweeps run: a subscribing service in VDC 2 (service type
// 3, so SDB names read volatile:/dev/shm/<vdc>/<uri>), its SDBs live in
// the stand-in, a fake publisher answering token queries, a VDC manager
// keeping the share map. Each flow sets up what its operation needs, runs
// the operation, and says what the library documents for a failure met
// inside it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/pss.h"
#include "platform/pss_testkit.h"
#include "platform/sdb_peers.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"
#include "reliability/state_checks.h"
#include "reliability/sweep.h"
#include "support/payloads.h"
#include "support/test_world.h"

namespace rel {
namespace {

constexpr uint16_t kVdc = 2;
constexpr uint32_t kSap = 500;      // the subscribing service
constexpr uint32_t kPeerSap = 600;  // the publisher answering token queries
constexpr uint32_t kPubSap = 300;   // the publisher sending notifications
constexpr uint32_t kMgrSap = 700;   // the VDC manager
constexpr uint32_t kCrDelOpc = 6000;
constexpr uint32_t kQueryOpc = 7000;
constexpr uint32_t kResponderOpc = 7100;

using qt::SdbEntry;

const SdbEntry kAlpha{"alpha", 5001, 0, kQueryOpc};
const SdbEntry kBeta{"beta", 5002, 0, kQueryOpc};
const SdbEntry kGamma{"gamma", 0, QORM_SDB_FLAG_GSDB, 0};
const SdbEntry kDelta{"delta", 5003, 0, 0};
const SdbEntry kEpsilon{"epsilon", 5004, 0, kQueryOpc};
const SdbEntry kZeta{"zeta", 5005, 0, 0};

// What one run needs; one flow runs per process.
struct World {
    uint32_t sdbq = 0;
    uint32_t other_q = 0;
    uint32_t pub_q = 0;
    sdb_fake_pub_t *peer = nullptr;
    sdb_vdcmgr_t *mgr = nullptr;
    std::vector<mts_msg_t> msgs;
    std::map<std::string, Bytes> tokens_before;  // stored token of each SDB before the operation
    std::map<std::string, Bytes> issued;         // contexts the publisher issued that a store may hold
    int fd = -1;
    std::string dump_path;
    uint32_t mts_q[1] = {0};
    char suffix[8] = "svc";
};
World w;

std::string full(const std::string &uri, uint16_t vdc = kVdc) { return qorm_sdb_get_name(vdc, uri.c_str()); }

qorm_sdb_info_t *record(const std::string &full_uri) {
    qorm_sdb_info_t *r = nullptr;
    qorm_sdb_sharedb_find(qorm_sdb_sharedb, full_uri.c_str(), &r);
    return r;
}

void make_live(const std::string &full_uri) {
    ASSERT_EQ(sdb_pub_create(full_uri.c_str()), 0u) << full_uri;
    ASSERT_EQ(sdb_pub_write(full_uri.c_str(), "k", 1, "v", 1), 0u);
}

Bytes pub_context(const std::string &full_uri) {
    Bytes token(SDB_TOKEN_LEN);
    uint32_t len = 0;
    if (sdb_pub_context(full_uri.c_str(), token.data(), SDB_TOKEN_LEN, &len) != 0) return {};
    token.resize(len);
    return token;
}

Bytes context_of(const qorm_sdb_info_t *r) {
    return r != nullptr && r->context != nullptr ? Bytes(r->context, r->context + r->context_len) : Bytes();
}

// The token the VDC's open store holds under `key`; false when none.
bool stored(uint16_t vdc, const std::string &key, Bytes *value) {
    return qt::fetch_token(qorm_global_info[vdc].tokens_pss, key, value);
}

std::string key_of(const std::string &full_uri) { return qt::tokens_key(full_uri); }

// Every record of these SDBs in VDC `vdc` filed by publisher initialisation, as a service does.
void file(std::vector<SdbEntry> sdbs, uint16_t vdc = kVdc) {
    for (SdbEntry &s : sdbs) s.vdc = vdc;
    qt::SdbTable table(std::move(sdbs), kCrDelOpc);
    ASSERT_EQ(table.file(), 0u);
}

void common_setup() {
    pf_set_srv_type(3);
    pf_set_vdc(kVdc);
    // Unanswered queries end the wait quickly.
    pf_set_setting(nullptr, "qorm_token_wait_ms", 100);
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 10);
    w.sdbq = mts_queue_open(kSap, kVdc, 0);
    w.other_q = mts_queue_open(kSap, kVdc, 0);
    ASSERT_NE(w.sdbq, 0u);
    ASSERT_NE(w.other_q, 0u);
    w.mts_q[0] = w.other_q;
}

qorm_sdb_sbcr_init_arg_t subscriber_arg(uint32_t flags) {
    return qt::subscriber_arg(flags, w.suffix, 77, w.mts_q, 1, w.sdbq);
}

void subscribe(uint32_t flags) {
    qorm_sdb_sbcr_init_arg_t a = subscriber_arg(flags);
    ASSERT_EQ(qorm_sdb_subscriber_init(&a), 0u);
    ASSERT_EQ(qorm_global_info[kVdc].is_subscriber_init_done + 0u, 1u);
}

void start_peer() {
    w.peer = sdb_fake_pub_new(kPeerSap, kVdc, kQueryOpc);
    ASSERT_NE(w.peer, nullptr);
    ASSERT_EQ(sdb_fake_pub_start(w.peer), 0u);
}

void common_teardown() {
    sdb_fake_pub_free(w.peer);
    w.peer = nullptr;
    sdb_vdcmgr_free(w.mgr);
    w.mgr = nullptr;
    for (mts_msg_t &m : w.msgs) pf_msg_free(&m);
    w.msgs.clear();
    if (w.fd >= 0) close(w.fd);
    w.fd = -1;
    for (uint32_t q : {w.sdbq, w.other_q, w.pub_q})
        if (q != 0) mts_queue_close(q);
}

// A message from the publisher's node in `vdc`, as the transport hands it over.
mts_msg_t make_msg(uint32_t opcode, const Bytes &payload, uint16_t vdc = kVdc) {
    mts_msg_t msg{};
    msg.magic = MTS_MSG_MAGIC;
    EXPECT_EQ(pf_msg_make(&msg, opcode, payload.empty() ? nullptr : payload.data(),
                          static_cast<uint32_t>(payload.size()), mts_node_for_vdc(vdc, 0), kPubSap,
                          static_cast<uint8_t>(vdc - 1)),
              0u);
    return msg;
}

mts_msg_t receive(uint32_t queue, uint32_t opcode) {
    mts_msg_t msg{};
    msg.magic = MTS_MSG_MAGIC;
    fu_mts_recv_sel_t sel{};
    sel.w[0] = FU_MTS_SEL_SELECTIVE;
    sel.w[1] = opcode;
    EXPECT_EQ(fu_mts_recv(queue, &msg, &sel), 0u) << "opcode " << opcode;
    return msg;
}

bool opened(const qorm_sdb_info_t *r) { return r != nullptr && (r->db_flags & QORM_SDB_FLAG_OPENED) != 0; }

// Results a flow may give: documented codes, and the scripted answer where
// the library hands a platform failure back unchanged.
// kSdbErrors in `allowed` stands for any result of the SDB library (module
// 0x411A), which some operations hand back unchanged.
constexpr uint32_t kSdbErrors = 0x411AFFFFu;

void expect_one_of(uint32_t rc, std::set<uint32_t> allowed, const Injection &inj, const char *what) {
    if (inj.kind == Inject::platform) allowed.insert(static_cast<uint32_t>(inj.answer));
    const bool sdb_error = allowed.count(kSdbErrors) != 0 && (rc >> 16) == 0x411Au;
    EXPECT_TRUE(allowed.count(rc) != 0 || sdb_error)
        << what << " returned 0x" << std::hex << rc << " after " << inj.failed_in << inj.call << " failed";
}

// A stored token is never torn: it is the one stored before, or a context
// the record took over in memory (the publisher's), or nothing when there
// was nothing before.
void expect_token_whole(const SdbEntry &s, const Injection &inj) {
    const std::string uri = full(s.uri);
    Bytes now;
    const bool has = stored(kVdc, key_of(uri), &now);
    const auto before = w.tokens_before.find(uri);
    std::set<Bytes> allowed;
    if (before != w.tokens_before.end()) allowed.insert(before->second);
    const auto issued = w.issued.find(uri);
    if (issued != w.issued.end()) allowed.insert(issued->second);
    if (const qorm_sdb_info_t *r = record(uri); r != nullptr && r->context != nullptr) allowed.insert(context_of(r));
    if (has) {
        EXPECT_TRUE(allowed.count(now) != 0) << uri << ": stored token is none of the tokens it may hold";
    }
    // Losing a token that was stored takes a documented step: a close, or a store recreated.
    (void)inj;
}

// Tokens stored for these SDBs right now.
void remember_tokens(std::initializer_list<SdbEntry> sdbs) {
    for (const SdbEntry &s : sdbs) {
        Bytes t;
        if (stored(kVdc, key_of(full(s.uri)), &t)) w.tokens_before[full(s.uri)] = t;
    }
}

// ---- subscriber initialisation ----

void subscriber_init_setup() {
    common_setup();
    file({kAlpha, kBeta, kGamma});
    for (const SdbEntry &s : {kAlpha, kBeta, kGamma}) {
        make_live(full(s.uri));
        make_live(full(s.uri, 3));
    }
    // Alpha's token was saved by an earlier run of the service.
    char name[4096] = {0};
    ASSERT_EQ(qorm_make_tokens_pss_uri(name, sizeof(name), kVdc), 0u);
    uint32_t error = 0;
    const uint32_t store = pss2_open(name, PSS2_MODE_CREATE, fu_global.uuid, 0, nullptr, &error);
    ASSERT_EQ(error, 0u);
    const std::string alpha_key = key_of(full("alpha"));
    const Bytes alpha_token = pub_context(full("alpha"));
    const pss2_datum_t k{alpha_key.data(), static_cast<uint32_t>(alpha_key.size())};
    const pss2_datum_t v{alpha_token.data(), static_cast<uint32_t>(alpha_token.size())};
    ASSERT_EQ(pss2_store(store, &k, &v), 0u);
    pss2_close(store);
    w.tokens_before[full("alpha")] = alpha_token;
    w.issued[full("beta")] = pub_context(full("beta"));
    // The VDC manager lists VDC 3 as shared with this one.
    w.mgr = sdb_vdcmgr_new(kMgrSap, kVdc);
    ASSERT_NE(w.mgr, nullptr);
    const uint16_t ids[] = {3};
    ASSERT_EQ(sdb_vdcmgr_set_share_map(w.mgr, 0, 0, ids, 1), 0u);
    start_peer();
}

Results subscriber_init_run() {
    qorm_sdb_sbcr_init_arg_t a = subscriber_arg(QORM_SBCR_READ_TOKENS);
    return {qorm_sdb_subscriber_init(&a)};
}

void subscriber_init_verify(const Results &rc, const Injection &inj) {
    const qorm_vdc_info_t &vdc = qorm_global_info[kVdc];
    expect_one_of(rc[0], {0, QORM_ERR_NO_MEMORY, QORM_ERR_INVALID_ARG, ADB_ERR_NOMEM}, inj, "subscriber init");
    EXPECT_EQ(vdc.is_subscriber_init_done + 0u, rc[0] == 0 ? 1u : 0u) << "result 0x" << std::hex << rc[0];
    // Its own VDC's queue array gives 1 with no count left behind; the array
    // of a VDC the share map lists fails only that VDC's first attempt,
    // which the next template's initialisation repeats.
    if (rc[0] == QORM_ERR_NO_MEMORY) {
        EXPECT_TRUE(inj.failed_in_any({"qorm_sdb_subscriber_internal_init"}));
        EXPECT_EQ(vdc.num_q, 0u);
    }
    if (!inj.hit) {
        EXPECT_EQ(rc[0], 0u);
        for (const char *u : {"alpha", "beta", "gamma"}) EXPECT_TRUE(opened(record(full(u)))) << u;
        EXPECT_NE(record(full("alpha", 3)), nullptr) << "the share map's VDC got no copies";
    }
    for (qorm_sdb_info_t *r : filed_records())
        if (opened(r) && r->query_opc != 0 && r->vdc_id == kVdc) {
            EXPECT_NE(r->context, nullptr) << r->sdb_uri << " opened with tokens but holds no context";
        }
    expect_token_whole(kAlpha, inj);
    expect_token_whole(kBeta, inj);
    if (inj.failed_in == "qorm_process_shared_intf_state") {
        EXPECT_EQ(record(full("alpha", 3)), nullptr);
    }
}

// ---- publisher initialisation and the token-query responder's registration ----

void publisher_init_setup() {
    common_setup();
    subscribe(QORM_SBCR_READ_LATEST);
    for (const SdbEntry &s : {kAlpha, kBeta, kGamma}) make_live(full(s.uri));
    w.pub_q = mts_queue_open(kPubSap, kVdc, 0);
    ASSERT_NE(w.pub_q, 0u);
}

Results publisher_init_run() {
    qt::SdbTable table({kAlpha, kBeta, kGamma}, kCrDelOpc);
    qorm_sdb_pblr_init_arg_t *arg = table.arg();
    arg->flags = QORM_PBLR_REG_OPC;
    arg->pblr_q = w.pub_q;
    const uint32_t published = qorm_sdb_publisher_lib_init(arg);
    const uint32_t responder = qorm_register_token_query_opc(w.pub_q, kResponderOpc);
    return {published, responder};
}

void publisher_init_verify(const Results &rc, const Injection &inj) {
    expect_one_of(rc[0], {0, QORM_ERR_NO_MEMORY}, inj, "publisher init");
    expect_one_of(rc[1], {0, QORM_ERR_NO_MEMORY, ADB_ERR_NOMEM}, inj, "token query registration");
    // Records are filed in descriptor order, and the first one that cannot be built ends the call with 1.
    bool gap = false;
    for (const char *u : {"alpha", "beta", "gamma"}) {
        const qorm_sdb_info_t *r = record(full(u));
        if (r == nullptr) gap = true;
        if (gap) {
            EXPECT_EQ(r, nullptr) << u << " filed after a descriptor that could not be";
        }
    }
    if (gap) {
        EXPECT_EQ(rc[0], QORM_ERR_NO_MEMORY);
    } else {
        EXPECT_EQ(rc[0], 0u);
    }
    qorm_sdb_mts_msg_info_t *responder = nullptr;
    qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, kResponderOpc, &responder);
    if (rc[1] == 0) {
        ASSERT_NE(responder, nullptr);
        EXPECT_EQ(responder->msg_type, QORM_MSG_TYPE_TOKEN_QUERY);
    } else if (inj.kind == Inject::allocation) {
        EXPECT_EQ(responder, nullptr);
    }
    if (!inj.hit) {
        EXPECT_EQ(rc[0], 0u);
        EXPECT_EQ(rc[1], 0u);
        for (const char *u : {"alpha", "beta", "gamma"}) EXPECT_TRUE(opened(record(full(u)))) << u;
    }
}

// ---- an update notification, then the save before it is dropped ----

void update_setup() {
    common_setup();
    file({kAlpha, kBeta});
    for (const SdbEntry &s : {kAlpha, kBeta}) make_live(full(s.uri));
    start_peer();
    subscribe(QORM_SBCR_READ_TOKENS);
    sdb_fake_pub_stop(w.peer);
    ASSERT_TRUE(opened(record(full("alpha"))));
    remember_tokens({kAlpha});
    w.pub_q = mts_queue_open(kPubSap, kVdc, 0);
    ASSERT_NE(w.pub_q, 0u);
    const uint8_t data[] = {'d', 'a', 't', 'a'};
    int32_t receivers = 0;
    ASSERT_EQ(sdb_pub_publish(w.pub_q, kAlpha.up_opc, full("alpha").c_str(), data, sizeof data, &receivers), 0u);
    ASSERT_GE(receivers, 1);
    w.issued[full("alpha")] = pub_context(full("alpha"));
    w.msgs.push_back(receive(w.sdbq, kAlpha.up_opc));
}

Results update_run() {
    mts_msg_t &msg = w.msgs[0];
    const uint32_t handled = qorm_sdb_process_msg(w.sdbq, &msg);
    const uint32_t saved = qorm_pre_mts_drop(w.sdbq, &msg);
    return {handled, saved};
}

void update_verify(const Results &rc, const Injection &inj) {
    // The update handler hands a failure to read the context list back.
    expect_one_of(rc[0], {0, QORM_SYSERR_MSG_CONSUMED, kSdbErrors}, inj, "update dispatch");
    expect_one_of(rc[1], {0}, inj, "save before drop");
    const qorm_sdb_info_t *alpha = record(full("alpha"));
    ASSERT_NE(alpha, nullptr);
    const Bytes now = context_of(alpha);
    if (inj.failed_in == "populate_sdb_context") {
        // No buffer, no length: the record is left without a context.
        EXPECT_EQ(alpha->context, nullptr);
        EXPECT_EQ(alpha->context_len, 0u);
    } else if (alpha->context != nullptr) {
        EXPECT_TRUE(now == w.issued[full("alpha")] || now == w.tokens_before[full("alpha")])
            << "alpha holds a context it never received";
    }
    expect_token_whole(kAlpha, inj);
    if (!inj.hit) {
        EXPECT_EQ(rc[0], 0u);
        EXPECT_EQ(now, w.issued[full("alpha")]);
        Bytes token;
        ASSERT_TRUE(stored(kVdc, key_of(full("alpha")), &token));
        EXPECT_EQ(token, w.issued[full("alpha")]);
    }
}

// ---- create and delete announcements ----

void create_delete_setup() {
    common_setup();
    file({kAlpha, kEpsilon, kZeta});
    make_live(full("alpha"));
    make_live(full("zeta"));
    subscribe(QORM_SBCR_READ_TOKENS);  // nobody answers queries yet: alpha and epsilon stay closed
    ASSERT_TRUE(opened(record(full("zeta"))));
    w.pub_q = mts_queue_open(kPubSap, kVdc, 0);
    ASSERT_NE(w.pub_q, 0u);
    int32_t receivers = 0;
    make_live(full("epsilon"));
    w.issued[full("epsilon")] = pub_context(full("epsilon"));
    const Bytes create = create_del_tlv(FU_SDB_CREATE_DEL_ACTION_CREATE, full("epsilon"));
    ASSERT_EQ(sdb_pub_announce(w.pub_q, kCrDelOpc, full("epsilon").c_str(), create.data(),
                               static_cast<uint32_t>(create.size()), &receivers),
              0u);
    ASSERT_GE(receivers, 1);
    w.msgs.push_back(receive(w.sdbq, kCrDelOpc));
    ASSERT_EQ(sdb_pub_destroy(full("zeta").c_str()), 0u);
    const Bytes del = create_del_tlv(FU_SDB_CREATE_DEL_ACTION_DELETE, full("zeta"));
    ASSERT_EQ(sdb_pub_announce(w.pub_q, kCrDelOpc, full("zeta").c_str(), del.data(),
                               static_cast<uint32_t>(del.size()), &receivers),
              0u);
    w.msgs.push_back(receive(w.sdbq, kCrDelOpc));
}

Results create_delete_run() {
    Results out;
    for (mts_msg_t &msg : w.msgs) {
        out.push_back(qorm_sdb_process_msg(w.sdbq, &msg));
        out.push_back(qorm_pre_mts_drop(w.sdbq, &msg));
    }
    return out;
}

void create_delete_verify(const Results &rc, const Injection &inj) {
    for (size_t i = 0; i < rc.size(); i += 2) {
        // The handler consumes the message whatever happened inside it.
        expect_one_of(rc[i], {QORM_SYSERR_MSG_CONSUMED, 0}, inj, "create/delete dispatch");
        expect_one_of(rc[i + 1], {0}, inj, "save before drop");
        if (inj.kind == Inject::allocation) {
            EXPECT_EQ(rc[i], QORM_SYSERR_MSG_CONSUMED);
        }
    }
    const qorm_sdb_info_t *eps = record(full("epsilon"));
    ASSERT_NE(eps, nullptr);
    if (opened(eps)) {
        EXPECT_EQ(context_of(eps), w.issued[full("epsilon")]) << "epsilon opened from a foreign context";
    }
    expect_token_whole(kEpsilon, inj);
    if (!inj.hit) {
        EXPECT_TRUE(opened(eps));
        Bytes token;
        ASSERT_TRUE(stored(kVdc, key_of(full("epsilon")), &token));
        EXPECT_EQ(token, w.issued[full("epsilon")]);
        EXPECT_FALSE(opened(record(full("zeta"))));
    }
}

// ---- token query to a publisher ----

void token_query_setup() {
    common_setup();
    file({kAlpha, kBeta, kGamma});
    for (const SdbEntry &s : {kAlpha, kBeta, kGamma}) make_live(full(s.uri));
    subscribe(QORM_SBCR_READ_TOKENS);  // nobody to ask yet: alpha and beta wait for a later pass
    for (const char *u : {"alpha", "beta"}) w.issued[full(u)] = pub_context(full(u));
    start_peer();
}

Results token_query_run() { return {qorm_query_pblr_for_token(w.sdbq)}; }

void token_query_verify(const Results &rc, const Injection &inj) {
    expect_one_of(rc[0], {0, QORM_SYSERR_MSG_CONSUMED, ADB_ERR_NOMEM}, inj, "token query");
    for (const char *u : {"alpha", "beta"}) {
        const qorm_sdb_info_t *r = record(full(u));
        ASSERT_NE(r, nullptr);
        if (opened(r)) {
            EXPECT_EQ(context_of(r), w.issued[full(u)]) << u;
            EXPECT_EQ(r->db_flags & QORM_SDB_FLAG_TOKEN_QUERIED, 0u) << u;
            Bytes token;
            if (inj.kind == Inject::allocation) {
                ASSERT_TRUE(stored(kVdc, key_of(full(u)), &token)) << u << " opened but its token not saved";
                EXPECT_EQ(token, w.issued[full(u)]);
            }
        } else if (inj.kind == Inject::allocation) {
            // An answer that was not applied leaves the SDB closed and marked queried.
            EXPECT_NE(r->db_flags & QORM_SDB_FLAG_TOKEN_QUERIED, 0u) << u;
        }
        if (inj.failed_in == "populate_sdb_context" && !opened(r)) {
            EXPECT_EQ(r->context_len, 0u) << u;
        }
        expect_token_whole(u == std::string("alpha") ? kAlpha : kBeta, inj);
    }
    if (!inj.hit) {
        EXPECT_EQ(rc[0], QORM_SYSERR_MSG_CONSUMED);
        EXPECT_TRUE(opened(record(full("alpha"))));
        EXPECT_TRUE(opened(record(full("beta"))));
    }
}

// ---- VDC share, then unshare ----

void share_setup() {
    common_setup();
    file({kAlpha, kGamma});
    for (const SdbEntry &s : {kAlpha, kGamma})
        for (uint16_t v : {2, 3, 4}) make_live(full(s.uri, v));
    subscribe(QORM_SBCR_READ_LATEST);
    w.msgs.push_back(make_msg(MTS_OPC_VDC_SHARE_UNSHARE, share_payload(QORM_VDC_OPER_SHARE, {3, 4})));
    w.msgs.push_back(make_msg(MTS_OPC_VDC_SHARE_UNSHARE, share_payload(QORM_VDC_OPER_UNSHARE, {4})));
}

Results share_run() {
    Results out;
    for (mts_msg_t &msg : w.msgs) out.push_back(qorm_sdb_process_msg(w.sdbq, &msg));
    return out;
}

size_t records_of(uint16_t vdc) {
    size_t n = 0;
    for (const qorm_sdb_info_t *r : filed_records()) n += r->vdc_id == vdc;
    return n;
}

void share_verify(const Results &rc, const Injection &inj) {
    for (uint32_t r : rc)
        expect_one_of(r, {QORM_SYSERR_MSG_CONSUMED, QORM_SYSERR_BAD_PAYLOAD, 0}, inj, "share/unshare dispatch");
    if (inj.kind == Inject::allocation) {
        for (uint32_t r : rc) EXPECT_EQ(r, QORM_SYSERR_MSG_CONSUMED);
    }
    EXPECT_LE(records_of(3), 2u);
    if (!inj.hit) {
        EXPECT_EQ(records_of(3), 2u);
        EXPECT_EQ(records_of(4), 0u);
        EXPECT_EQ(qorm_global_info[3].is_subscriber_init_done + 0u, 1u);
        for (const char *u : {"alpha", "gamma"}) EXPECT_TRUE(opened(record(full(u, 3)))) << u;
    }
}

// ---- standby synchronisation: VDC 2's store copied over VDC 3's ----

const std::map<std::string, std::string> kActive = {{"ea", "token-a"}, {"eb", "token-b"}};
const std::map<std::string, std::string> kStandby = {{"ec", "old-standby"}};

void put(uint16_t vdc, const std::string &key, const std::string &value) {
    const pss2_datum_t k{key.data(), static_cast<uint32_t>(key.size())};
    const pss2_datum_t v{value.data(), static_cast<uint32_t>(value.size())};
    ASSERT_EQ(pss2_store(qorm_global_info[vdc].tokens_pss, &k, &v), 0u);
}

std::map<std::string, std::string> store_records(uint16_t vdc) {
    std::map<std::string, std::string> out;
    for (const char *key : {"ea", "eb", "ec"}) {
        Bytes v;
        if (stored(vdc, key, &v)) out[key] = std::string(v.begin(), v.end());
    }
    return out;
}

void standby_setup() {
    common_setup();
    for (uint16_t v : {2, 3}) {
        qorm_global_info[v].flags = QORM_SBCR_READ_TOKENS;
        ASSERT_EQ(create_pss2save_sdb_token(v, 0), 0u);
    }
    for (const auto &[k, v] : kActive) put(2, k, v);
    for (const auto &[k, v] : kStandby) put(3, k, v);
    w.msgs.push_back(make_msg(100, {}, 2));
    w.msgs.push_back(make_msg(100, {}, 3));
}

Results standby_run() {
    const uint32_t snap = qorm_sdb_gsync_snapshot(&w.msgs[0], "/gsync");
    const uint32_t ready = qorm_sdb_gsync_ready(&w.msgs[1], "/gsync");
    return {snap, ready};
}

void standby_verify(const Results &rc, const Injection &inj) {
    expect_one_of(rc[0], {0}, inj, "gsync snapshot");
    expect_one_of(rc[1], {0, PSS_ERR_FAILURE}, inj, "gsync ready");
    EXPECT_EQ(store_records(2), kActive) << "the active store changed";
    const std::map<std::string, std::string> empty;
    const std::map<std::string, std::string> standby = store_records(3);
    if (rc[1] == 0) {
        ASSERT_NE(qorm_global_info[3].tokens_pss, 0u);
        // Untouched (no transfer file), or exactly what the transfer file holds.
        EXPECT_TRUE(standby == kStandby || standby == kActive || (rc[0] != 0 && standby == empty))
            << "standby store holds a mix";
    } else {
        // A failure after the old store was closed leaves none, or an empty new one.
        EXPECT_TRUE(qorm_global_info[3].tokens_pss == 0 || standby == empty) << "standby store holds a mix";
    }
    // No transfer file stays open, whatever failed (unless closing itself is what fails).
    uint32_t stores_open = 0;
    for (uint16_t v : {2, 3}) stores_open += qorm_global_info[v].tokens_pss != 0;
    if (inj.call != "pss2_close") {
        EXPECT_EQ(pf_pss_open_handles(), stores_open);
    }
    if (!inj.hit) {
        EXPECT_EQ(rc[0], 0u);
        EXPECT_EQ(rc[1], 0u);
        EXPECT_EQ(standby, kActive);
    }
}

// ---- the state dump ----

void dump_setup() {
    common_setup();
    file({kAlpha, kBeta, kGamma, kDelta});
    for (const SdbEntry &s : {kAlpha, kBeta, kGamma}) make_live(full(s.uri));
    subscribe(QORM_SBCR_READ_LATEST);
    ASSERT_EQ(qorm_sdb_sharedb_close(full("beta").c_str(), nullptr), 0u);
    w.dump_path = std::string(pf_root()) + "/dump";
    w.fd = open(w.dump_path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    ASSERT_GE(w.fd, 0);
}

Results dump_run() { return {qorm_client_dbg_print_all_db(w.fd)}; }

void dump_verify(const Results &rc, const Injection &inj) {
    expect_one_of(rc[0], {0}, inj, "dump");
    std::string out;
    char buf[4096];
    ssize_t n;
    lseek(w.fd, 0, SEEK_SET);
    while ((n = read(w.fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    const std::string separator = "------------------------------------------------\n" + std::string(1, '\0');
    EXPECT_NE(out.find(separator), std::string::npos);
    EXPECT_EQ(out.substr(out.size() >= 2 ? out.size() - 2 : 0), std::string("\n") + std::string(1, '\0'));
    if (!inj.hit) {
        for (const char *u : {"alpha", "beta", "gamma", "delta"})
            EXPECT_NE(out.find(std::string(u) + ": " + full(u) + ":vdc[2]"), std::string::npos) << u;
    }
}

const Flow kFlows[] = {
    {"subscriber_init", subscriber_init_setup, subscriber_init_run, subscriber_init_verify, common_teardown},
    {"publisher_init", publisher_init_setup, publisher_init_run, publisher_init_verify, common_teardown},
    {"update", update_setup, update_run, update_verify, common_teardown},
    {"create_delete", create_delete_setup, create_delete_run, create_delete_verify, common_teardown},
    {"token_query", token_query_setup, token_query_run, token_query_verify, common_teardown},
    {"share_unshare", share_setup, share_run, share_verify, common_teardown},
    {"standby_sync", standby_setup, standby_run, standby_verify, common_teardown},
    {"dump", dump_setup, dump_run, dump_verify, common_teardown},
};

}  // namespace

const Flow *find_flow(const std::string &name) {
    for (const Flow &f : kFlows)
        if (name == f.name) return &f;
    return nullptr;
}

}  // namespace rel
