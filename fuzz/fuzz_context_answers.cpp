// SPDX-License-Identifier: Apache-2.0
// Token-query answers as sdb_get_context reads them: a context area whose
// entries name the world's SDBs (live, taken down, never made, another
// VDC's, no valid name) with tokens at, behind or ahead of each SDB's own,
// of another instance, of no valid form, or any 16 bytes; between inputs
// the SDBs move on, are taken down and made again. The area arrives as a
// real response to a query of ours. Checked on every input against what
// the SDBs issued, as this target read them from their publisher: the
// answer is refused as stale exactly when an entry with a token of the
// stand-in's form names an SDB that exists (or existed) by a context it
// never issued (another instance than its current one, or a sequence past
// its last commit); refused, it leaves every output zero. The same bytes
// as a notification, or as a buffer, are read without that check.
//
// Input: [world: u8] [flags: u8] [entries: u8] then per entry
//   [SDB: u8] [token form: u8] [delta: u8] (form 7: 16 token bytes follow)
//   world:  bits 0-1 0 nothing, 1 a commit, 2 taken down or made again
//           (a new instance), of SDB bits 2-3
//   flags:  bit 0 read the bytes as a notification first, bit 1 read the
//           answer twice, bit 2 service data after the area
//   SDB:    % 6: the three movable SDBs, one never made, one of VDC 3,
//           a URI that is no valid name
//   form:   % 8: its own, delta behind, delta + 1 ahead, another instance,
//           instance 0, delta % 32 bytes long (16 made 17), empty, raw
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_world.h"
#include "fuzz_input.h"
#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/sdb.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"

