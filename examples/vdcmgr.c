/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vdcmgr.c - the VDC manager's part, for the demo and the tests: it keeps
 * the device's share map and tells services when VDCs are shared with
 * theirs or unshared. On a real device this is a platform service; here
 * it is the platform stand-in's VDC manager (platform/sdb_peers.h).
 *
 *   qorm_example_vdcmgr (--share IDS | --unshare IDS) [--vdc N] [--no-map] [--quiet]
 *
 * IDS is a comma-separated list of VDC ids, shared with (or unshared
 * from) the services of VDC N (default 1). The share map (read by a
 * service at its initialisation) is rewritten to list the VDCs shared
 * after this call, unless --no-map; then one share/unshare notification
 * is sent, and the program ends.
 */
#define _POSIX_C_SOURCE 200809L

#include <getopt.h>
#include <stdarg.h>

#include "example_service.h"
#include "platform/sdb_peers.h"
#include "platform/syserr.h"
#include "qorm/qorm.h"

#define EX_SAP_VDCMGR 0x5400u
#define MAX_IDS 64u

static const char usage_text[] =
    "usage: qorm_example_vdcmgr (--share IDS | --unshare IDS) [--vdc N] [--no-map] [--quiet]\n"
    "  --share IDS    share the VDCs IDS (comma-separated ids 1 to 256) with VDC N\n"
    "  --unshare IDS  unshare them\n"
    "  --vdc N        the VDC whose services are told (default 1)\n"
    "  --no-map       leave the share map as it is\n"
    "  --quiet        no result line\n"
    "  --help         this text\n";

/* A bad argument: one line saying which, and where the usage is. */
static void bad_arg(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
static void bad_arg(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "qorm_example_vdcmgr: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, " (--help for usage)\n");
    va_end(ap);
    exit(2);
}

static uint32_t parse_ids(const char *text, uint16_t *ids) {
    uint32_t n = 0;
    char buf[256];
    if (text == NULL || strlen(text) >= sizeof buf) bad_arg("VDC id list too long");
    strcpy(buf, text);
    for (char *save = NULL, *tok = strtok_r(buf, ",", &save); tok != NULL; tok = strtok_r(NULL, ",", &save)) {
        uint32_t v;
        if (n == MAX_IDS || ex_parse_u32(tok, 1, 256, &v) != 0)
            bad_arg("VDC ids are 1 to 256, at most %u of them, not \"%s\"", MAX_IDS, tok);
        ids[n++] = (uint16_t)v;
    }
    if (n == 0) bad_arg("no VDC id in \"%s\"", text);
    return n;
}

/* The share map as it stands: the VDCs listed. */
static uint32_t read_map(uint16_t *ids, uint32_t cap) {
    uint32_t rc = sdb_open(SDB_VDCMGR_URI, SDB_OPEN_SUBSCRIBE, 0, NULL, 0);
    if (rc != 0 && rc != SDB_ERR_ALREADY_OPEN) return 0;
    const uint8_t key[SDB_VDCMGR_SHARE_MAP_KEY_LEN] = {0x1C, 0, 0, 0, 0};
    const sdb_datum_t k = {key, sizeof key};
    const sdb_datum_t *d = sdb_read(SDB_VDCMGR_URI, &k, &rc);
    uint32_t n = 0;
    if (d != NULL && rc == 0 && d->len >= SDB_VDCMGR_SHARE_MAP_HEAD) {
        const uint8_t *p = d->data;
        const uint32_t listed = (uint32_t)p[522] << 24 | (uint32_t)p[523] << 16 | (uint32_t)p[524] << 8 | p[525];
        for (uint32_t i = 0; i < listed && n < cap && SDB_VDCMGR_SHARE_MAP_HEAD + 2 * (size_t)i + 2 <= d->len; ++i)
            ids[n++] = (uint16_t)(p[SDB_VDCMGR_SHARE_MAP_HEAD + 2 * i] << 8 | p[SDB_VDCMGR_SHARE_MAP_HEAD + 2 * i + 1]);
    }
    sdb_close(SDB_VDCMGR_URI);
    return n;
}

int main(int argc, char **argv) {
    uint16_t ids[MAX_IDS];
    uint32_t n = 0, oper = 0, owner = 1;
    int map = 1, quiet = 0;
    static const struct option options[] = {
        {"share", required_argument, NULL, 's'}, {"unshare", required_argument, NULL, 'u'},
        {"vdc", required_argument, NULL, 'v'},   {"no-map", no_argument, NULL, 'n'},
        {"quiet", no_argument, NULL, 'q'},       {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0},
    };
    opterr = 0; /* bad_arg says it in one line */
    for (int c; (c = getopt_long(argc, argv, ":", options, NULL)) != -1;) {
        switch (c) {
        case 's':
        case 'u':
            if (oper != 0) bad_arg("one --share or --unshare at a time");
            oper = c == 's' ? QORM_VDC_OPER_SHARE : QORM_VDC_OPER_UNSHARE;
            n = parse_ids(optarg, ids);
            break;
        case 'v':
            if (ex_parse_u32(optarg, 1, 256, &owner) != 0) bad_arg("--vdc wants a number from 1 to 256, not \"%s\"", optarg);
            break;
        case 'n': map = 0; break;
        case 'q': quiet = 1; break;
        case 'h': fputs(usage_text, stdout); return 0;
        case ':': bad_arg("%s needs a value", argv[optind - 1]);
        default: bad_arg("unknown option %s", argv[optind - 1]);
        }
    }
    if (optind < argc) bad_arg("unexpected argument \"%s\"", argv[optind]);
    if (oper == 0) bad_arg("--share or --unshare is needed");

    sdb_vdcmgr_t *m = sdb_vdcmgr_new(EX_SAP_VDCMGR, (uint16_t)owner);
    if (m == NULL) {
        fprintf(stderr, "vdcmgr: cannot start (no platform root or transport?)\n");
        return 1;
    }
    if (map) {
        uint16_t listed[MAX_IDS * 2];
        uint32_t count = read_map(listed, MAX_IDS);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t at = 0;
            while (at < count && listed[at] != ids[i]) ++at;
            if (oper == QORM_VDC_OPER_SHARE && at == count) listed[count++] = ids[i];
            if (oper == QORM_VDC_OPER_UNSHARE && at < count) listed[at] = listed[--count];
        }
        const uint32_t rc = sdb_vdcmgr_set_share_map(m, 0, 0, listed, count);
        if (rc != 0) {
            fprintf(stderr, "vdcmgr: share map not written: 0x%x (%s)\n", rc, syserr2str(rc));
            sdb_vdcmgr_free(m);
            return 1;
        }
    }
    int32_t receivers = 0;
    const uint32_t rc = sdb_vdcmgr_notify(m, MTS_OPC_VDC_SHARE_UNSHARE, oper, ids, n, &receivers);
    sdb_vdcmgr_free(m);
    if (rc != 0) {
        fprintf(stderr, "vdcmgr: notification not sent: 0x%x (%s)\n", rc, syserr2str(rc));
        return 1;
    }
    if (!quiet)
        printf("vdcmgr: %s %u VDC(s) with VDC %u; %d service(s) notified\n",
               oper == QORM_VDC_OPER_SHARE ? "shared" : "unshared", n, owner, receivers);
    return 0;
}
