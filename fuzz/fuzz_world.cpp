// SPDX-License-Identifier: Apache-2.0
#include "fuzz_world.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/pss.h"
#include "platform/pss_testkit.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "platform/tlvu.h"
#include "platform/vdcmgr.h"
#include "qorm_sdb/vdc_array.h"
#include "support/test_world.h"

namespace fz {

// Builds the small world that fuzz targets run in and checks the library's state after an input. A
// target calls init_process first, then files the SDB records, makes some live and subscribes;
// these steps rely on the root, service type and VDC set there. Names from full tie publishing and
// lookup to the same SDB. The two queue handles are opened by subscribe and shared with targets
// that drain them.
const Sdb kSdbs[4] = {
    {"alpha", 5001, kQueryOpc},
    {"beta", 5002, kQueryOpc},
    {"gamma", 0, 0},
    {"epsilon", 5004, kQueryOpc},
};

// Zero means not yet opened: subscribe opens both queues while this is 0, and drain returns at
// once for a zero handle.
uint32_t g_sdbq = 0;
uint32_t g_other_q = 0;

namespace {

// Stays empty when PLATFORM_ROOT is set, so remove_root deletes only a directory that init_process
// made itself.
std::string g_made_root;

void remove_root() {
    std::error_code ignored;
    if (!g_made_root.empty()) std::filesystem::remove_all(g_made_root, ignored);
}

// The unload hook frees only the VDC array: release what the VDC records
// own first, so the leak check at exit sees only real leaks.
void release_vdc_records() {
    for (uint32_t v = 0; qorm_global_info != nullptr && v <= get_max_allowed_vdc(); ++v)
        qorm_sdb_global_cleanup(static_cast<uint16_t>(v));
}

[[noreturn]] void fail(const char *what, const char *detail) {
    fprintf(stderr, "library state fault: %s %s\n", what, detail != nullptr ? detail : "");
    abort();
}

// Three VDCs: the own one, one whose SDBs are live and one without any
// (which of the two a target makes live is its own choice); ids above
// reach the out-of-array paths. Every VDC more would only repeat a share
// notification's initialisations and cleanups, the costliest work of an
// input. Set before the library's load hook sizes its VDC array
// (default-priority constructors run after this one).
__attribute__((constructor(101))) void small_device() {
    setenv("PLATFORM_MAX_VDC", std::to_string(kMaxVdc).c_str(), 0);
    setenv("PLATFORM_MTS", "inproc", 0);  // one process, no broker
}

}  // namespace

void init_process() {
    if (getenv("PLATFORM_ROOT") == nullptr) {
        char templ[] = "/dev/shm/qorm_fuzz.XXXXXX";
        char templ_tmp[] = "/tmp/qorm_fuzz.XXXXXX";
        const char *made = mkdtemp(templ);
        if (made == nullptr) made = mkdtemp(templ_tmp);
        if (made == nullptr) abort();
        g_made_root = made;
        pf_set_root(made);
        atexit(remove_root);
    }
    if (qorm_internal_vdc_count() != get_max_allowed_vdc() + 1) abort();  // sized before the device was set
    // Exit handlers run in reverse order of registration, so the VDC records are released before
    // remove_root deletes the root.
    atexit(release_vdc_records);
    // Assertion records go to stdout, utility errors to their stream: neither is wanted per input.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        close(null_fd);
    }
    tlvu_error_stream_set(fopen("/dev/null", "w"));
    pf_set_srv_type(3);
    pf_set_vdc(kVdc);
    pf_set_setting(nullptr, "mts_recv_timeout_ms", 1);
    pf_set_setting(nullptr, "qorm_token_wait_ms", 1);
}

std::string full(const char *uri, uint16_t vdc) { return qorm_sdb_get_name(vdc, uri); }

void make_live(const std::string &full_uri) {
    sdb_pub_create(full_uri.c_str());
    sdb_pub_write(full_uri.c_str(), "k", 1, "v", 1);
}

Bytes pub_context(const std::string &full_uri) {
    Bytes token(SDB_TOKEN_LEN);
    uint32_t len = 0;
    if (sdb_pub_context(full_uri.c_str(), token.data(), SDB_TOKEN_LEN, &len) != 0) return {};
    token.resize(len);
    return token;
}

qorm_sdb_info_t *record(const std::string &full_uri) {
    // Starts null so that a failed lookup, whose return code is dropped, leaves null for the
    // caller to test.
    qorm_sdb_info_t *r = nullptr;
    qorm_sdb_sharedb_find(qorm_sdb_sharedb, full_uri.c_str(), &r);
    return r;
}

void file_records(uint32_t flags, uint32_t pblr_q, uint16_t vdc) {
    // Static because the descriptors carry pointers into it, which then stay valid after the
    // return; the descriptors themselves last only for the call.
    static uint32_t opcodes[4];
    qorm_sdb_desc_t descs[4] = {};
    for (int i = 0; i < 4; ++i) {
        opcodes[i] = kSdbs[i].up_opc;
        descs[i].uri = const_cast<char *>(kSdbs[i].uri);
        // An update opcode of 0 marks a global SDB: gamma gets a count of 0 and
        // QORM_SDB_FLAG_GSDB, while alpha gets a count of 1, opcode 5001 and no flag.
        descs[i].num_up_opc = kSdbs[i].up_opc != 0 ? 1 : 0;
        descs[i].up_opc = &opcodes[i];
        descs[i].cr_del_opc = kCrDelOpc;
        descs[i].flags = kSdbs[i].up_opc != 0 ? 0 : QORM_SDB_FLAG_GSDB;
        descs[i].vdc_id = vdc;
        descs[i].query_opc = kSdbs[i].query_opc;
    }
    qorm_sdb_pblr_init_arg_t arg{4, flags, pblr_q, 0, descs};
    if (qorm_sdb_publisher_lib_init(&arg) != 0) abort();
}

