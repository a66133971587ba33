// SPDX-License-Identifier: Apache-2.0
// Create/delete announcements: the SDB opened on creation (from the
// context carried behind the record, in TOKEN mode) and closed on
// deletion; untrusted payloads consumed without acting on them.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include <string>

#include "msg/msg_fixture.h"
#include "msg/tlvu_leftover.h"
#include "platform/fu.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "support/testkit_helpers.h"

namespace {

// Feeds create and delete announcements to the library and checks the record's opened flag, its
// context, the stored token, the calls into the SDB library and the lines reported. A payload is a
// TLV record naming an action and a URI, optionally followed by an area of contexts. It goes
// either through the dispatcher qorm_sdb_process_msg or straight to one handler. In TOKEN mode a
// create opens from the carried context, while in LATEST mode the context is ignored. A bad
// payload or a failed open still counts as a consumed message; a null message is a failure.
constexpr uint32_t kUpdateOpc = 601;
constexpr uint32_t kCreateDelOpc = 700;

class CreateDelete : public MsgTest {
  protected:
    // Sets up the VDC with its read mode, then files a record and the create/delete handler and
    // opens the queue. Tests call it before making any message.
    qorm_sdb_info_t *subscriber(uint32_t flags) {
        make_subscriber(kVdc, flags);
        qorm_sdb_info_t *record = file_record("routes", {kUpdateOpc}, kCreateDelOpc);
        file_create_del_handler(kCreateDelOpc);
        open_queues({kCreateDelOpc});
        return record;
    }
    // Runs one handler directly on a message built here, without the dispatcher. Output is
    // swallowed because bad payloads may print, and the message is freed before the result is
    // returned.
    uint32_t handle_made(const Bytes &payload, qorm_msg_handler_fn handler = qorm_sdb_sharedb_create_del_msg_handler) {
        mts_msg_t msg = make_msg(kCreateDelOpc, payload);
        uint32_t rc = 0;
        qt::capture_stdout([&] { qt::capture_stderr([&] { rc = handler(1, &msg); }); });
        pf_msg_free(&msg);
        return rc;
    }
    static std::vector<std::string> lines(const std::string &needle) { return qt::hist_matching(0x1940001, needle); }
};

TEST_F(CreateDelete, AnnouncedCreateTakesTheContextOverThenOpensFromIt) {
    qorm_sdb_info_t *record = subscriber(QORM_SBCR_READ_TOKENS);
    ASSERT_EQ(sdb_pub_create(record->sdb_uri), 0u);
    ASSERT_EQ(sdb_pub_write(record->sdb_uri, "k", 1, "v", 1), 0u);
    mts_msg_t msg = announce_and_receive(kCreateDelOpc, FU_SDB_CREATE_DEL_ACTION_CREATE, record->sdb_uri);
    const auto size = mts_payload_size(&msg);
    // Built only for its length. The handler logs the size of the record alone beside that of the
    // whole payload, and the difference is the context area.
    const uint32_t tlv_size = static_cast<uint32_t>(create_del_tlv(1, record->sdb_uri).size());
    // Capturing starts after the announcement, so the counts below cover the handling only.
    qt::capture_debug();

    EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &msg), QORM_SYSERR_MSG_CONSUMED);
    // The record now holds the publisher's context, and the open that follows in the handler works
    // from it.
    EXPECT_EQ(context_of(record), pub_context(record->sdb_uri));
    EXPECT_NE(record->db_flags & QORM_SDB_FLAG_OPENED, 0u);
    sdb_stub_open_info_t info{};
    ASSERT_EQ(sdb_stub_open_info(record->sdb_uri, &info), 0u);
    EXPECT_EQ(info.open, 1u);
    EXPECT_EQ(info.token_mode, 1u);

    const std::string uri = record->sdb_uri;
    EXPECT_EQ(lines("opc 700 srcsap 300 len " + std::to_string(size)).size(), 1u);
    EXPECT_EQ(lines("createdelsz " + std::to_string(tlv_size) + " len " + std::to_string(size)).size(), 1u);
    EXPECT_EQ(lines("action 1 rcode[0] uri[" + uri + "]").size(), 1u);
    // The outcome goes to the debug log at error level as well, even with a result code of 0.
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_ERROR, "action 1 rcode[0] uri[" + uri + "]\n").size(), 1u);
    fu_mts_drop(sub_q_, &msg);

    // Deleted: closed again.
    ASSERT_EQ(sdb_pub_destroy(record->sdb_uri), 0u);
    msg = announce_and_receive(kCreateDelOpc, FU_SDB_CREATE_DEL_ACTION_DELETE, record->sdb_uri);
    EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &msg), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(record->db_flags & QORM_SDB_FLAG_OPENED, 0u);
    EXPECT_EQ(pf_calls("sdb_close"), 1u);
    EXPECT_EQ(lines("action 2 rcode[0] uri[" + uri + "]").size(), 1u);
    fu_mts_drop(sub_q_, &msg);
}

