/* SPDX-License-Identifier: Apache-2.0 */
/*
 * quick_publisher: one SDB, N numbered updates (default 20), one every
 * 100 ms. It starts publishing once a subscriber has asked it for a token
 * (or after 3 s), answers token queries throughout, and stays 5 s after
 * the last update for late subscribers.
 *
 *   cc -std=c11 quick_publisher.c -o quick_publisher $(pkg-config --cflags --libs qorm_client_ver qorm_platform_testkit) -Wl,-rpath,$(pkg-config --variable=libdir qorm_client_ver)
 *   ./quick_publisher 20 &
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/sdb_publisher.h"
#include "platform/syserr.h"
#include "platform/sysmgr.h"
#include "qorm/qorm.h"
#include "quick.h"

static uint32_t queries;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Hand every waiting message to the library (it answers token queries), for `seconds`. */
static void serve(uint32_t q, double seconds) {
    mts_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.magic = MTS_MSG_MAGIC;
    const double end = now() + seconds;
    do {
        while (mts_queue_pending(q) > 0 && fu_mts_recv(q, &msg, NULL) == 0) {
            if (mts_opc_get(&msg) == QUICK_OPC_QUERY) ++queries;
            qorm_sdb_process_msg(q, &msg);
            qorm_pre_mts_drop(q, &msg);
            fu_mts_drop(q, &msg);
        }
        nanosleep(&(struct timespec){0, 5000000}, NULL);
    } while (now() < end);
}

static int fail(const char *what, uint32_t rc) {
    fprintf(stderr, "quick_publisher: %s: 0x%x (%s)\n", what, rc, syserr2str(rc));
    return 1;
}

int main(int argc, char **argv) {
    const uint32_t updates = argc > 1 ? (uint32_t)strtoul(argv[1], NULL, 10) : 20u;
    const uint32_t q = mts_queue_open(QUICK_SAP_PUBLISHER, sysmgr_vdc_get(), 0);
    if (q == 0) {
        perror("quick_publisher: mts_queue_open (is PLATFORM_ROOT a directory of yours?)");
        return 1;
    }

    /* File the SDB with the library, its opcodes registered on our queue. */
    fu_sdb_set_publisher(1);
    uint32_t up_opc = QUICK_OPC_UPDATE;
    qorm_sdb_desc_t desc;
    memset(&desc, 0, sizeof desc);
    static char sdb_name[] = QUICK_SDB; /* the descriptor takes a char * */
    desc.uri = sdb_name;
    desc.num_up_opc = 1;
    desc.up_opc = &up_opc;
    desc.cr_del_opc = QUICK_OPC_CREATE_DEL;
    desc.query_opc = QUICK_OPC_QUERY;
    qorm_sdb_pblr_init_arg_t pblr;
    memset(&pblr, 0, sizeof pblr);
    pblr.num_db = 1;
    pblr.flags = QORM_PBLR_REG_OPC;
    pblr.pblr_q = q;
    pblr.sdb_desc = &desc;
    uint32_t rc = qorm_sdb_publisher_lib_init(&pblr);
    if (rc != 0) return fail("qorm_sdb_publisher_lib_init", rc);

    /* Make the SDB live in the SDB library, afresh if an earlier run left it. */
    char full[QORM_SDB_NAME_SIZE];
    qorm_sdb_get_name_w_buf(0, QUICK_SDB, full);
    rc = sdb_pub_create(full);
    if (rc == SDB_ERR_EXISTS) {
        sdb_pub_destroy(full);
        rc = sdb_pub_create(full);
    }
    if (rc != 0) return fail("sdb_pub_create", rc);

    /* The library answers token queries; it dispatches only once the VDC's subscriber side is up. */
    rc = qorm_register_token_query_opc(q, QUICK_OPC_QUERY);
    if (rc != 0) return fail("qorm_register_token_query_opc", rc);
    static char suffix[] = "quick_pub";
    uint32_t queues[1] = {q};
    qorm_sdb_sbcr_init_arg_t sbcr;
    memset(&sbcr, 0, sizeof sbcr);
    sbcr.flags = QORM_SBCR_READ_LATEST;
    sbcr.pss_suffix = suffix;
    sbcr.num_q = 1;
    sbcr.mts_q = queues;
    sbcr.sdbq = q;
    rc = qorm_sdb_subscriber_init(&sbcr);
    if (rc != 0) return fail("qorm_sdb_subscriber_init", rc);

    /* An update: [context area (the SDB library's)][flag field][update header][our data]. */
    uint32_t ctx_len = 0;
    rc = sdb_get_context_len(full, &ctx_len);
    if (rc != 0) return fail("sdb_get_context_len", rc);
    fu_sdb_update_msg_hdr_t hdr;
    fu_sdb_update_msg_hdr_default_init(&hdr);
    hdr.fsm_offset = ctx_len + 4 + fu_sdb_update_msg_hdr_get_tlv_sz(&hdr);
    uint8_t data[4 + 64 + sizeof(quick_update_t)];
    memset(data, 0, sizeof data);
    data[0] = 0x1; /* flag field: the header follows */
    void *tlv = data + 4;
    uint32_t tlv_len = 0;
    rc = fu_sdb_update_msg_hdr_to_tlv(&hdr, &tlv, 64, &tlv_len, NULL, TLVU_OPT_SUPPLIED);
    if (rc != 0) return fail("fu_sdb_update_msg_hdr_to_tlv", rc);

    printf("quick_publisher: %s ready, waiting for a subscriber\n", full);
    fflush(stdout);
    for (double end = now() + 3.0; queries == 0 && now() < end;) serve(q, 0.05);

    for (uint32_t n = 1; n <= updates; ++n) {
        const quick_update_t u = {n, n * n};
        memcpy(data + 4 + tlv_len, &u, sizeof u);
        int32_t receivers = 0;
        rc = sdb_pub_publish(q, QUICK_OPC_UPDATE, full, data, 4 + tlv_len + (uint32_t)sizeof u, &receivers);
        if (rc != 0) return fail("sdb_pub_publish", rc);
        printf("quick_publisher: update %u published\n", n);
        fflush(stdout);
        serve(q, 0.1);
    }
    serve(q, 5.0);
    mts_queue_close(q);
    return 0;
}
