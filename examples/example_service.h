/* SPDX-License-Identifier: Apache-2.0 */
/*
 * example_service.h - what the example publisher and subscriber agree on:
 * service access points, opcodes, SDB names, the service's own data in an
 * update, and the small status files the demo reads.
 *
 * Both services are "local" services (one instance per VDC): each process
 * serves the VDC the platform says it runs in (sysmgr_vdc_get).
 */
#ifndef EXAMPLE_SERVICE_H
#define EXAMPLE_SERVICE_H

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Service access points of the two services, and of the stand-in supervisor queue (see EX_OPC_GSYNC). */
#define EX_SAP_PUBLISHER 0x5100u
#define EX_SAP_SUBSCRIBER 0x5200u
#define EX_SAP_SUPERVISOR 0x5300u

/* Opcodes. Every SDB has an update opcode of its own; query and create/delete opcodes are shared. */
#define EX_OPC_QUERY 3001u       /* token query, answered by the publisher */
#define EX_OPC_CREATE_DEL 3002u  /* create/delete announcements */
#define EX_OPC_GSYNC 3003u       /* the supervisor's standby-synchronisation request */
#define EX_OPC_GSYNC_REQ 3004u   /* supervisor pair: the standby instance asks the active one for its tokens */
#define EX_OPC_GSYNC_DONE 3005u  /* supervisor pair: the active's answer, once the transfer file is written */
#define EX_OPC_UPDATE_BASE 3100u /* + SDB index */

#define EX_MAX_SDBS 64u
#define EX_MAX_VDCS 8u /* VDCs one subscriber follows */

/* Partial URI of SDB i; the library completes it for the VDC. */
static inline void ex_sdb_uri(char *buf, size_t size, uint32_t i) { snprintf(buf, size, "demo_sdb%u", i); }

/*
 * The service's own data in an update, behind the context area, the flag
 * field and the update header. Numbers count from 1 per SDB, so a
 * subscriber sees at once what it missed or saw twice.
 */
#define EX_UPDATE_MAGIC 0x51444D55u /* "QDMU" */

typedef struct ex_update {
    uint32_t magic;
    uint16_t vdc;
    uint16_t sdb;    /* SDB index */
    uint32_t number; /* 1, 2, ... per SDB */
    uint32_t value;  /* what the update says; here derived from the number */
} ex_update_t;

static inline uint32_t ex_update_value(uint32_t sdb, uint32_t number) { return number * 2654435761u ^ sdb; }

/* The record where a publisher run with --content keeps its latest ex_update_t. */
#define EX_CONTENT_KEY "latest"
#define EX_CONTENT_KEY_LEN 6u

/* ---- small helpers ---- */

static inline int ex_parse_u32(const char *text, uint32_t min, uint32_t max, uint32_t *out) {
    char *end = NULL;
    errno = 0;
    unsigned long v = strtoul(text != NULL ? text : "", &end, 0);
    if (text == NULL || *text == '\0' || *end != '\0' || errno != 0 || v < min || v > max) return -1;
    *out = (uint32_t)v;
    return 0;
}

static inline double ex_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static inline void ex_sleep_us(long us) {
    struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static inline void ex_hex(const uint8_t *bytes, uint32_t len, char *out, size_t size) {
    size_t at = 0;
    out[0] = '\0';
    for (uint32_t i = 0; i < len && at + 3 <= size; ++i) at += (size_t)snprintf(out + at, size - at, "%02x", bytes[i]);
}

/*
 * Status file: one fixed-width text line per SDB, rewritten in place, so
 * that what a killed process last wrote is whole and readable (the demo
 * reads it with awk). A line: "sdb <i> <name1> <n1> <name2> <n2>".
 */
#define EX_STATUS_LINE 48

typedef struct ex_status {
    int fd;
    const char *name1, *name2;
} ex_status_t;

static inline int ex_status_write(const ex_status_t *st, uint32_t sdb, uint32_t v1, uint32_t v2) {
    if (st->fd < 0) return 0;
    char line[EX_STATUS_LINE + 1];
    int n = snprintf(line, sizeof line, "sdb %3u %s %10u %s %10u", sdb, st->name1, v1, st->name2, v2);
    if (n < 0 || n >= EX_STATUS_LINE) return -1;
    memset(line + n, ' ', (size_t)(EX_STATUS_LINE - 1 - n));
    line[EX_STATUS_LINE - 1] = '\n';
    return pwrite(st->fd, line, EX_STATUS_LINE, (off_t)sdb * EX_STATUS_LINE) == EX_STATUS_LINE ? 0 : -1;
}

/* Read back line `sdb` (a restarted process goes on from there); 0 when absent. */
static inline void ex_status_read(const ex_status_t *st, uint32_t sdb, uint32_t *v1, uint32_t *v2) {
    char line[EX_STATUS_LINE + 1] = {0};
    char n1[16], n2[16];
    unsigned idx = 0, a = 0, b = 0;
    *v1 = *v2 = 0;
    if (st->fd < 0 || pread(st->fd, line, EX_STATUS_LINE, (off_t)sdb * EX_STATUS_LINE) != EX_STATUS_LINE) return;
    if (sscanf(line, "sdb %u %15s %u %15s %u", &idx, n1, &a, n2, &b) == 5 && idx == sdb) {
        *v1 = a;
        *v2 = b;
    }
}

/* Open (create) a status file of `n` lines; values already there are kept. */
static inline int ex_status_open(ex_status_t *st, const char *path, uint32_t n, const char *name1,
                                 const char *name2) {
    st->fd = -1;
    st->name1 = name1;
    st->name2 = name2;
    if (path == NULL) return 0;
    st->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (st->fd < 0) return -1;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t a, b;
        ex_status_read(st, i, &a, &b);
        if (ex_status_write(st, i, a, b) != 0) return -1;
    }
    return 0;
}

#endif
