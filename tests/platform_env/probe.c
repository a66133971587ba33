/* SPDX-License-Identifier: Apache-2.0 */
/*
 * probe.c - a service as a developer writes one, started by the tests
 * with an environment of their choosing.
 *
 *   probe listen OPC   open a queue (VDC 1), register OPC, say "listening",
 *                      wait up to 10 s for one message: "got OPC" (exit 0)
 *                      or "nothing" (exit 1)
 *   probe send OPC     send OPC from a queue of VDC 1: "receivers N"
 *   probe levels       the printer's answers for levels 100, 101 and
 *                      SDWRAP_LEVEL_PLATFORM, then one buginf text
 *   probe subscribe    a LATEST subscriber initialisation: "result R"
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "platform/fu.h"
#include "platform/mts.h"
#include "platform/mts_service.h"
#include "platform/sdwrap.h"
#include "qorm/qorm.h"

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const uint32_t opc = argc > 2 ? (uint32_t)strtoul(argv[2], NULL, 0) : 0;
    if (strcmp(argv[1], "listen") == 0) {
        const uint32_t q = mts_queue_open(0x7100, 1, 0);
        if (q == 0 || mts_options_set(q, opc, MTS_OPT_REGISTERED) != 0) return 3;
        printf("listening\n");
        fflush(stdout);
        mts_msg_t msg;
        memset(&msg, 0, sizeof msg);
        msg.magic = MTS_MSG_MAGIC;
        for (const double end = now() + 10; now() < end;) {
            if (fu_mts_recv(q, &msg, NULL) == 0) {
                printf("got %u\n", mts_opc_get(&msg));
                fu_mts_drop(q, &msg);
                return 0;
            }
        }
        printf("nothing\n");
        return 1;
    }
    if (strcmp(argv[1], "send") == 0) {
        const uint32_t q = mts_queue_open(0x7200, 1, 0);
        if (q == 0) return 3;
        printf("receivers %d\n", fu_mts_send_notify(q, opc, "x", 1, NULL));
        return 0;
    }
    if (strcmp(argv[1], "levels") == 0) {
        printf("%u %u %u\n", sdwrap_chk_int(100, 0, 0, 1) != 0, sdwrap_chk_int(101, 0, 0, 1) != 0,
               sdwrap_chk_int(SDWRAP_LEVEL_PLATFORM, 0, 0, 1) != 0);
        fflush(stdout);
        buginf(1, &sdwrap_dbg_modname, 0, "probe text\n");
        return 0;
    }
    if (strcmp(argv[1], "subscribe") == 0) {
        const uint32_t q = mts_queue_open(0x7300, 1, 0);
        if (q == 0) return 3;
        uint32_t queues[1] = {q};
        static char suffix[] = "probe";
        qorm_sdb_sbcr_init_arg_t arg;
        memset(&arg, 0, sizeof arg);
        arg.flags = QORM_SBCR_READ_LATEST;
        arg.pss_suffix = suffix;
        arg.num_q = 1;
        arg.mts_q = queues;
        arg.sdbq = q;
        printf("result %u\n", qorm_sdb_subscriber_init(&arg));
        return 0;
    }
    return 2;
}
