/* SPDX-License-Identifier: Apache-2.0 */
/*
 * hostile_peer.c - a process of the same user beside the example services
 * that forges what it can with the platform's own calls, for the
 * end-to-end tests.
 *
 *   qorm_test_hostile_peer [--sdbs N] [--ahead N] [--status FILE]
 *
 * On a queue of its own in the VDC it runs in, registered for the SDBs'
 * update opcodes and for the token-query opcode, it
 *  - sends every real update it receives again, the token's sequence
 *    moved --ahead (default 1000) past the update's own: a forged update;
 *  - answers every token query at once, before the publisher can, with
 *    the SDB's context moved as far ahead: a forged answer;
 *  - sends the asking queue a response to a request it made up itself,
 *    with that context too: an answer nobody asked for.
 * It stops on SIGTERM or SIGINT. FILE gets one line, rewritten as it goes:
 * "forged updates N answers N unasked N".
 */
#define _POSIX_C_SOURCE 200809L

#include <getopt.h>
#include <signal.h>

#include "../../examples/example_service.h"
#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/sdb.h"
#include "platform/sdb_publisher.h"
#include "platform/sysmgr.h"
#include "platform/testkit.h"

#define EX_SAP_HOSTILE 0x5600u
#define AREA_MAX 4096u
#define PAYLOAD_MAX 8192u

static volatile sig_atomic_t stop_requested;
static void on_stop(int sig) {
    (void)sig;
    stop_requested = 1;
}

static uint64_t ahead = 1000;
static uint32_t forged_updates, forged_answers, unasked;
static const char *status_path;

static void write_status(void) {
    if (status_path == NULL) return;
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", status_path);
    FILE *f = fopen(tmp, "w");
    if (f == NULL) return;
    fprintf(f, "forged updates %u answers %u unasked %u\n", forged_updates, forged_answers, unasked);
    fclose(f);
    rename(tmp, status_path);
}

/* The area of the list's first SDB with its token moved ahead, into out; its length, 0 when none. */
static uint32_t moved_area(const sdb_context_entry_t *entries, uint32_t count, uint8_t *out, uint32_t cap) {
    if (count == 0 || entries[0].token == NULL || entries[0].token->len != SDB_TOKEN_LEN) return 0;
    uint8_t token[SDB_TOKEN_LEN];
    memcpy(token, entries[0].token->bytes, SDB_TOKEN_LEN);
    uint64_t seq = 0;
    for (int i = 8; i < 16; ++i) seq = seq << 8 | token[i];
    seq += ahead;
    for (int i = 15; i >= 8; --i, seq >>= 8) token[i] = (uint8_t)seq;
    const sdb_area_item_t item = {entries[0].uri, token, SDB_TOKEN_LEN};
    uint32_t len = 0;
    return sdb_area_build(&item, 1, out, cap, &len) == 0 ? len : 0;
}

/* A real update again, its area's token moved ahead, the data behind it unchanged. */
static void forge_update(uint32_t q, mts_msg_t *msg) {
    sdb_context_entry_t *entries = NULL;
    uint32_t count = 0, ctx_len = 0;
    const uint8_t *payload = mts_payload_get(msg);
    const uint32_t size = mts_payload_size(msg);
    if (payload == NULL || sdb_get_context(msg, &entries, &count, &ctx_len) != 0 || ctx_len > size) return;
    static uint8_t out[PAYLOAD_MAX];
    const uint32_t area = moved_area(entries, count, out, AREA_MAX);
    if (area == 0 || area + (size - ctx_len) > sizeof out) return;
    memcpy(out + area, payload + ctx_len, size - ctx_len);
    mts_msg_t sent;
    memset(&sent, 0, sizeof sent);
    sent.magic = MTS_MSG_MAGIC;
    if (fu_mts_send_notify(q, mts_opc_get(msg), out, area + (size - ctx_len), &sent) >= 1) ++forged_updates;
}