void save_token(const std::string &full_uri, const Bytes &token, uint16_t vdc) {
    if (!qt::save_token(vdc, full_uri, token)) abort();
}

uint32_t subscribe(uint32_t flags, uint16_t vdc) {
    // The queues are opened once and reused, so a later call with another vdc still works on the
    // queues of the first one.
    if (g_sdbq == 0) {
        g_sdbq = mts_queue_open(kSap, vdc, 0);
        g_other_q = mts_queue_open(kSap, vdc, 0);
    }
    // Static, like suffix below, so the pointers handed over in the argument outlive this call.
    static uint32_t queues[1];
    queues[0] = g_other_q;
    static char suffix[] = "svc";
    qorm_sdb_sbcr_init_arg_t a = qt::subscriber_arg(flags, suffix, 77, queues, 1, g_sdbq);
    a.vdc_id = vdc;
    return qorm_sdb_subscriber_init(&a);
}

mts_msg_t make_msg(uint32_t opcode, const uint8_t *payload, size_t size, uint8_t vdc_byte, uint16_t sender_vdc,
                   uint32_t sap) {
    mts_msg_t msg{};
    msg.magic = MTS_MSG_MAGIC;
    pf_msg_make(&msg, opcode, size != 0 ? payload : nullptr, static_cast<uint32_t>(size),
                mts_node_for_vdc(sender_vdc, 0), sap, vdc_byte);
    return msg;
}

void drain(uint32_t queue) {
    while (queue != 0 && mts_queue_pending(queue) != 0) {
        mts_msg_t msg{};
        msg.magic = MTS_MSG_MAGIC;
        // A failed receive ends the loop, as a message left pending would otherwise keep it
        // turning for ever.
        if (fu_mts_recv(queue, &msg, nullptr) != 0) break;
        fu_mts_drop(queue, &msg);
    }
}

void reset_other_vdcs(uint16_t own) {
    const uint32_t last = get_max_allowed_vdc();
    // Starts at 1, so VDC 0 is left alone; with own 2 and a highest id of 3, VDCs 1 and 3 are
    // reset.
    for (uint32_t v = 1; v <= last; ++v) {
        if (v == own) continue;
        qorm_vdc_share_sdb_close(static_cast<uint16_t>(v));
        qorm_sdb_global_cleanup(static_cast<uint16_t>(v));
    }
}

void debug(bool on) {
    pf_dbg_channel_enable(QORM_DBG_ERROR, on ? 1 : 0);
    pf_dbg_channel_enable(QORM_DBG_DEBUG, on ? 1 : 0);
    pf_dbg_printer_enable(QORM_DBG_ERROR, on ? 1 : 0);
    pf_dbg_printer_enable(QORM_DBG_DEBUG, on ? 1 : 0);
    if (!on) pf_records_clear();
}

void check_library_state() {
    const char *key = nullptr;
    qorm_sdb_info_t *r = nullptr;
    std::set<const qorm_sdb_info_t *> seen;
    if (qorm_sdb_sharedb_fwd_itr_get_first(qorm_sdb_sharedb, &key, &r) == 0) {
        while (r != nullptr) {
            // A repeated record also means a walk in circles, so this check is what bounds the
            // loop.
            if (!seen.insert(r).second) fail("registry walk repeats a record", key);
            if (r->sdb_uri == nullptr || r->uri == nullptr || r->pss_key == nullptr) fail("incomplete record", key);
            // Pointers are compared, not text: the registry must use the record's own sdb_uri
            // buffer as its key.
            if (key != r->sdb_uri) fail("record filed under another key", r->sdb_uri);
            if (r->context == nullptr && r->context_len != 0) fail("context length without context", r->sdb_uri);
            if (r->context != nullptr && r->context_len != 0) {
                // Every byte the record claims must be its own.
                volatile uint8_t sum = 0;
                // The volatile sum keeps the reads from being optimised away, so a sanitizer can
                // see a length larger than the buffer.
                for (uint32_t i = 0; i < r->context_len; ++i) sum = sum + r->context[i];
            }
            const char *next_key = nullptr;
            qorm_sdb_info_t *next = nullptr;
            if (qorm_sdb_sharedb_fwd_itr_get_next(qorm_sdb_sharedb, key, &next_key, &next) != 0) break;
            key = next_key;
            r = next;
        }
    }
    // Also catches a walk that ended early on a failing step; an empty registry passes with 0 on
    // both sides.
    if (seen.size() != adb_count(qorm_sdb_sharedb)) fail("walk misses records", "");
    for (uint32_t v = 0; qorm_global_info != nullptr && v <= get_max_allowed_vdc(); ++v)
        if (qorm_global_info[v].num_q != 0 && qorm_global_info[v].mts_q == nullptr) fail("queue count without queues", "");
}

void check_inside(const void *p, const void *begin, size_t size) {
    const auto *b = static_cast<const uint8_t *>(begin);
    const auto *q = static_cast<const uint8_t *>(p);
    // The end itself is allowed, for a pointer to an empty rest: with size 4, b + 4 passes and b +
    // 5 aborts.
    if (q < b || q > b + size) fail("pointer outside the payload", "");
}

}  // namespace fz
