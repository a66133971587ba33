// SPDX-License-Identifier: Apache-2.0
// Bad input from peers and callers, case by case: the exact result each
// must give and the state it must leave. Every case of a table runs on the
// same subscriber; the cases of a table leave it as they found it unless
// the row says otherwise.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/pss.h"
#include "platform/pss_testkit.h"
#include "platform/sdb_peers.h"
#include "platform/sdb_publisher.h"
#include "platform/sysmgr.h"
#include "platform/testkit.h"
#include "platform/vdcmgr.h"
#include "qorm/qorm.h"
#include "reliability/state_checks.h"
#include "support/payloads.h"
#include "support/test_world.h"
#include "support/test_tracker.h"
#include "support/testkit_helpers.h"

namespace {

// The subscriber under test lives in this VDC. Messages name a VDC by a byte one lower than its
// id, which is why they are built with kVdc - 1: byte 1 stands for VDC 2, and byte 8 for VDC 9.
constexpr uint16_t kVdc = 2;
constexpr uint32_t kSap = 500;
constexpr uint32_t kPubSap = 300;
constexpr uint32_t kAskerSap = 800;
// Every SDB that file() registers shares this opcode and kQueryOpc, so a handler can tell which
// SDB is meant only from the URI in the payload. Update opcodes such as kAlphaOpc differ per SDB.
constexpr uint32_t kCrDelOpc = 6000;
constexpr uint32_t kQueryOpc = 7000;
constexpr uint32_t kResponderOpc = 7100;
constexpr uint32_t kAlphaOpc = 5001;

// Copies the name into a std::string, so a test can hold several names at once whatever later
// calls do to the library's own buffer.
std::string full(const char *uri, uint16_t vdc = kVdc) { return qorm_sdb_get_name(vdc, uri); }

// The result of the lookup is ignored on purpose: r starts as null, and a null return is how the
// tests see that a URI is not filed.
qorm_sdb_info_t *record(const std::string &full_uri) {
    qorm_sdb_info_t *r = nullptr;
    qorm_sdb_sharedb_find(qorm_sdb_sharedb, full_uri.c_str(), &r);
    return r;
}

bool opened(const qorm_sdb_info_t *r) { return r != nullptr && (r->db_flags & QORM_SDB_FLAG_OPENED) != 0; }

// A record without a context and one whose context has length 0 both give empty bytes. Snapshot
// therefore compares the record's flags as well.
Bytes context_of(const qorm_sdb_info_t *r) {
    return r != nullptr && r->context != nullptr ? Bytes(r->context, r->context + r->context_len) : Bytes();
}

// Looks in the token store of the record's own VDC, under exactly pss_key_size bytes of key rather
// than up to a NUL. The record must not be null, and its vdc_id must lie inside qorm_global_info
// because it is used as an index. Pass value to get the token's bytes too.
bool stored(const qorm_sdb_info_t *r, Bytes *value = nullptr) {
    return qt::fetch_token(qorm_global_info[r->vdc_id].tokens_pss, std::string(r->pss_key, r->pss_key_size), value);
}

// A VDC record's fields, compared whole.
using VdcFields = std::tuple<uint32_t, uint32_t, const char *, uint32_t, uint32_t, uint32_t, const uint32_t *, uint16_t,
                             qorm_plugin_handler_fn *, uint16_t, uint32_t>;
// The pointer members compare by address, not by what they point to. A replaced suffix, queue list
// or plugin map shows up as a difference; new content behind an unchanged pointer does not.
VdcFields fields_of(const qorm_vdc_info_t &v) {
    return {v.sdbq, v.flags, v.pss_suffix, v.uuid, v.tokens_pss, v.num_q, v.mts_q, v.mts_opt, v.plugin_map, v.map_len,
            v.is_subscriber_init_done};
}

// What one call gave: its result, whether it recorded a failed check, what it printed.
struct Outcome {
    uint32_t rc = 0;
    bool asserted = false;
    std::string out;
};

Outcome observe(const std::function<uint32_t()> &call) {
    Outcome o;
    // Cleared first because the marker keeps its value between calls; a check that failed in an
    // earlier row would otherwise be counted against this one.
    __assert_qorm_line = 0;
    o.out = qt::capture_stdout([&] { o.rc = call(); });
    // Either sign is enough: the marker left non-zero, or the check's printed text in the captured
    // output.
    o.asserted = __assert_qorm_line != 0 || o.out.find("Func name: ") != std::string::npos;
    return o;
}

std::vector<std::string> errors(const std::string &needle) {
    return qt::hist_matching(QORM_EVENT_CODE(QORM_ERROR_EVENT), needle);
}

// Failures the current test has recorded so far.
int failed_parts() {
    const testing::TestResult *result = testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    // failed() is a bool, so each failed part adds 1 and each passed part adds 0.
    for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed();
    return n;
}

// `body` in a forked child, which starts from the library's state at load
// (this test touches nothing before forking): for what happens once per
// process. True when the child recorded no failure.
bool passes_in_fresh_process(const std::function<void()> &body) {
    // Unflushed stdio buffers are duplicated by fork, and the same text would then be written once
    // by the child and once by the parent.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        // A child that hangs is killed by SIGALRM after 60 seconds. WIFEXITED is then false, so
        // the parent reports a failure instead of waiting forever in waitpid.
        alarm(60);
        // The child inherits the failures the parent has recorded so far. Counting from this
        // baseline keeps a failed earlier row from failing each later one: with 2 failures
        // inherited and none added, the child still exits with 0.
        const int before = failed_parts();
        body();
        fflush(stdout);
        // _exit leaves without running the exit handlers inherited from the test program, and it
        // does not flush stdio, hence the flush just before it. An ASSERT that fails in body only
        // returns from body, so its failure is still counted here.
        _exit(failed_parts() != before ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A subscribing service in VDC 2 (service type 3: SDB names read
// volatile:/dev/shm/<vdc>/<uri>), with alpha and beta read with tokens and
// epsilon created later by its publisher.
class BadInput : public testing::Test {
  protected:
    void SetUp() override {
        pf_set_srv_type(3);
        pf_set_vdc(kVdc);
        // Most tests have nobody answering queries, so waits run to their end; these short limits
        // keep that quick. The receive limit also bounds the check that no response was sent in
        // the token-query test.
        pf_set_setting(nullptr, "mts_recv_timeout_ms", 20);
        pf_set_setting(nullptr, "qorm_token_wait_ms", 300);
        sdbq_ = mts_queue_open(kSap, kVdc, 0);
        other_q_ = mts_queue_open(kSap, kVdc, 0);
        // sdbq_ carries the SDB traffic, while other_q_ is the single entry in the service's queue
        // list that arg() hands over. Both are opened on the same SAP of VDC 2.
        mts_q_[0] = other_q_;
    }
    void TearDown() override {
        // The unload hook frees only the VDC array: release what the VDC records own.
        rel::teardown_library_state();
        for (mts_msg_t &m : msgs_) pf_msg_free(&m);
        // pub_q_ and asker_q_ stay 0 except in the token-query test, so the zero check skips
        // queues that were not opened. The queues are closed last, after the library state that
        // refers to them is gone.
        for (uint32_t q : {sdbq_, other_q_, pub_q_, asker_q_})
            if (q != 0) mts_queue_close(q);
    }

    // Files the given URIs in VDC 2 through the publisher init, one update opcode each. An ASSERT
    // that fails in this helper or in make_live() returns from the helper only; the test that
    // called it carries on.
    void file(std::vector<std::pair<const char *, uint32_t>> sdbs) {
        std::vector<qorm_sdb_desc_t> descs(sdbs.size());
        // Sized before the loop so that the addresses stored in up_opc stay put; push_back could
        // move the elements. Both vectors end with this function, so those pointers hold only for
        // the init call.
        std::vector<uint32_t> opcodes(sdbs.size());
        for (size_t i = 0; i < sdbs.size(); ++i) {
            opcodes[i] = sdbs[i].second;
            descs[i].uri = const_cast<char *>(sdbs[i].first);
            descs[i].num_up_opc = 1;
            descs[i].up_opc = &opcodes[i];
            descs[i].cr_del_opc = kCrDelOpc;
            descs[i].vdc_id = kVdc;
            descs[i].query_opc = kQueryOpc;
        }
        qorm_sdb_pblr_init_arg_t p{};
        p.num_db = static_cast<uint32_t>(descs.size());
        p.sdb_desc = descs.data();
        ASSERT_EQ(qorm_sdb_publisher_lib_init(&p), 0u);
    }

    // Creating the SDB and writing one key makes it exist on the publisher's side. Nothing here
    // touches the subscriber's record, so a filed SDB can be live and still closed.
    static void make_live(const std::string &uri) {
        ASSERT_EQ(sdb_pub_create(uri.c_str()), 0u);
        ASSERT_EQ(sdb_pub_write(uri.c_str(), "k", 1, "v", 1), 0u);
    }

    // Reads into a buffer of the largest token size and then cuts it to the reported length, so
    // the result can be compared directly with a stored token. len starts at 0, so a call that
    // fails without setting it yields empty bytes along with the recorded failure.
    static Bytes pub_context(const std::string &uri) {
        Bytes token(SDB_TOKEN_LEN);
        uint32_t len = 0;
        EXPECT_EQ(sdb_pub_context(uri.c_str(), token.data(), SDB_TOKEN_LEN, &len), 0u);
        token.resize(len);
        return token;
    }

    // vdc_id stays 0, which stands for the current VDC, here 2; a test that wants another VDC sets
    // it on the returned copy. The suffix and the queue list point at fixture members, so they
    // stay valid until TearDown has released the library's state.
    qorm_sdb_sbcr_init_arg_t arg(uint32_t flags) {
        qorm_sdb_sbcr_init_arg_t a{};
        a.flags = flags;
        a.pss_suffix = suffix_;
        a.uuid = 77;
        a.num_q = 1;
        a.mts_q = mts_q_;
        a.sdbq = sdbq_;
        return a;
    }

    // alpha, beta (live) and epsilon (not live yet) filed; the VDC initialised
    // with nobody answering queries, so every SDB read with tokens stays closed.
    void subscriber(uint32_t flags = QORM_SBCR_READ_TOKENS) {
        // epsilon is filed together with the others but not made live, so that a test can create
        // it later and announce it. make_live() needs no record, but the subscriber init needs
        // both the records and the live SDBs in place.
        file({{"alpha", kAlphaOpc}, {"beta", 5002}, {"epsilon", 5004}});
        make_live(full("alpha"));
        make_live(full("beta"));
        qorm_sdb_sbcr_init_arg_t a = arg(flags);
        uint32_t rc = 0;
        qt::capture_stdout([&] { rc = qorm_sdb_subscriber_init(&a); });
        ASSERT_EQ(rc, 0u);
        // Adding 0u yields a temporary, so the macro does not have to bind a reference to the
        // field itself.
        ASSERT_EQ(qorm_global_info[kVdc].is_subscriber_init_done + 0u, 1u);
    }

    // A message as the transport hands it over, from the publisher's node of `vdc`.
    mts_msg_t *msg(uint32_t opcode, const Bytes &payload, uint8_t vdc_byte = kVdc - 1, uint16_t sender_vdc = kVdc,
                   bool no_payload = false) {
        // Growing the vector moves its elements and leaves pointers returned earlier dangling. A
        // test that keeps one message while building another must reserve room first, as the tests
        // with several messages do. TearDown frees what the messages own.
        msgs_.emplace_back();
        mts_msg_t &m = msgs_.back();
        m.magic = MTS_MSG_MAGIC;
        // An empty payload is passed as null with length 0, the same as no_payload. The sender's
        // node and the VDC byte are set separately, so a test can make them name different VDCs
        // and see which one a function goes by.
        EXPECT_EQ(pf_msg_make(&m, opcode, no_payload || payload.empty() ? nullptr : payload.data(),
                              no_payload ? 0 : static_cast<uint32_t>(payload.size()), mts_node_for_vdc(sender_vdc, 0),
                              kPubSap, vdc_byte),
                  0u);
        return &m;
    }

    // The record fields a bad input must leave alone.
    struct Snapshot {
        // has_stored notes only whether a token is stored, not its bytes. Tests that care about
        // the value fetch it through stored() and compare it with pub_context().
        uint32_t flags;
        Bytes context;
        bool has_stored;
        bool operator==(const Snapshot &o) const {
            return flags == o.flags && context == o.context && has_stored == o.has_stored;
        }
    };
    static std::map<std::string, Snapshot> snapshot() {
        std::map<std::string, Snapshot> out;
        // Keyed by URI, so a record that was added or removed makes two snapshots differ just as a
        // changed field does.
        for (qorm_sdb_info_t *r : rel::filed_records()) out[r->sdb_uri] = {r->db_flags, context_of(r), stored(r)};
        return out;
    }

    uint32_t sdbq_ = 0;
    uint32_t other_q_ = 0;
    uint32_t pub_q_ = 0;
    uint32_t asker_q_ = 0;
    uint32_t mts_q_[1] = {0};
    char suffix_[8] = "svc";
    std::vector<mts_msg_t> msgs_;  // deque-like: kept small, addresses taken only after the last push
};

// ---- VDC ids reach the per-VDC array only inside it ----

TEST_F(BadInput, VdcIdsOutsideTheArrayReadAsUninitialised) {
    msgs_.reserve(16);
    subscriber();
    // Debug capture starts after the init, so what the init itself logs is not part of it.
    qt::capture_debug();
    ASSERT_EQ(get_max_allowed_vdc(), 8u);  // the array has ids 0 .. 8
    const auto before = snapshot();
    const VdcFields vdc2 = fields_of(qorm_global_info[kVdc]);
    const Bytes update = area({{full("alpha"), pub_context(full("alpha"))}});
    const Bytes share = share_payload(QORM_VDC_OPER_SHARE, 1, {300});
    const Bytes unshare = share_payload(QORM_VDC_OPER_UNSHARE, 1, {300});

    struct Row {
        const char *name;
        std::function<uint32_t()> call;
        uint32_t rc;
        bool asserts;
    };
    // The calls are closures, so each message is built when its row runs and not when the table
    // is. Calls driven by a message ignore a VDC outside the array quietly and give 0, while calls
    // that take the id directly fail with QORM_ERR_INVALID_ARG and record a failed check. VDC 9
    // (byte 8) is the first id past the last valid one, 8; the others lie far outside. The last
    // row shows that the id of a node is passed on as it is, 256, without a range check.
    const Row rows[] = {
        // The VDC byte 255 names VDC 256 (computed in 16 bits, not wrapped to 0 = the current VDC).
        {"update from VDC 256", [&] { return qorm_sdb_process_msg(sdbq_, msg(kAlphaOpc, update, 255)); }, 0, false},
        {"update from VDC 9", [&] { return qorm_sdb_process_msg(sdbq_, msg(kAlphaOpc, update, 8)); }, 0, false},
        {"populate for a sender of VDC 200",
         [&] {
             sdb_context_entry_t *entries = nullptr;
             uint32_t count = 0, len = 0;
             // The VDC byte names VDC 2, which is initialised, and only the sender's node lies in
             // VDC 200. If the function went by the byte, the update would reach VDC 2 and change
             // alpha's record.
             mts_msg_t *m = msg(kAlphaOpc, update, kVdc - 1, 200);
             EXPECT_EQ(sdb_get_context(m, &entries, &count, &len), 0u);
             return populate_sdb_context(m, entries, count);
         },
         0, false},
        {"save before drop for VDC 200", [&] { return qorm_pre_mts_drop(sdbq_, msg(kAlphaOpc, update, 199, 200)); }, 0,
         false},
        {"subscriber init of VDC 300",
         [&] {
             qorm_sdb_sbcr_init_arg_t a = arg(QORM_SBCR_READ_LATEST);
             a.vdc_id = 300;
             return qorm_sdb_subscriber_init(&a);
         },
         QORM_ERR_INVALID_ARG, true},
        {"share of VDC 300", [&] { return qorm_sdb_process_share_unshare_notf(
                                         reinterpret_cast<const vdc_share_notif_t *>(share.data()), sdbq_); },
         QORM_ERR_INVALID_ARG, true},
        {"unshare of VDC 300", [&] { return qorm_sdb_process_share_unshare_notf(
                                           reinterpret_cast<const vdc_share_notif_t *>(unshare.data()), sdbq_); },
         QORM_ERR_INVALID_ARG, true},
        {"VDC init of 300", [&] { return qorm_vdc_sdb_init(300, sdbq_); }, QORM_ERR_INVALID_ARG, true},
        {"share close of 300", [&] { return qorm_vdc_share_sdb_close(300); }, QORM_ERR_INVALID_ARG, true},
        {"VDC close of 300", [&] { return qorm_vdc_sdb_close(300); }, QORM_ERR_INVALID_ARG, true},
        {"cleanup of 300", [&] { return qorm_sdb_global_cleanup(300); }, QORM_ERR_INVALID_ARG, true},
        {"tokens store destruction of 300",
         [&] {
             // This function returns nothing, so the row supplies the 0 and the failed check is
             // the only sign of refusal.
             qorm_destroy_tokens_pss(300);
             return 0u;
         },
         0, true},
        {"tokens store creation of 300", [&] { return create_pss2save_sdb_token(300, 1); }, QORM_ERR_INVALID_ARG, true},
        {"VDC id of the node of VDC 256", [&] { return static_cast<uint32_t>(qorm_vdc_id_get(msg(1, {}, 0, 256))); }, 256,
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome o = observe(row.call);
        EXPECT_EQ(o.rc, row.rc);
        EXPECT_EQ(o.asserted, row.asserts) << o.out;
        EXPECT_EQ(snapshot(), before) << "records changed";
        EXPECT_EQ(fields_of(qorm_global_info[kVdc]), vdc2) << "VDC 2 changed";
    }
    // The row checks compare the records one by one; this compares the table's own count with
    // them, so an entry cannot be gained or lost in just one of the two views.
    EXPECT_EQ(adb_count(qorm_sdb_sharedb), before.size());
    const rel::Faults faults = rel::state_faults();
    EXPECT_TRUE(faults.empty()) << rel::join(faults);
}

// The VDC byte 199 names VDC 200. In the test before, where no publisher was set, such a message
// gave 0; once the process is a publisher, it goes on to the SDB library and its answer is
// returned.
TEST_F(BadInput, PublisherDispatchOnlyForVdcsOutsideTheArray) {
    subscriber(QORM_SBCR_READ_LATEST);
    fu_sdb_set_publisher(1);
    const auto before = snapshot();
    const Outcome o = observe([&] { return qorm_sdb_process_msg(sdbq_, msg(kAlphaOpc, {}, 199)); });
    EXPECT_EQ(o.rc, SDB_DISPATCH_NOT_SDB);  // the SDB library's answer, no handler
    EXPECT_EQ(snapshot(), before);
}

// The VDC byte 0 names VDC 1, which is inside the array, so the refusal has to come from the
// sender's node in VDC 200. No subscriber is set up here, and the call counts show that both
// functions stop before they reach a token store.
TEST_F(BadInput, StandbySyncForAVdcOutsideTheArrayIsRefused) {
    msgs_.reserve(4);
    const Outcome snap = observe([&] { return qorm_sdb_gsync_snapshot(msg(100, {}, 0, 200), "/gsync"); });
    const Outcome ready = observe([&] { return qorm_sdb_gsync_ready(msg(100, {}, 0, 200), "/gsync"); });
    for (const auto &[name, o] : {std::pair<const char *, const Outcome *>{"snapshot", &snap}, {"ready", &ready}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(o->rc, QORM_SYSERR_FAILURE);
        EXPECT_TRUE(o->asserted) << o->out;
    }
    EXPECT_EQ(pf_calls("pss2_open"), 0u);
    EXPECT_EQ(pf_calls("pss2_get_params"), 0u);
}

// With a platform maximum of 300 and an array that ends at id 8, the dump must print VDC 8 and
// must not go on to 9.
TEST_F(BadInput, LoopsOverVdcsStopAtTheArray) {
    pf_set_max_vdc(300);  // the platform's maximum grew after the array was allocated
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Reading starts only after the call has returned, so the whole dump has to fit into the
    // pipe's buffer; more output would block the call for good.
    EXPECT_EQ(qorm_client_dbg_print_all_db(fds[1]), 0u);
    // Without this close the read loop below would never see end of file and would block once the
    // dump had been read.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_NE(out.find("for vdc = 8\n"), std::string::npos);
    EXPECT_EQ(out.find("for vdc = 9\n"), std::string::npos);
}

// ---- a null URI never reaches a string comparison ----

TEST_F(BadInput, NullUrisAreRefusedBeforeAnyComparison) {
    subscriber(QORM_SBCR_READ_LATEST);
    const size_t filed = adb_count(qorm_sdb_sharedb);
    // out starts as a valid record, so finding null in it afterwards proves that the failed lookup
    // cleared it. The removal below does the same with spare.
    qorm_sdb_info_t *out = record(full("alpha"));
    ASSERT_NE(out, nullptr);
    qorm_sdb_info_t spare{};

    EXPECT_NE(qorm_sdb_sharedb_find(qorm_sdb_sharedb, nullptr, &out), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(qorm_sdb_sharedb_insert(qorm_sdb_sharedb, nullptr, &spare), 0u);
    out = &spare;
    EXPECT_NE(qorm_sdb_sharedb_remove(qorm_sdb_sharedb, nullptr, &out), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(adb_count(qorm_sdb_sharedb), filed);

    // The comparison functions take pointers to string pointers, so null can occur at two levels:
    // the argument itself (nullptr) or the string it points to (&none). The rows cover both. A
    // null sorts before any string and equals another null.
    const char *none = nullptr;
    const char *a = "a";
    const char *b = "b";
    struct Row {
        const void *x;
        const void *y;
        int equal;
        int order;  // sign of the comparison
    } rows[] = {
        {&none, &none, 1, 0}, {&none, &a, 0, -1}, {&a, &none, 0, 1}, {&a, &b, 0, -1},
        {nullptr, &a, 0, -1}, {&a, nullptr, 0, 1}, {nullptr, nullptr, 1, 0}, {&a, &a, 1, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(qorm_sdb_sharedb_equal_fn(r.x, r.y), r.equal);
        const int c = qorm_sdb_sharedb_comp_fn(r.x, r.y);
        // Only the sign of a comparison is fixed, so it is reduced to -1, 0 or 1 first: for c = -7
        // this gives 0 - 1 = -1.
        EXPECT_EQ((c > 0) - (c < 0), r.order);
    }

    EXPECT_EQ(qorm_sdb_sharedb_open(nullptr, nullptr), QORM_SYSERR_NOT_MAINTAINED);
    std::string alpha = full("alpha");
    // A null URI in the list fails by itself, with its own rcode, and must not stop the retry of
    // alpha behind it.
    qorm_sdb_retry_uri_t entries[2] = {{nullptr, 0}, {alpha.data(), 0}};
    qorm_sdb_sbcr_retry_arg_t retry{0, 2, 0, entries};
    qt::capture_stdout([&] { qorm_sdb_subscriber_retry_sharedb_init(&retry); });
    EXPECT_EQ(entries[0].rcode, QORM_SYSERR_NOT_MAINTAINED);
    EXPECT_EQ(entries[1].rcode, 0u);

    // Here the list itself is missing although two entries are counted, so there is no entry to
    // hold an rcode and the whole call is refused.
    qorm_sdb_sbcr_retry_arg_t no_list{0, 2, 0, nullptr};
    const Outcome o = observe([&] { return qorm_sdb_subscriber_retry_sharedb_init(&no_list); });
    EXPECT_EQ(o.rc, QORM_SYSERR_FAILURE);
    EXPECT_TRUE(o.asserted);
}

// ---- create/delete payloads are untrusted ----

TEST_F(BadInput, CreateDeletePayloadsAreDecodedWithinThePayload) {
    msgs_.reserve(32);
    subscriber();
    // epsilon becomes live only after the subscriber init, so its record is filed but closed. The
    // good announcement at the end can then be seen to open it.
    make_live(full("epsilon"));
    const std::string eps = full("epsilon");
    const Bytes eps_area = area({{eps, pub_context(eps)}});
    const Bytes create = create_del_tlv(FU_SDB_CREATE_DEL_ACTION_CREATE, eps);
    Bytes truncated_area = eps_area;
    truncated_area.pop_back();
    // Built field by field because create_del_tlv() makes only complete records. Field 4 holds the
    // action and field 5 the URI: this record has no field 5, and the next has one whose text
    // lacks the terminating NUL.
    const Bytes no_uri = tlv_record(tlv_field(4, be32(1)));
    const Bytes unterminated = tlv_record(tlv_field(4, be32(1)) + tlv_field(5, text(eps, false)));
    Bytes cut = create;
    cut.pop_back();
    struct Row {
        const char *name;
        Bytes payload;
        bool none = false;
    };
    // The first rows break the record itself. The later ones have a sound record but name an SDB
    // that is not filed, or have something unusable behind the record; a good record alone must
    // not open epsilon then.
    const Row rows[] = {
        {"no payload", {}, true},
        {"three bytes", {1, 2, 3}},
        {"record cut by one byte", cut},
        {"record without uri", no_uri},
        {"uri without its NUL", unterminated},
        {"create of an SDB not filed", create_del_tlv(FU_SDB_CREATE_DEL_ACTION_CREATE, full("nowhere"))},
        {"context area cut short", create + truncated_area},
        {"context area of an SDB not filed", create + area({{full("nowhere"), pub_context(eps)}})},
        {"bytes behind the record that are no area", create + Bytes{1, 2, 3}},
    };
    const auto before = snapshot();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        mts_msg_t *m = msg(kCrDelOpc, row.payload, kVdc - 1, kVdc, row.none);
        // saved starts at 1, so the 0 expected below can only come from the call. Both steps of a
        // message's life are tried on the same message: the dispatch, and the save just before it
        // is dropped.
        uint32_t handled = 0, saved = 1;
        qt::capture_stdout([&] {
            handled = qorm_sdb_process_msg(sdbq_, m);
            saved = qorm_pre_mts_drop(sdbq_, m);
        });
        EXPECT_EQ(handled, QORM_SYSERR_MSG_CONSUMED);
        EXPECT_EQ(saved, 0u);
        EXPECT_EQ(snapshot(), before) << "a bad announcement changed a record or a stored token";
    }
    // The same announcement whole opens the SDB from the context it carries.
    mts_msg_t *m = msg(kCrDelOpc, create + eps_area);
    EXPECT_EQ(qorm_sdb_process_msg(sdbq_, m), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(qorm_pre_mts_drop(sdbq_, m), 0u);
    EXPECT_TRUE(opened(record(eps)));
    Bytes token;
    EXPECT_TRUE(stored(record(eps), &token));
    EXPECT_EQ(token, pub_context(eps));
}

// ---- where the service's data begins stays inside the payload ----

TEST_F(BadInput, PayloadGetStaysInsideThePayload) {
    msgs_.reserve(32);
    const Bytes a = area({{full("alpha"), Bytes(16, 7)}});
    // Offsets count from the start of the payload. The context area ends at ctx, the update header
    // at header_end, and the four data bytes at whole = header_end + 4.
    const auto ctx = static_cast<uint32_t>(a.size());
    Bytes cut_area = a;
    cut_area.pop_back();
    const Bytes header = update_header(0);
    const auto header_end = static_cast<uint32_t>(a.size() + header.size());
    const Bytes data = {'d', 'a', 't', 'a'};
    const auto whole = static_cast<uint32_t>(header_end + data.size());
    struct Row {
        const char *name;
        Bytes payload;
        int64_t offset;  // -1: null
        bool none = false;
    };
    // With the flag byte clear, or with nothing behind the context area, the service's data begins
    // at ctx. With the flag set, a complete header must follow, and its data offset must lie from
    // header_end to whole, both included: header_end - 1 and whole + 1 are refused, while whole
    // itself gives a pointer to the payload's end with no data behind it.
    const Row rows[] = {
        {"no payload", {}, -1, true},
        {"context area cut short", cut_area, -1},
        {"context area only", a, ctx},
        {"flag clear", a + Bytes{0x00, 9, 9}, ctx},
        {"flag set, one byte left", a + Bytes{0x01}, -1},
        {"flag set, three bytes left", a + Bytes{0x01, 0, 0}, -1},
        {"flag set, no header behind it", a + Bytes{0x01, 0, 0, 0}, -1},
        {"data offset inside the header", a + update_header(header_end - 1) + data, -1},
        {"data at the header's end", a + update_header(header_end) + data, header_end},
        {"data offset at the payload's end", a + update_header(whole) + data, whole},
        {"data offset one past the payload", a + update_header(whole + 1) + data, -1},
        {"data offset far past the payload", a + update_header(0xFFFFFFFFu) + data, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        mts_msg_t *m = msg(kAlphaOpc, row.payload, kVdc - 1, kVdc, row.none);
        // A marker value that no row produces, so the test can tell a length that was set from one
        // that was left alone.
        qorm_sdb_context_length_returned = 0xABCD;
        uint8_t *got = nullptr;
        const Outcome o = observe([&] {
            got = qorm_sdb_msg_payload_get(m);
            return 0u;
        });
        const auto *payload = static_cast<const uint8_t *>(mts_payload_get(m));
        if (row.offset < 0) {
            EXPECT_EQ(got, nullptr);
            EXPECT_TRUE(o.asserted);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got - payload, row.offset);
            EXPECT_FALSE(o.asserted) << o.out;
        }
        if (row.offset < 0) {
            EXPECT_EQ(qorm_sdb_context_length_returned, 0xABCDu) << "kept from before: set only on success";
        } else {
            EXPECT_EQ(qorm_sdb_context_length_returned, ctx);
        }
    }
}

// ---- the token-query responder answers only well-formed queries ----

TEST_F(BadInput, MalformedTokenQueriesAreConsumedWithoutAResponse) {
    msgs_.reserve(16);
    subscriber(QORM_SBCR_READ_LATEST);
    fu_sdb_set_publisher(1);
    // The queries arrive on pub_q_, where the responder opcode is registered. Their sender address
    // carries kAskerSap, so a response turns up on asker_q_.
    pub_q_ = mts_queue_open(kPubSap, kVdc, 0);
    asker_q_ = mts_queue_open(kAskerSap, kVdc, 0);
    ASSERT_EQ(qorm_register_token_query_opc(pub_q_, kResponderOpc), 0u);
    const std::string alpha = full("alpha");
    // A query is a four-byte uuid in host byte order followed by the URI.
    auto query = [](const Bytes &uri_field) { return host32(0x99) + uri_field; };
    // 256 bytes of 'x' leave no room for a NUL. The two fields after it start as zeros, so the
    // bytes behind the copied URI terminate it; 27 is the length of the literal without its NUL.
    Bytes field(256, 'x');
    Bytes alpha_field(256, 0);
    memcpy(alpha_field.data(), alpha.data(), alpha.size());
    Bytes nowhere_field(256, 0);
    memcpy(nowhere_field.data(), "volatile:/dev/shm/2/nowhere", 27);
    struct Row {
        const char *name;
        Bytes payload;
        bool none = false;
        const char *script = nullptr;  // a platform call that fails for this row
        bool answered = false;
    };
    const Row rows[] = {
        {"no payload", {}, true},
        {"four bytes", host32(0x99)},
        {"uuid and one byte of URI without NUL", query({'v'})},
        {"uuid and an empty URI", query({0})},
        {"URI field without NUL", query(field)},
        {"URI of an SDB that never was", query(nowhere_field)},
        {"context length unknown", query(alpha_field), false, "sdb_get_context_len"},
        {"well-formed query", query(alpha_field), false, nullptr, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        mts_msg_t *m = nullptr;
        // Built by hand because msg() always sends from kPubSap, and a response would then not go
        // to asker_q_.
        m = &msgs_.emplace_back();
        m->magic = MTS_MSG_MAGIC;
        ASSERT_EQ(pf_msg_make(m, kResponderOpc, row.none ? nullptr : row.payload.data(),
                              row.none ? 0 : static_cast<uint32_t>(row.payload.size()), mts_node_for_vdc(kVdc, 0),
                              kAskerSap, kVdc - 1),
                  0u);
        if (row.script != nullptr) pf_script(row.script, 1, 1, SDB_ERR_STORAGE);
        // Reset after the row's script is in place and before the dispatch, so the counts checked
        // below belong to this row's query alone.
        pf_calls_reset();
        uint32_t rc = 0;
        qt::capture_stdout([&] { rc = qorm_sdb_process_msg(pub_q_, m); });
        pf_script_clear(nullptr);
        EXPECT_EQ(rc, QORM_SYSERR_MSG_CONSUMED);
        mts_msg_t resp{};
        resp.magic = MTS_MSG_MAGIC;
        // The receive gives up after the short timeout from SetUp, so an empty queue reads as no
        // response instead of blocking the test.
        const bool got = fu_mts_recv(asker_q_, &resp, nullptr) == 0;
        EXPECT_EQ(got, row.answered);
        if (got) {
            const auto *p = static_cast<const uint8_t *>(mts_payload_get(&resp));
            EXPECT_EQ(Bytes(p, p + mts_payload_size(&resp)), area({{alpha, pub_context(alpha)}}));
            fu_mts_drop(asker_q_, &resp);
        }
        if (row.script != nullptr) {
            // When the context length cannot be read, the responder must stop before it starts to
            // build a response, not merely fail to send one.
            EXPECT_EQ(pf_calls("sdb_set_context"), 0u);
        }
    }
}

// ---- a publisher's answer that names no filed SDB is not used ----

TEST_F(BadInput, AnswersThatNameNoFiledSdbAreNotUsed) {
    msgs_.reserve(16);
    subscriber();
    qt::capture_debug();
    const std::string alpha = full("alpha");
    // With nobody answering during the init, alpha has to be closed here; otherwise the good
    // answer at the end would prove nothing.
    ASSERT_FALSE(opened(record(alpha)));
    Bytes cut = area({{alpha, pub_context(alpha)}});
    cut.pop_back();
    struct Row {
        const char *name;
        Bytes payload;
        bool none = false;
    };
    const Row rows[] = {
        {"no payload", {}, true},
        {"empty context list", area({})},
        {"context list of an SDB not filed", area({{full("nowhere"), pub_context(alpha)}})},
        {"context list cut short", cut},
    };
    const auto before = snapshot();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Unlike the bad token queries, each of these answers must be consumed and must also
        // record a failed check.
        const Outcome o =
            observe([&] { return qorm_sdb_process_msg(sdbq_, msg(kQueryOpc, row.payload, kVdc - 1, kVdc, row.none)); });
        EXPECT_EQ(o.rc, QORM_SYSERR_MSG_CONSUMED);
        EXPECT_TRUE(o.asserted);
        EXPECT_EQ(snapshot(), before);
    }
    EXPECT_FALSE(qt::dbg_matching(QORM_DBG_DEBUG, "URI  not found rcode").empty())
        << "the empty list is reported like a URI not found";
    // The answer itself opens and saves.
    EXPECT_EQ(qorm_sdb_process_msg(sdbq_, msg(kQueryOpc, area({{alpha, pub_context(alpha)}}))),
              QORM_SYSERR_MSG_CONSUMED);
    EXPECT_TRUE(opened(record(alpha)));
    Bytes token;
    EXPECT_TRUE(stored(record(alpha), &token));
    EXPECT_EQ(token, pub_context(alpha));
}

// ---- share/unshare payloads and the share map hold what they count ----

TEST_F(BadInput, ShareNotificationsShorterThanTheirCountAreRefused) {
    msgs_.reserve(16);
    subscriber(QORM_SBCR_READ_LATEST);
    // alpha is live in VDC 3 too, so if a bad notification were followed, VDC 3 would have
    // something to open. The checks on the record count and on VDC 3's fields would then show it.
    make_live(full("alpha", 3));
    Bytes half_id = share_payload(QORM_VDC_OPER_SHARE, 1, {3});
    half_id.pop_back();
    struct Row {
        const char *name;
        uint32_t opcode;
        Bytes payload;
        uint32_t rc;
        bool none = false;
    };
    // An id takes two bytes, so the size needed grows by twice the count. For 0x80000001 that is
    // 0x100000002, which cut to 32 bits is 2, just the one id held; the check has to be made
    // without that wrap. A count of 0 and an unknown operation are well-formed, so they are
    // consumed without any effect.
    const Row rows[] = {
        {"no payload", MTS_OPC_VDC_SHARE_UNSHARE, {}, QORM_SYSERR_BAD_PAYLOAD, true},
        {"seven bytes", MTS_OPC_VDC_SHARE_UNSHARE, Bytes(7, 0), QORM_SYSERR_BAD_PAYLOAD},
        {"two ids counted, one held", MTS_OPC_VDC_SHARE_UNSHARE, share_payload(QORM_VDC_OPER_SHARE, 2, {3}),
         QORM_SYSERR_BAD_PAYLOAD},
        {"one id counted, half of it held", MTS_OPC_VDC_SHARE_UNSHARE, half_id, QORM_SYSERR_BAD_PAYLOAD},
        {"count that overflows 32 bits", MTS_OPC_VDC_SHARE_UNSHARE, share_payload(QORM_VDC_OPER_SHARE, 0x80000001u, {3}),
         QORM_SYSERR_BAD_PAYLOAD},
        {"largest count", MTS_OPC_SYSMGR_VDC_GSYNC_DONE_SHARE, share_payload(QORM_VDC_OPER_GSYNC_SHARE, 0xFFFFFFFFu, {3}),
         QORM_SYSERR_BAD_PAYLOAD},
        {"no ids", MTS_OPC_VDC_SHARE_UNSHARE, share_payload(QORM_VDC_OPER_SHARE, 0, {}), QORM_SYSERR_MSG_CONSUMED},
        {"unknown operation", MTS_OPC_VDC_SHARE_UNSHARE, share_payload(99, 1, {3}), QORM_SYSERR_MSG_CONSUMED},
    };
    const size_t filed = adb_count(qorm_sdb_sharedb);
    const VdcFields vdc3 = fields_of(qorm_global_info[3]);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        uint32_t rc = 0;
        qt::capture_stdout(
            [&] { rc = qorm_sdb_process_msg(sdbq_, msg(row.opcode, row.payload, kVdc - 1, kVdc, row.none)); });
        EXPECT_EQ(rc, row.rc);
        EXPECT_EQ(adb_count(qorm_sdb_sharedb), filed);
        EXPECT_EQ(fields_of(qorm_global_info[3]), vdc3);
    }
}

// The share map is read once per process: each record in a process of its own.
TEST(BadInputShareMap, ShareMapsThatDoNotHoldTheirIdsAreNoShareMap) {
    // Builds a raw record with a big-endian count in bytes 522 to 525 and big-endian 16-bit ids
    // from byte 526 on. Ids that would pass len are left out: len 528 holds one id, len 526 none.
    // len must be at least 526 because the count is written without a check, so the 525-byte row
    // makes its bytes directly.
    auto record_of = [](uint32_t len, uint32_t count, std::vector<uint16_t> ids) {
        Bytes rec(len, 0);
        for (int i = 0; i < 4; ++i) rec[522 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
        for (size_t i = 0; i < ids.size() && 526 + 2 * i + 1 < len; ++i) {
            rec[526 + 2 * i] = static_cast<uint8_t>(ids[i] >> 8);
            rec[526 + 2 * i + 1] = static_cast<uint8_t>(ids[i]);
        }
        return rec;
    };
    struct Row {
        const char *name;
        Bytes rec;
        bool no_map;
        bool shares;
    };
    // An unusable map and an empty one differ: a count of 0 is a valid map that shares nothing, so
    // no error is logged. In neither case does the subscriber init fail.
    const Row rows[] = {
        {"525 bytes", Bytes(525, 0), true, false},
        {"one id counted, none held", record_of(526, 1, {}), true, false},
        {"two ids counted, one held", record_of(528, 2, {3}), true, false},
        {"largest count", record_of(530, 0xFFFFFFFFu, {3, 4}), true, false},
        {"no ids", record_of(526, 0, {}), false, false},
        {"one id held", record_of(528, 1, {3}), false, true},
    };
    for (const Row &row : rows) {
        // A plain TEST without the fixture, since SetUp would touch the library before the fork.
        // Everything the library needs is set up inside the child, and what is not released there
        // goes away when it exits.
        const bool passed = passes_in_fresh_process([&] {
            pf_set_srv_type(3);
            pf_set_vdc(kVdc);
            uint32_t q = mts_queue_open(kSap, kVdc, 0);
            uint32_t opcode = kAlphaOpc;
            qorm_sdb_desc_t d{};
            d.uri = const_cast<char *>("alpha");
            d.num_up_opc = 1;
            d.up_opc = &opcode;
            d.cr_del_opc = kCrDelOpc;
            d.vdc_id = kVdc;
            qorm_sdb_pblr_init_arg_t p{1, 0, 0, 0, &d};
            ASSERT_EQ(qorm_sdb_publisher_lib_init(&p), 0u);
            sdb_vdcmgr_t *mgr = sdb_vdcmgr_new(900, kVdc);
            ASSERT_NE(mgr, nullptr);
            // The raw map must be in place before the subscriber init, because that is when it is
            // read.
            ASSERT_EQ(sdb_vdcmgr_set_raw(mgr, row.rec.data(), static_cast<uint32_t>(row.rec.size())), 0u);
            qt::capture_debug();
            char suffix[] = "svc";
            qorm_sdb_sbcr_init_arg_t a{};
            a.flags = QORM_SBCR_READ_LATEST;
            a.pss_suffix = suffix;
            a.uuid = 77;
            a.num_q = 1;
            a.mts_q = &q;
            a.sdbq = q;
            uint32_t rc = 1;
            qt::capture_stdout([&] { rc = qorm_sdb_subscriber_init(&a); });
            EXPECT_EQ(rc, 0u) << row.name;
            EXPECT_EQ(errors("): No share map rcode[").size(), row.no_map ? 1u : 0u) << row.name;
            // The publisher filed alpha for VDC 2 only, so a record under VDC 3 can exist only if
            // the share map's id was used.
            EXPECT_EQ(record(full("alpha", 3)) != nullptr, row.shares) << row.name;
            sdb_vdcmgr_free(mgr);
        });
        EXPECT_TRUE(passed) << row.name;
    }
}

// ---- exported entry points refuse the null arguments they would follow ----

TEST_F(BadInput, NullArgumentsAreRefused) {
    msgs_.reserve(8);
    subscriber();
    qt::capture_debug();
    mts_msg_t *m = msg(kAlphaOpc, area({{full("alpha"), pub_context(full("alpha"))}}));
    qorm_sdb_info_t *alpha = record(full("alpha"));
    ASSERT_NE(alpha, nullptr);
    char buf[QORM_SDB_NAME_SIZE];
    uint32_t opcode = 1;
    qorm_sdb_desc_t no_uri{};
    no_uri.num_up_opc = 1;
    no_uri.up_opc = &opcode;
    // The first descriptor is good and the second has no uri. Publisher init must refuse the pair
    // as a whole, without filing "fine"; the record count after the loop checks this.
    qorm_sdb_desc_t descs[2] = {no_uri, no_uri};
    descs[0].uri = const_cast<char *>("fine");
    qorm_sdb_sbcr_init_arg_t sbcr = arg(QORM_SBCR_READ_TOKENS);
    // The empty needle matches every info event. Taken before the rows run, so that a summary line
    // written by any of them raises the count.
    const size_t infos_before = qt::hist_matching(QORM_EVENT_CODE(QORM_INFO_EVENT), "").size();
    qorm_sdb_save_ctx_arg_t request{kAlphaOpc, 0, m};
    const sdb_token_t token{4, reinterpret_cast<uint8_t *>(const_cast<char *>("tokn"))};
    fu_sdb_create_del_msg_t cd{1, nullptr};
    const void *data = nullptr;
    uint32_t len = 0, copy = 0;
    tlvu_field_itr_t itr{};

    struct Row {
        const char *name;
        std::function<uint32_t()> call;
        uint32_t rc;
    };
    // The expected result depends on the function: most give 15, some QORM_SYSERR_FAILURE, the
    // size functions 0xFFFFFFFF, and those for which null means there is nothing to do give 0.
    // Calls that return a pointer are turned into 0 for null and 1 otherwise. Whether a check was
    // recorded is not compared here.
    const Row rows[] = {
        {"subscriber init without argument", [&] { return qorm_sdb_subscriber_init(nullptr); }, 15},
        {"subscriber init without pss_suffix",
         [&] {
             qorm_sdb_sbcr_init_arg_t a = sbcr;
             a.pss_suffix = nullptr;
             return qorm_sdb_subscriber_init(&a);
         },
         15},
        {"subscriber init with a count but no queues",
         [&] {
             qorm_sdb_sbcr_init_arg_t a = sbcr;
             a.mts_q = nullptr;
             return qorm_sdb_subscriber_init(&a);
         },
         15},
        {"publisher init without argument", [&] { return qorm_sdb_publisher_lib_init(nullptr); }, 15},
        {"publisher init without descriptors",
         [&] {
             qorm_sdb_pblr_init_arg_t p{1, 0, 0, 0, nullptr};
             return qorm_sdb_publisher_lib_init(&p);
         },
         15},
        {"publisher init with a descriptor without uri",
         [&] {
             qorm_sdb_pblr_init_arg_t p{2, 0, 0, 0, descs};
             return qorm_sdb_publisher_lib_init(&p);
         },
         15},
        {"share notification", [&] { return qorm_sdb_process_share_unshare_notf(nullptr, sdbq_); }, 15},
        {"gsync snapshot without message", [&] { return qorm_sdb_gsync_snapshot(nullptr, "/gsync"); },
         QORM_SYSERR_FAILURE},
        {"gsync ready without message", [&] { return qorm_sdb_gsync_ready(nullptr, "/gsync"); }, QORM_SYSERR_FAILURE},
        {"gsync snapshot without directory", [&] { return qorm_sdb_gsync_snapshot(m, nullptr); }, QORM_SYSERR_FAILURE},
        {"gsync ready without directory", [&] { return qorm_sdb_gsync_ready(m, nullptr); }, 0},
        {"dispatch", [&] { return qorm_sdb_process_msg(sdbq_, nullptr); }, 15},
        {"payload get", [&] { return qorm_sdb_msg_payload_get(nullptr) == nullptr ? 0u : 1u; }, 0},
        {"save before drop", [&] { return qorm_pre_mts_drop(sdbq_, nullptr); }, 15},
        {"create/delete handler", [&] { return qorm_sdb_sharedb_create_del_msg_handler(sdbq_, nullptr); },
         QORM_SYSERR_FAILURE},
        {"first create/delete handler", [&] { return qorm_sdb_sharedb_create_del_msg_handler_old(sdbq_, nullptr); },
         QORM_SYSERR_FAILURE},
        {"create/delete context", [&] { return qorm_sdb_handle_create_del_msg(nullptr, 0); }, 15},
        {"populate without message", [&] { return populate_sdb_context(nullptr, nullptr, 0); }, 15},
        {"populate with a count but no entries", [&] { return populate_sdb_context(m, nullptr, 2); }, 15},
        {"answer handler", [&] { return qorm_sdb_sharedb_pblr_query_resp_msg_handler(sdbq_, nullptr); }, 15},
        {"save visit without record", [&] { return qorm_sdb_save_context(nullptr, &request); }, 15},
        {"save visit without request", [&] { return qorm_sdb_save_context(alpha, nullptr); }, 15},
        {"save step without request", [&] { return qorm_sdb_save_context_before_mts_drop(nullptr, 0); }, 0},
        {"opcode lookup without record", [&] { return qorm_is_opc_in_sdb_opc_list(nullptr, kAlphaOpc, nullptr); }, 0},
        {"store context without token", [&] { return qorm_sdb_store_context_to_pss(alpha->sdb_uri, nullptr); }, 0},
        {"store context without uri", [&] { return qorm_sdb_store_context_to_pss(nullptr, &token); },
         QORM_SYSERR_FAILURE},
        {"SDB library store without uri", [&] { return sdb_pss_store_context(nullptr, &token); }, 15},
        {"SDB library store without token", [&] { return sdb_pss_store_context(alpha->sdb_uri, nullptr); }, 15},
        {"SDB library store without message", [&] { return sdb_pss_store_context_in_msg(nullptr); }, 15},
        {"read token", [&] { return qorm_read_token_from_pss(nullptr); }, 15},
        {"find token", [&] { return qorm_find_token_in_pss(nullptr); }, 15},
        {"save token", [&] { return qorm_save_context_to_pss(nullptr); }, 15},
        {"delete token", [&] { return qorm_sdb_del_context_from_pss(alpha->sdb_uri, nullptr); }, QORM_SYSERR_FAILURE},
        {"name without uri", [&] { return qorm_sdb_get_name_w_buf(kVdc, nullptr, buf); }, 15},
        {"name without buffer", [&] { return qorm_sdb_get_name_w_buf(kVdc, "alpha", nullptr); }, 15},
        {"ring name without uri", [&] { return qorm_sdb_get_name(kVdc, nullptr) == nullptr ? 0u : 1u; }, 0},
        {"store name without buffer", [&] { return qorm_make_tokens_pss_uri(nullptr, 16, kVdc); }, 15},
        {"record without description", [&] {
             qorm_sdb_info_t *r = nullptr;
             return qorm_sdb_info_constructor(nullptr, &r);
         }, 15},
        {"record without output", [&] { return qorm_sdb_info_constructor(&descs[0], nullptr); }, 15},
        {"record description without uri", [&] {
             qorm_sdb_info_t *r = nullptr;
             return qorm_sdb_info_constructor(&no_uri, &r);
         }, 15},
        {"destroy without record", [&] { return qorm_sdb_info_destroy(nullptr); }, 15},
        {"open of a null uri", [&] { return qorm_sdb_sharedb_open(nullptr, nullptr); }, QORM_SYSERR_NOT_MAINTAINED},
        {"close of a null uri", [&] { return qorm_sdb_sharedb_close(nullptr, nullptr); }, QORM_SYSERR_FAILURE},
        {"publisher close of a null uri", [&] { return qorm_sdb_publisher_lib_close(nullptr); }, QORM_SYSERR_FAILURE},
        {"retry without argument", [&] { return qorm_sdb_subscriber_retry_sharedb_init(nullptr); },
         QORM_SYSERR_FAILURE},
        {"registration walk without record", [&] { return qorm_sdb_subscriber_sharedb_post_mts_init(nullptr, &sbcr); },
         15},
        {"open walk without record", [&] { return qorm_sdb_subscriber_sharedb_init(nullptr, &sbcr); }, 15},
        {"opcode registration without record",
         [&] { return qorm_sdb_subscriber_mts_opc_register(kVdc, sdbq_, mts_q_, 1, nullptr); }, 15},
        {"query handler registration without record",
         [&] { return qorm_sdb_subscriber_register_pblr_query_handler(kVdc, sdbq_, mts_q_, 1, nullptr); }, 15},
        {"update header defaults", [&] { return fu_sdb_update_msg_hdr_default_init(nullptr); }, 15},
        {"create/delete defaults", [&] { return fu_sdb_create_del_msg_default_init(nullptr); }, 15},
        {"uri size without record", [&] { return fu_sdb_create_del_uri_get_tlv_data_sz(nullptr); }, 0xFFFFFFFFu},
        {"uri size without uri", [&] { return fu_sdb_create_del_uri_get_tlv_data_sz(&cd); }, 0xFFFFFFFFu},
        {"uri to TLV without uri", [&] { return fu_sdb_create_del_uri_to_tlv(&cd, nullptr, &data, &len, &copy); }, 15},
        {"uri to TLV without outputs", [&] { return fu_sdb_create_del_uri_to_tlv(&cd, nullptr, nullptr, nullptr, nullptr); },
         15},
        {"uri to record without record", [&] { return fu_sdb_create_del_uri_to_struct(nullptr, "x"); }, 15},
        {"uri to record without data", [&] { return fu_sdb_create_del_uri_to_struct(&cd, nullptr); }, 15},
        {"TLV size of no record", [&] { return fu_sdb_create_del_msg_get_tlv_sz(nullptr); }, 0xFFFFFFFFu},
        {"field walk without bytes", [&] { return fu_sdb_create_del_msg_field_itr_init(&itr, nullptr, 8, 0, 0); },
         TLVU_ERR_ARG},
        {"bounded format without buffer", [&] { return static_cast<uint32_t>(fu_scnprintf(nullptr, 8, "%d", 1)); }, 0},
        {"bounded format without format", [&] { return static_cast<uint32_t>(fu_scnprintf(buf, 8, nullptr)); }, 0},
        {"record print", [&] { return qorm_sdb_dbg_print(nullptr, 1); }, 0},
        {"VDC of no message", [&] { return static_cast<uint32_t>(qorm_vdc_id_get(nullptr)); }, 0},
    };
    const auto before = snapshot();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome o = observe(row.call);
        EXPECT_EQ(o.rc, row.rc);
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(adb_count(qorm_sdb_sharedb), before.size());
    // A descriptor without uri is refused before the summary line is formatted.
    EXPECT_EQ(qt::hist_matching(QORM_EVENT_CODE(QORM_INFO_EVENT), "").size(), infos_before);
    EXPECT_EQ(qt::capture_stdout([] { qorm_hist_print_event(nullptr, 0, QORM_ERROR_EVENT, 0, 0, 0); }),
              "NULL buffer pointer\n");
    const rel::Faults faults = rel::null_text_faults();
    EXPECT_TRUE(faults.empty()) << rel::join(faults);
}

// ---- standby sync names that do not fit ----

TEST_F(BadInput, TransferFileNamesThatDoNotFitAreRefused) {
    msgs_.reserve(4);
    // The two token stores are made directly, without a subscriber init: VDC 2 plays the active
    // side and VDC 3 the standby.
    for (uint16_t v : {2, 3}) {
        qorm_global_info[v].flags = QORM_SBCR_READ_TOKENS;
        ASSERT_EQ(create_pss2save_sdb_token(v, 0), 0u);
    }
    auto put = [](uint16_t v, const std::string &key, const std::string &value) {
        const pss2_datum_t k{key.data(), static_cast<uint32_t>(key.size())};
        const pss2_datum_t val{value.data(), static_cast<uint32_t>(value.size())};
        ASSERT_EQ(pss2_store(qorm_global_info[v].tokens_pss, &k, &val), 0u);
    };
    auto has = [](uint16_t v, const std::string &key) {
        const pss2_datum_t k{key.data(), static_cast<uint32_t>(key.size())};
        uint32_t error = 0;
        // Only the error matters, and 0 means the key is present; the fetched value is not looked
        // at.
        pss2_fetch(qorm_global_info[v].tokens_pss, &k, &error);
        return error == 0;
    };
    // Each store gets a key the other lacks, so a transfer shows twice: ea appears in VDC 3, and
    // ec disappears from it.
    put(2, "ea", "active");
    put(3, "ec", "standby");
    // The VDC byte is 0 in both messages; the sender's node, in VDC 2 or 3, picks the store.
    mts_msg_t *active = msg(100, {}, 0, 2);
    mts_msg_t *standby = msg(100, {}, 0, 3);
    // "<directory>/<prefix>_sdb_tokens" must fit 254 characters.
    const size_t room = 254 - (std::string("/") + sysmgr_file_prefix_get() + "_sdb_tokens").size();
    const std::string fits = "/" + std::string(room - 1, 'd');
    const std::string one_over = "/" + std::string(room, 'd');
    struct Row {
        const char *name;
        const char *dir;
        uint32_t snapshot;
    };
    const std::string far_over = "/" + std::string(300, 'x');
    const Row rows[] = {
        {"no directory", nullptr, QORM_SYSERR_FAILURE},
        {"name one character too long", one_over.c_str(), QORM_SYSERR_FAILURE},
        {"far too long", far_over.c_str(), QORM_SYSERR_FAILURE},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        pf_calls_reset();
        const Outcome snap = observe([&] { return qorm_sdb_gsync_snapshot(active, row.dir); });
        EXPECT_EQ(snap.rc, row.snapshot);
        EXPECT_TRUE(snap.asserted);
        // The two sides treat an unusable name differently: the snapshot fails, while ready gives
        // 0 and leaves the standby store as it was.
        const Outcome ready = observe([&] { return qorm_sdb_gsync_ready(standby, row.dir); });
        EXPECT_EQ(ready.rc, 0u);
        EXPECT_TRUE(has(3, "ec")) << "the standby store was touched";
        EXPECT_FALSE(has(3, "ea"));
        EXPECT_EQ(pf_calls("pss2_open"), 0u);
        EXPECT_EQ(pf_calls("pss2_snapshot"), 0u);
    }
    // The longest name that fits is used.
    EXPECT_EQ(qorm_sdb_gsync_snapshot(active, fits.c_str()), 0u);
    EXPECT_EQ(qorm_sdb_gsync_ready(standby, fits.c_str()), 0u);
    EXPECT_TRUE(has(3, "ea"));
    EXPECT_FALSE(has(3, "ec"));
}

// ---- a plugin map that is not there ----

int plugin_calls = 0;
void plugin_handler() { ++plugin_calls; }

TEST_F(BadInput, PluginMapWithoutEntriesReportsEntryZeroAndStops) {
    qt::capture_debug();
    qorm_plugin_handler_fn map[] = {plugin_handler, nullptr};
    struct Row {
        const char *name;
        qorm_plugin_handler_fn *map;
        uint16_t len;
        size_t no_element, valid, called, no_handler;
        int handler_calls;
    };
    // A missing map with three entries is reported once, at entry 0, and the walk ends there
    // instead of reporting three times. In the real map both elements count as valid, but only
    // entry 0 has a handler to call; the hole at entry 1 is reported and does no harm to the
    // result.
    const Row rows[] = {
        {"no map, three entries", nullptr, 3, 1, 0, 0, 0, 0},
        {"no map, no entries", nullptr, 0, 0, 0, 0, 0, 0},
        {"map of a handler and a hole", map, 2, 0, 2, 1, 1, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The recorded events and the call counter are cleared for each row, so the counts below
        // are those of one load.
        pf_records_clear();
        plugin_calls = 0;
        qorm_global_info[kVdc].plugin_map = row.map;
        qorm_global_info[kVdc].map_len = row.len;
        EXPECT_EQ(qorm_plugincb_apps_load_init(5, 0, 0), 0u);
        EXPECT_EQ(errors("): No valid element in map at entry: 0").size(), row.no_element);
        EXPECT_EQ(errors("): Valid Map element").size(), row.valid);
        EXPECT_EQ(errors("): Plugin map handler called successfully.").size(), row.called);
        EXPECT_EQ(errors("): No valid handler in map at entry: 1").size(), row.no_handler);
        EXPECT_EQ(plugin_calls, row.handler_calls);
    }
    // map is a local array, so the global record must not keep pointing at it once the test
    // returns and TearDown runs.
    qorm_global_info[kVdc].plugin_map = nullptr;
    qorm_global_info[kVdc].map_len = 0;
}

}  // namespace
