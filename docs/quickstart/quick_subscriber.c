/* SPDX-License-Identifier: Apache-2.0 */
/*
 * quick_subscriber: reads the quickstart's SDB in TOKEN mode until it has
 * seen update N (default 20); exits 1 after 30 s without one. The token of
 * every update it finished is saved, so a second run (or a run after
 * kill -9) goes on from there.
 *
 *   cc -std=c11 quick_subscriber.c -o quick_subscriber $(pkg-config --cflags --libs qorm_client_ver qorm_platform_testkit) -Wl,-rpath,$(pkg-config --variable=libdir qorm_client_ver)
 *   ./quick_subscriber 20
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/syserr.h"
#include "platform/sysmgr.h"
#include "qorm/qorm.h"
#include "quick.h"

static int fail(const char *what, uint32_t rc) {
    fprintf(stderr, "quick_subscriber: %s: 0x%x (%s)\n", what, rc, syserr2str(rc));
    return 1;
}

int main(int argc, char **argv) {
    const uint32_t last = argc > 1 ? (uint32_t)strtoul(argv[1], NULL, 10) : 20u;
    const uint32_t q = mts_queue_open(QUICK_SAP_SUBSCRIBER, sysmgr_vdc_get(), 0);
    if (q == 0) {
        perror("quick_subscriber: mts_queue_open (is PLATFORM_ROOT a directory of yours?)");
        return 1;
    }

    /* File the SDB we read (we are no publisher: no flags). */
    uint32_t up_opc = QUICK_OPC_UPDATE;
    qorm_sdb_desc_t desc;
    memset(&desc, 0, sizeof desc);
    static char sdb_name[] = QUICK_SDB; /* the descriptor takes a char * */
    desc.uri = sdb_name;
    desc.num_up_opc = 1;
    desc.up_opc = &up_opc;
    desc.cr_del_opc = QUICK_OPC_CREATE_DEL;
    desc.query_opc = QUICK_OPC_QUERY;
    qorm_sdb_pblr_init_arg_t files;
    memset(&files, 0, sizeof files);
    files.num_db = 1;
    files.sdb_desc = &desc;
    uint32_t rc = qorm_sdb_publisher_lib_init(&files);
    if (rc != 0) return fail("qorm_sdb_publisher_lib_init", rc);

    /* TOKEN mode: the SDB opens with its saved token, or asks the publisher for one. */
    static char suffix[] = "quick_sub";
    uint32_t queues[1] = {q};
    qorm_sdb_sbcr_init_arg_t arg;
    memset(&arg, 0, sizeof arg);
    arg.flags = QORM_SBCR_READ_TOKENS;
    arg.pss_suffix = suffix;
    arg.uuid = fu_global.uuid;
    arg.num_q = 1;
    arg.mts_q = queues;
    arg.sdbq = q;
    rc = qorm_sdb_subscriber_init(&arg);
    if (rc != 0) return fail("qorm_sdb_subscriber_init", rc);
    printf("quick_subscriber: reading %s until update %u\n", QUICK_SDB, last);
    fflush(stdout);

    mts_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.magic = MTS_MSG_MAGIC;
    uint32_t seen = 0;
    time_t heard = time(NULL);
    while (seen < last && time(NULL) - heard < 30) {
        rc = fu_mts_recv(q, &msg, NULL);
        if (rc == ETIMEDOUT || rc == EINTR || rc == EAGAIN) continue;
        if (rc != 0) return fail("fu_mts_recv", rc);
        qorm_sdb_process_msg(q, &msg); /* every message, first */
        if (mts_opc_get(&msg) == QUICK_OPC_UPDATE) {
            const uint8_t *payload = (const uint8_t *)mts_payload_get(&msg);
            const uint8_t *data = qorm_sdb_msg_payload_get(&msg); /* null: no update of ours */
            const uint32_t size = mts_payload_size(&msg);
            quick_update_t u;
            if (payload != NULL && data != NULL && data >= payload && (uint32_t)(data - payload) <= size &&
                size - (uint32_t)(data - payload) >= sizeof u) {
                memcpy(&u, data, sizeof u);
                printf("quick_subscriber: update %u, value %u\n", u.number, u.value);
                fflush(stdout);
                seen = u.number;
                heard = time(NULL);
            }
        }
        qorm_pre_mts_drop(q, &msg); /* the update's token is saved */
        fu_mts_drop(q, &msg);
    }
    mts_queue_close(q);
    if (seen < last) {
        fprintf(stderr, "quick_subscriber: update %u not seen within 30 s of the last one\n", last);
        return 1;
    }
    return 0;
}