namespace {

[[noreturn]] void fault(const char *what) {
    fprintf(stderr, "context answer fault: %s\n", what);
    abort();
}

constexpr uint32_t kQueryOpc = fz::kQueryOpc;
constexpr uint32_t kResponderSap = fz::kSap + 1;
constexpr int kMovable = 3;

// An SDB as its publisher last told it: its current context, and whether it is live.
struct Known {
    std::string uri;
    bool exists = false;  // live or taken down: it has issued contexts
    bool live = false;
    uint64_t instance = 0, seq = 0;
};
std::vector<Known> g_sdbs;
uint32_t g_asker_q = 0, g_responder_q = 0;

uint64_t be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}
void put_be64(uint8_t *p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

void reread(Known &k) {
    uint8_t token[SDB_TOKEN_LEN];
    uint32_t len = 0;
    k.live = sdb_pub_context(k.uri.c_str(), token, sizeof token, &len) == 0 && len == SDB_TOKEN_LEN;
    if (!k.live) return;  // taken down: it keeps the context it had
    k.exists = true;
    k.instance = be64(token);
    k.seq = be64(token + 8);
}

void move_world(uint8_t world) {
    Known &k = g_sdbs[(world >> 2) % kMovable];
    switch (world & 3) {
    case 1:
        if (k.live) sdb_pub_write(k.uri.c_str(), "k", 1, "v", 1);
        break;
    case 2:
        if (k.live)
            sdb_pub_destroy(k.uri.c_str());
        else
            fz::make_live(k.uri);
        break;
    default:
        return;
    }
    reread(k);
}

using Reader = fz::Input;

// The check_list of the context-area target: a refusal leaves nothing, an entry list lies in its bound.
void check_outputs(uint32_t rc, sdb_context_entry_t *entries, uint32_t count, uint32_t ctx_len, uint32_t want_count,
                   uint32_t want_len) {
    if (rc != 0) {
        if (entries != nullptr || count != 0 || ctx_len != 0) fault("outputs set on a refusal");
        return;
    }
    if (entries == nullptr || count != want_count || ctx_len != want_len) fault("entry list not the area's");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fz::init_process();
    for (const char *u : {"alpha", "beta", "gamma"}) {
        Known k;
        k.uri = fz::full(u);
        fz::make_live(k.uri);
        g_sdbs.push_back(k);
    }
    g_sdbs.push_back(Known{fz::full("delta")});  // never made
    Known other{fz::full("alpha", 3)};
    fz::make_live(other.uri);
    g_sdbs.push_back(other);
    g_sdbs.push_back(Known{"volatile:/dev/shm/2/../alpha"});  // no valid name: never any SDB's
    for (Known &k : g_sdbs) reread(k);
    g_asker_q = mts_queue_open(fz::kAskerSap, fz::kVdc, 0);
    g_responder_q = mts_queue_open(kResponderSap, fz::kVdc, 0);
    if (g_asker_q == 0 || g_responder_q == 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader r{data, data + size};
    uint8_t world = 0, flags = 0, n = 0;
    if (!r.get(&world) || !r.get(&flags) || !r.get(&n)) return 0;
    move_world(world);
    n %= 5;

    std::vector<std::vector<uint8_t>> tokens(n);
    std::vector<sdb_area_item_t> items(n);
    bool never_issued = false;
    for (uint8_t i = 0; i < n; ++i) {
        uint8_t pick = 0, form = 0, delta = 0;
        if (!r.get(&pick) || !r.get(&form) || !r.get(&delta)) return 0;
        const Known &k = g_sdbs[pick % g_sdbs.size()];
        std::vector<uint8_t> &t = tokens[i];
        t.assign(SDB_TOKEN_LEN, 0);
        uint64_t instance = k.exists ? k.instance : 1, seq = k.seq;
        switch (form % 8) {
        case 1: seq = seq >= delta ? seq - delta : 0; break;
        case 2: seq += delta + 1u; break;
        case 3: instance ^= delta + 1u; break;
        case 4: instance = 0; break;
        default: break;
        }
        put_be64(t.data(), instance);
        put_be64(t.data() + 8, seq);
        if (form % 8 == 5) t.resize(delta % 32 == SDB_TOKEN_LEN ? SDB_TOKEN_LEN + 1 : delta % 32);
        if (form % 8 == 6) t.clear();
        if (form % 8 == 7 && !r.bytes(t.data(), SDB_TOKEN_LEN)) return 0;
        items[i] = sdb_area_item_t{k.uri.c_str(), t.data(), static_cast<uint32_t>(t.size())};
        // What the answer must not carry: a token of the stand-in's form that the SDB never issued.
        if (t.size() == SDB_TOKEN_LEN && be64(t.data()) != 0 && k.exists &&
            (be64(t.data()) != k.instance || be64(t.data() + 8) > k.seq))
            never_issued = true;
    }
    // At most 4 entries of short URIs and tokens, and the service data after them.
    static uint8_t area[4096];
    uint32_t len = 0;
    if (sdb_area_build(n != 0 ? items.data() : nullptr, n, area, sizeof area - 64, &len) != 0)
        fault("a valid area not built");
    const uint32_t area_len = len;
    if ((flags & 4) != 0) {
        memcpy(area + len, "service data", 12);
        len += 12;
    }

    sdb_context_entry_t *entries = nullptr;
    uint32_t count = 0, ctx_len = 0, rc = 0;
    if ((flags & 1) != 0) {
        mts_msg_t note = fz::make_msg(kQueryOpc, area, len, fz::kVdc, fz::kVdc);
        rc = sdb_get_context(&note, &entries, &count, &ctx_len);
        check_outputs(rc, entries, count, ctx_len, n, area_len);
        if (rc != 0) fault("a notification's area refused");
        pf_msg_free(&note);
    }

    // The query, as a subscriber's asker queue sends it, and the answer to it.
    mts_msg_t query = fz::make_msg(kQueryOpc, nullptr, 0, fz::kVdc, fz::kVdc, fz::kAskerSap);
    if (fu_mts_send_response(g_responder_q, area, len, &query, 0) != 0) fault("the answer not sent");
    pf_msg_free(&query);
    mts_msg_t answer{};
    answer.magic = MTS_MSG_MAGIC;
    fu_mts_recv_sel_t sel{};
    sel.w[0] = FU_MTS_SEL_SELECTIVE;
    sel.w[2] = FU_MTS_SEL_RESPONSE;
    if (fu_mts_recv(g_asker_q, &answer, &sel) != 0) fault("the answer not received");
    for (int pass = 0; pass < ((flags & 2) != 0 ? 2 : 1); ++pass) {
        rc = sdb_get_context(&answer, &entries, &count, &ctx_len);
        check_outputs(rc, entries, count, ctx_len, n, area_len);
        if (never_issued && rc != SDB_ERR_CONTEXT_STALE) fault("an answer with a context never issued taken");
        if (!never_issued && rc != 0) fault("an answer with issued contexts refused");
    }
    fu_mts_drop(g_asker_q, &answer);

    // The same bytes as a buffer: no check of what was issued.
    rc = sdb_get_context_buf_n(area, len, &entries, &count, &ctx_len);
    check_outputs(rc, entries, count, ctx_len, n, area_len);
    if (rc != 0) fault("a buffer's area refused");
    return 0;
}