TEST_F(CreateDelete, LatestVdcOpensAndIgnoresTheContext) {
    qorm_sdb_info_t *record = subscriber(QORM_SBCR_READ_LATEST);
    ASSERT_EQ(sdb_pub_create(record->sdb_uri), 0u);
    mts_msg_t msg = announce_and_receive(kCreateDelOpc, FU_SDB_CREATE_DEL_ACTION_CREATE, record->sdb_uri);
    qt::capture_debug();
    EXPECT_EQ(qorm_sdb_process_msg(sub_q_, &msg), QORM_SYSERR_MSG_CONSUMED);
    // The announcement carried a context, but a LATEST reader must not keep it.
    EXPECT_EQ(record->context, nullptr);
    EXPECT_NE(record->db_flags & QORM_SDB_FLAG_OPENED, 0u);
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "vdcid 2. reading with LATEST. ignore token\n").size(), 1u);
    fu_mts_drop(sub_q_, &msg);
}

TEST_F(CreateDelete, RecordAloneOpensWithoutLookingForAContext) {
    qorm_sdb_info_t *record = subscriber(QORM_SBCR_READ_LATEST);
    ASSERT_EQ(sdb_pub_create(record->sdb_uri), 0u);
    EXPECT_EQ(handle_made(create_del_tlv(FU_SDB_CREATE_DEL_ACTION_CREATE, record->sdb_uri)), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_NE(record->db_flags & QORM_SDB_FLAG_OPENED, 0u);
    // The payload ends with the record, so neither lookup function may be called.
    EXPECT_EQ(pf_calls("sdb_get_context_buf_n") + pf_calls("sdb_get_context_buf"), 0u);
}

TEST_F(CreateDelete, ContextOfAnSdbNotFiledSkipsTheAction) {
    qorm_sdb_info_t *record = subscriber(QORM_SBCR_READ_TOKENS);
    ASSERT_EQ(sdb_pub_create(record->sdb_uri), 0u);
    qt::capture_debug();
    // The create record itself is sound and names a filed SDB. Only the context behind it names an
    // unknown URI, and that alone must stop the open.
    const Bytes payload = create_del_tlv(FU_SDB_CREATE_DEL_ACTION_CREATE, record->sdb_uri) +
                          area({{"volatile:/dev/shm/2/unfiled", Bytes(16, 4)}});
    EXPECT_EQ(handle_made(payload), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(pf_calls("sdb_open"), 0u);
    EXPECT_EQ(record->context, nullptr);
    EXPECT_TRUE(lines("action ").empty());
    EXPECT_EQ(qt::dbg_matching(QORM_DBG_DEBUG, "URI volatile:/dev/shm/2/unfiled not found rcode 0x").size(), 1u);
}

TEST_F(CreateDelete, OtherActionsDoNothingButAreStillReported) {
    qorm_sdb_info_t *record = subscriber(QORM_SBCR_READ_LATEST);
    qt::capture_debug();
    // Action 7 is neither create nor delete. It is reported with result code 0, so such a line
    // does not prove that anything was opened or closed.
    EXPECT_EQ(handle_made(create_del_tlv(7, record->sdb_uri)), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(pf_calls("sdb_open") + pf_calls("sdb_close"), 0u);
    EXPECT_EQ(lines("action 7 rcode[0] uri[" + std::string(record->sdb_uri) + "]").size(), 1u);
}

TEST_F(CreateDelete, FailedOpenIsReportedAndTheMessageStillConsumed) {
    qorm_sdb_info_t *record = subscriber(QORM_SBCR_READ_LATEST);  // the SDB was never created
    qt::capture_debug();
    EXPECT_EQ(handle_made(create_del_tlv(FU_SDB_CREATE_DEL_ACTION_CREATE, record->sdb_uri)), QORM_SYSERR_MSG_CONSUMED);
    // The open's own error code appears in the report in hex, while the handler's return value
    // hides it.
    EXPECT_EQ(lines("action 1 rcode[411a0000] uri[" + std::string(record->sdb_uri) + "]").size(), 1u);
    EXPECT_EQ(record->db_flags & QORM_SDB_FLAG_OPENED, 0u);
}

struct MalformedCase {
    const char *name;
    Bytes payload;
    const char *line;  // event-history line expected, or null
};

TEST_F(CreateDelete, MalformedPayloadsAreConsumedWithoutActing) {
    qorm_sdb_info_t *record = subscriber(QORM_SBCR_READ_TOKENS);
    ASSERT_EQ(sdb_pub_create(record->sdb_uri), 0u);
    const Bytes tlv = create_del_tlv(FU_SDB_CREATE_DEL_ACTION_CREATE, record->sdb_uri);
    const Bytes ctx = area({{record->sdb_uri, pub_context(record->sdb_uri)}});
    // The last byte of the record is the URI's terminator. Overwriting it keeps all lengths right
    // but leaves the string open-ended, with context bytes right behind it for a careless read to
    // run into.
    Bytes no_nul = tlv;
    no_nul[no_nul.size() - 1] = 'x';
    Bytes ctx_too_long = ctx;
    ctx_too_long[7] += 1;  // stated area length one beyond the payload

    // Every case must be consumed with nothing opened and no context kept. The area cut to 6 bytes
    // ends before byte 7, so its length field is itself incomplete. A null line means the history
    // is not searched for a particular code.
    const MalformedCase cases[] = {
        {"record cut short", Bytes(tlv.begin(), tlv.end() - 1), "rcode[41560005]"},
        {"uri without NUL", no_nul + ctx, "rcode[4156000b]"},
        {"context length beyond the payload", tlv + ctx_too_long, nullptr},
        {"context area cut short", tlv + Bytes(ctx.begin(), ctx.begin() + 6), nullptr},
        {"no payload", {}, "rcode[41560004]"},
    };
    for (const MalformedCase &c : cases) {
        SCOPED_TRACE(c.name);
        qt::capture_debug();
        // Restarts the call counters, so the zero checked below belongs to this case alone.
        pf_calls_reset();
        EXPECT_EQ(handle_made(c.payload), QORM_SYSERR_MSG_CONSUMED);
        EXPECT_EQ(pf_calls("sdb_open") + pf_calls("sdb_close"), 0u);
        EXPECT_EQ(record->context, nullptr);
        // An action line would mean that the handler got past decoding.
        EXPECT_TRUE(lines("action ").empty());
        if (c.line != nullptr) {
            const std::vector<std::string> found = lines(c.line);
            ASSERT_EQ(found.size(), 1u);
            // Searching backwards from position 0 is a starts-with test. The line bears the name
            // of the _ver handler although the plain one was called, so the plain one passes the
            // message on.
            EXPECT_EQ(found[0].rfind("qorm_sdb_sharedb_create_del_msg_handler_ver(", 0), 0u) << found[0];
        }
    }
    mts_msg_t msg = make_msg(kCreateDelOpc, tlv);
    // Called directly, the function returns the error that the handler turns into a consumed
    // message. An offset equal to the payload size leaves no bytes for a context area.
    EXPECT_EQ(qorm_sdb_handle_create_del_msg(&msg, static_cast<uint32_t>(tlv.size())), QORM_SYSERR_BAD_PAYLOAD);
    // An offset this close to the 32-bit limit wraps to 0 once 16 is added, so a bounds check by
    // plain addition would let it pass.
    EXPECT_EQ(qorm_sdb_handle_create_del_msg(&msg, 0xFFFFFFF0u), QORM_SYSERR_BAD_PAYLOAD);
    pf_msg_free(&msg);
}

// A TLV utility may leave a partly decoded record behind when it fails:
// nothing is opened or closed from a payload that did not decode, in
// either form of the handler, and what it left is released.
TEST_F(CreateDelete, ARecordLeftBehindByAFailedDecodeIsNotActedOn) {
    // LATEST mode needs no context, so the failed decode is all that stands between the leftover
    // record and an open.
    qorm_sdb_info_t *record = subscriber(QORM_SBCR_READ_LATEST);
    ASSERT_EQ(sdb_pub_create(record->sdb_uri), 0u);
    // The lambda captures nothing, so what it uses has to be static. Both values are assigned
    // again below because a static initialiser runs only once, even if the test is repeated.
    static std::string uri;
    uri = record->sdb_uri;
    static int made = 0;
    made = 0;
    qt::leave_record_on_failed_decode([]() -> void * {
        // The leftover is a complete create request for an SDB that exists; acting on it would
        // succeed and show up as an open.
        auto *left = static_cast<fu_sdb_create_del_msg_t *>(calloc(1, sizeof(fu_sdb_create_del_msg_t)));
        left->action = FU_SDB_CREATE_DEL_ACTION_CREATE;
        left->uri = strdup(uri.c_str());
        ++made;
        return left;
    });
    const Bytes tlv = create_del_tlv(FU_SDB_CREATE_DEL_ACTION_CREATE, record->sdb_uri);
    // One missing byte is enough to make the decode fail.
    const Bytes cut(tlv.begin(), tlv.end() - 1);
    for (qorm_msg_handler_fn handler :
         {qorm_sdb_sharedb_create_del_msg_handler, qorm_sdb_sharedb_create_del_msg_handler_old}) {
        pf_calls_reset();
        EXPECT_EQ(handle_made(cut, handler), QORM_SYSERR_MSG_CONSUMED);
        EXPECT_EQ(pf_calls("sdb_open") + pf_calls("sdb_close"), 0u);
        EXPECT_EQ(record->db_flags & QORM_SDB_FLAG_OPENED, 0u);
    }
    // Taken out again so that failed decodes in later tests leave nothing behind.
    qt::leave_record_on_failed_decode(nullptr);
    // One failed decode for each of the two handlers. With a count of 0 the checks in the loop
    // would have proved nothing.
    EXPECT_EQ(made, 2) << "the utility left a record each time";
}

TEST_F(CreateDelete, FirstFormNeverReadsAContextAndReportsOnlyFailures) {
    qorm_sdb_info_t *record = subscriber(QORM_SBCR_READ_LATEST);
    ASSERT_EQ(sdb_pub_create(record->sdb_uri), 0u);
    // The same unfiled context that makes the newer handler skip the action; here the open must go
    // ahead.
    const Bytes payload = create_del_tlv(FU_SDB_CREATE_DEL_ACTION_CREATE, record->sdb_uri) +
                          area({{"volatile:/dev/shm/2/unfiled", Bytes(16, 4)}});
    qt::capture_debug();
    EXPECT_EQ(handle_made(payload, qorm_sdb_sharedb_create_del_msg_handler_old), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_NE(record->db_flags & QORM_SDB_FLAG_OPENED, 0u);
    EXPECT_EQ(pf_calls("sdb_get_context_buf_n") + pf_calls("sdb_get_context_buf"), 0u);
    // A successful open leaves no history line in this form, unlike the newer one.
    EXPECT_TRUE(qt::hist_events().empty());

    // Opening it again: the SDB library already has it.
    record->db_flags &= ~QORM_SDB_FLAG_OPENED;
    EXPECT_EQ(handle_made(payload, qorm_sdb_sharedb_create_del_msg_handler_old), QORM_SYSERR_MSG_CONSUMED);
    EXPECT_EQ(lines("rcode[411a0003] uri[" + std::string(record->sdb_uri) + "]").size(), 1u);
}

TEST_F(CreateDelete, NullMessageIsAFailure) {
    qt::capture_debug();
    // A null message is not reported as consumed, since there was nothing to consume, and it
    // leaves no history line.
    EXPECT_EQ(qorm_sdb_sharedb_create_del_msg_handler(1, nullptr), QORM_SYSERR_FAILURE);
    EXPECT_EQ(qorm_sdb_sharedb_create_del_msg_handler_ver(1, nullptr), QORM_SYSERR_FAILURE);
    EXPECT_EQ(qorm_sdb_sharedb_create_del_msg_handler_old(1, nullptr), QORM_SYSERR_FAILURE);
    qt::capture_stdout([] { EXPECT_EQ(qorm_sdb_handle_create_del_msg(nullptr, 0), 15u); });
    EXPECT_TRUE(qt::hist_events().empty());
}


// Bytes the process's heap has handed out and not had back. Under the
// sanitizers the heap is theirs and this stays flat; their leak check
// covers that build.
size_t heap_in_use() { return mallinfo2().uordblks; }

// The values index carried_names in the test below, so their order must match it.
enum class Carried { kNone, kInside, kMalformed };

// One row of the table: what arrives, and the state expected after the message has been handled
// and dropped.
struct CreateDeleteCase {
    uint32_t mode;    // QORM_SBCR_READ_LATEST or QORM_SBCR_READ_TOKENS
    uint32_t action;  // FU_SDB_CREATE_DEL_ACTION_CREATE or _DELETE
    Carried context;
    bool open_after;
    bool stores;  // the VDC store then holds the publisher's token
};

// A create or delete message as the service handles it (dispatched, then
// saved before the drop), over both modes and every kind of context area.
TEST_F(CreateDelete, ModeActionAndContextDecideOpenFlagAndStoredToken) {
    constexpr uint32_t kCreate = FU_SDB_CREATE_DEL_ACTION_CREATE;
    constexpr uint32_t kDelete = FU_SDB_CREATE_DEL_ACTION_DELETE;
    constexpr uint32_t kLatest = QORM_SBCR_READ_LATEST;
    constexpr uint32_t kTokens = QORM_SBCR_READ_TOKENS;
    // In LATEST mode the action alone decides and nothing is stored. In TOKEN mode a create
    // without a usable context stays closed, and a malformed context stops the action altogether,
    // so a delete then leaves the SDB open. A sound context is stored even when the action is a
    // delete.
    const CreateDeleteCase cases[] = {
        {kLatest, kCreate, Carried::kNone, true, false},
        {kLatest, kCreate, Carried::kInside, true, false},
        {kLatest, kCreate, Carried::kMalformed, true, false},
        {kLatest, kDelete, Carried::kNone, false, false},
        {kLatest, kDelete, Carried::kInside, false, false},
        {kLatest, kDelete, Carried::kMalformed, false, false},
        {kTokens, kCreate, Carried::kNone, false, false},
        {kTokens, kCreate, Carried::kInside, true, true},
        {kTokens, kCreate, Carried::kMalformed, false, false},
        {kTokens, kDelete, Carried::kNone, false, false},
        {kTokens, kDelete, Carried::kInside, false, true},
        {kTokens, kDelete, Carried::kMalformed, true, false},
    };
    const char *carried_names[] = {"no context", "context inside the payload", "malformed context"};
    // The tokens store is open either way; the mode is what the VDC reads.
    make_subscriber(kVdc, kTokens);
    file_create_del_handler(kCreateDelOpc);
    int row = 0;
    for (const CreateDeleteCase &c : cases) {
        SCOPED_TRACE(std::string(c.mode == kLatest ? "LATEST" : "TOKEN") + (c.action == kCreate ? " create, " : " delete, ") +
                     carried_names[static_cast<int>(c.context)]);
        qorm_global_info[kVdc].flags = kLatest;  // opened (for a delete) without a token
        // Each row gets a record and an SDB of its own, so no flag or token carries over from the
        // row before.
        qorm_sdb_info_t *record = file_record("row" + std::to_string(row++), {kUpdateOpc}, kCreateDelOpc);
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(sdb_pub_create(record->sdb_uri), 0u);
        ASSERT_EQ(sdb_pub_write(record->sdb_uri, "k", 1, "v", 1), 0u);
        if (c.action == kDelete) {
            // A delete shows an effect only on an open SDB, so it is opened directly first.
            ASSERT_EQ(qorm_sdb_sharedb_open(nullptr, record), 0u);
            ASSERT_NE(record->db_flags & QORM_SDB_FLAG_OPENED, 0u);
        }
        // The mode under test is set only now, after the preparation that needed LATEST.
        qorm_global_info[kVdc].flags = c.mode;
        Bytes payload = create_del_tlv(c.action, record->sdb_uri);
        if (c.context != Carried::kNone) {
            Bytes ctx = area({{record->sdb_uri, pub_context(record->sdb_uri)}});
            if (c.context == Carried::kMalformed) ctx[7] += 1;  // stated area length one beyond the payload
            payload = payload + ctx;
        }
        // Builds a new message on every call, because each one is freed at the end. The drop hook
        // has to run after the dispatch and before the free, as the token is saved at that point.
        const auto handle = [&] {
            mts_msg_t msg = make_msg(kCreateDelOpc, payload);
            qt::capture_stdout([&] {
                qt::capture_stderr([&] {
                    EXPECT_EQ(qorm_sdb_process_msg(1, &msg), QORM_SYSERR_MSG_CONSUMED);
                    EXPECT_EQ(qorm_pre_mts_drop(1, &msg), 0u);
                });
            });
            pf_msg_free(&msg);
        };
        handle();
        EXPECT_EQ((record->db_flags & QORM_SDB_FLAG_OPENED) != 0, c.open_after);
        // Where nothing may be stored, the expected token is empty.
        EXPECT_EQ(stored_token(record), c.stores ? pub_context(record->sdb_uri) : Bytes());

        // Whatever the library decodes from a message it gives back: the
        // same message handled again and again leaves the heap as it was.
        // The first batch lets the stand-in's tables reach their size.
        for (int i = 0; i < 64; ++i) handle();
        // Captured records live on the heap too. They are cleared before both readings so that
        // they do not pass for growth.
        pf_records_clear();
        const size_t before = heap_in_use();
        for (int i = 0; i < 64; ++i) handle();
        pf_records_clear();
        // Over 64 messages, 16 bytes lost on each already add up to 1024 and fail the check, while
        // a small one-time allocation still fits.
        EXPECT_LT(heap_in_use(), before + 1024) << "grew by " << heap_in_use() - before;
    }
}

}  // namespace