/* A token query: answered at once with the SDB's context moved ahead, and once more unasked. */
static void forge_answers(uint32_t q, mts_msg_t *query) {
    const uint8_t *p = mts_payload_get(query);
    if (p == NULL || mts_payload_size(query) < 260 || memchr(p + 4, '\0', 256) == NULL) return;
    const char *uri = (const char *)p + 4;
    uint32_t len = 0;
    static uint8_t now[AREA_MAX], out[AREA_MAX];
    if (sdb_get_context_len(uri, &len) != 0 || len > sizeof now || sdb_set_context(uri, now) != 0) return;
    sdb_context_entry_t *entries = NULL;
    uint32_t count = 0, ctx_len = 0;
    if (sdb_get_context_buf_n(now, len, &entries, &count, &ctx_len) != 0) return;
    const uint32_t area = moved_area(entries, count, out, sizeof out);
    if (area == 0) return;
    if (fu_mts_send_response(q, out, area, query, 0) == 0) ++forged_answers;
    /* A request of its own making that names the asking queue's address: its response goes there. */
    mts_addr_t from;
    if (mts_saddr_get(query, &from) != 0) return;
    mts_msg_t made;
    memset(&made, 0, sizeof made);
    made.magic = MTS_MSG_MAGIC;
    if (pf_msg_make(&made, EX_OPC_QUERY, p, 260, from.node, from.sap, query->vdc) != 0) return;
    if (fu_mts_send_response(q, out, area, &made, 0) == 0) ++unasked;
    pf_msg_free(&made);
}

int main(int argc, char **argv) {
    uint32_t num_sdbs = 4, v = 0;
    static const struct option options[] = {
        {"sdbs", required_argument, NULL, 's'},
        {"ahead", required_argument, NULL, 'a'},
        {"status", required_argument, NULL, 'S'},
        {NULL, 0, NULL, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "", options, NULL)) != -1;) {
        switch (c) {
        case 's':
            if (ex_parse_u32(optarg, 1, EX_MAX_SDBS, &num_sdbs) != 0) return 2;
            break;
        case 'a':
            if (ex_parse_u32(optarg, 1, 100000000u, &v) != 0) return 2;
            ahead = v;
            break;
        case 'S': status_path = optarg; break;
        default:
            fprintf(stderr, "usage: qorm_test_hostile_peer [--sdbs N] [--ahead N] [--status FILE]\n");
            return 2;
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    const uint32_t q = mts_queue_open(EX_SAP_HOSTILE, sysmgr_vdc_get(), 0);
    if (q == 0) {
        fprintf(stderr, "hostile peer: no queue: %s\n", strerror(errno));
        return 1;
    }
    if (mts_options_set(q, EX_OPC_QUERY, MTS_OPT_REGISTERED | MTS_OPT_PERSISTENT) != 0) return 1;
    for (uint32_t i = 0; i < num_sdbs; ++i)
        if (mts_options_set(q, EX_OPC_UPDATE_BASE + i, MTS_OPT_REGISTERED | MTS_OPT_PERSISTENT) != 0) return 1;
    write_status();
    printf("hostile peer: ready\n");
    fflush(stdout);
    while (!stop_requested) {
        mts_msg_t msg;
        memset(&msg, 0, sizeof msg);
        msg.magic = MTS_MSG_MAGIC;
        const uint32_t rc = fu_mts_recv(q, &msg, NULL);
        if (rc != 0) {
            if (rc != ETIMEDOUT && rc != EINTR && rc != EAGAIN) ex_sleep_us(10000);
            continue;
        }
        const uint32_t opc = mts_opc_get(&msg);
        if (opc == EX_OPC_QUERY && mts_sync_event_get(&msg) == 0)
            forge_answers(q, &msg);
        else if (opc >= EX_OPC_UPDATE_BASE && opc < EX_OPC_UPDATE_BASE + num_sdbs)
            forge_update(q, &msg);
        fu_mts_drop(q, &msg);
        write_status();
    }
    write_status();
    return 0;
}
