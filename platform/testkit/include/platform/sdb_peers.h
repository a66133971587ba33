/* SPDX-License-Identifier: Apache-2.0 */
/*
 * sdb_peers.h - scripted peers for tests: a fake publisher that answers
 * token queries, and a VDC manager that keeps the VDC share map.
 *
 * Each peer owns a transport queue. A test drives it in one of two ways:
 * pumped, where the peer does its work inside the test's calls
 * (sdb_fake_pub_pump, sdb_vdcmgr_pump), or started, where a thread of
 * its own does the same work until it is stopped. A started peer must not
 * be pumped. Every call is thread-safe against the peer's own thread.
 *
 * Token query (what the fake publisher reads): u32 uuid in host order,
 * then a 256-byte URI field that holds a NUL; 260 bytes in all. A query
 * shorter than 5 bytes, or without a NUL in the part of the field that is
 * there, is malformed: recorded, dropped, never answered.
 *
 * Answer: fu_mts_send_response(queue, area, length, query, 0), the
 * payload a context area (sdb.h) and nothing else; then the query is
 * dropped. Queries are handled one at a time in arrival order, so a late
 * answer holds back the ones after it.
 */
#ifndef PLATFORM_SDB_PEERS_H
#define PLATFORM_SDB_PEERS_H

#include <stdint.h>

#include "platform/platform_export.h"
#include "platform/sdb.h"

PF_BEGIN_DECLS

/*
 * The stand-in's wake-up for peers blocked in a receive; registered on
 * peers' queues only. sdb_dispatch consumes it too.
 */
#define SDB_OPC_PEER_WAKE 0xFDB1u

/* ---- fake publisher ---- */

typedef struct sdb_fake_pub sdb_fake_pub_t;

/* How the fake publisher treats a query. */
#define SDB_FAKE_ANSWER 0u    /* area {queried URI, its current context} (destroyed SDB: its last); no SDB: no answer */
#define SDB_FAKE_SILENT 1u    /* no answer */
#define SDB_FAKE_LATE 2u      /* as SDB_FAKE_ANSWER, after delay_ms (the peer waits: later queries wait too) */
#define SDB_FAKE_EMPTY 3u     /* an area of no entries */
#define SDB_FAKE_OTHER_URI 4u /* area {uri, that SDB's context} instead of the queried one */
#define SDB_FAKE_RAW 5u       /* raw[0..raw_len) as the payload, whatever it holds */

typedef struct sdb_fake_step {
    uint32_t mode;     /* SDB_FAKE_* */
    uint32_t delay_ms; /* SDB_FAKE_LATE */
    const char *uri;   /* SDB_FAKE_OTHER_URI; copied */
    const void *raw;   /* SDB_FAKE_RAW; copied */
    uint32_t raw_len;
} sdb_fake_step_t;

/* One query received, in arrival order. */
typedef struct sdb_fake_query {
    uint32_t uuid;        /* bytes 0..3 of the payload (0 when shorter) */
    char uri[256];        /* the URI field's string; "" for a malformed query */
    uint32_t payload_len;
    uint32_t malformed;   /* 1: not answered for that reason */
    uint32_t mode;        /* the step applied */
    uint32_t answered;    /* 1: a response was sent */
} sdb_fake_query_t;

/*
 * A fake publisher with a queue of its own (service `sap`, serving
 * `vdc`) on which `query_opc` (and SDB_OPC_PEER_WAKE) is registered with
 * options 0x11. Default step: SDB_FAKE_ANSWER. Null on failure.
 */
PF_API sdb_fake_pub_t *sdb_fake_pub_new(uint32_t sap, uint16_t vdc, uint32_t query_opc);

/* Stop it (when started), close its queue, free it. Null is harmless. */
PF_API void sdb_fake_pub_free(sdb_fake_pub_t *p);

PF_API uint32_t sdb_fake_pub_queue(const sdb_fake_pub_t *p);

/* The step for queries no pushed step covers. 0 or SDB_ERR_INVALID. */
PF_API uint32_t sdb_fake_pub_set_default(sdb_fake_pub_t *p, const sdb_fake_step_t *step);

/* Append a step for one query: pushed steps apply to the next queries in order. */
PF_API uint32_t sdb_fake_pub_push(sdb_fake_pub_t *p, const sdb_fake_step_t *step);

/*
 * Handle up to `max` queries waiting on the queue, waiting up to
 * `wait_ms` for them to come; returns how many were handled (malformed
 * ones included). Messages of other opcodes are dropped unhandled.
 */
PF_API uint32_t sdb_fake_pub_pump(sdb_fake_pub_t *p, uint32_t max, uint32_t wait_ms);

/* Handle queries in a thread of its own until stopped. 0, or SDB_ERR_INVALID when already started. */
PF_API uint32_t sdb_fake_pub_start(sdb_fake_pub_t *p);
/* Stop the thread and wait for it; the queue stays. */
PF_API void sdb_fake_pub_stop(sdb_fake_pub_t *p);

/* Wait until `n` queries have been handled, at most timeout_ms; the number handled. */
PF_API uint32_t sdb_fake_pub_wait(sdb_fake_pub_t *p, uint32_t n, uint32_t timeout_ms);

PF_API uint32_t sdb_fake_pub_query_count(const sdb_fake_pub_t *p);
/* Query i (0 = first). 0, or SDB_ERR_INVALID (no such query; *out zeroed). */
PF_API uint32_t sdb_fake_pub_query_at(const sdb_fake_pub_t *p, uint32_t i, sdb_fake_query_t *out);

/* ---- VDC manager ---- */

/* The VDC manager's SDB and the key of its share-map record (5 bytes). */
#define SDB_VDCMGR_URI "volatile:/dev/shm/vdc_mgr_sdb"
#define SDB_VDCMGR_SHARE_MAP_KEY "\x1C\0\0\0\0"
#define SDB_VDCMGR_SHARE_MAP_KEY_LEN 5u

/*
 * Share-map record, big-endian, packed: bytes 0..515 zero; 516..519 u32
 * `word516`; 520..521 u16 FCoE VDC; 522..525 u32 count; then count u16
 * VDC ids. 526 + 2 * count bytes.
 */
#define SDB_VDCMGR_SHARE_MAP_HEAD 526u

typedef struct sdb_vdcmgr sdb_vdcmgr_t;

/*
 * A VDC manager with a queue (service `sap`, serving `vdc`), its SDB
 * created when it does not exist (an existing one is kept with its
 * records). Null on failure.
 */
PF_API sdb_vdcmgr_t *sdb_vdcmgr_new(uint32_t sap, uint16_t vdc);

/* Stop it (when started), close its queue, free it; the SDB stays. Null is harmless. */
PF_API void sdb_vdcmgr_free(sdb_vdcmgr_t *m);

PF_API uint32_t sdb_vdcmgr_queue(const sdb_vdcmgr_t *m);

/* Write the share-map record listing `n` VDC ids (n <= 4096). */
PF_API uint32_t sdb_vdcmgr_set_share_map(sdb_vdcmgr_t *m, uint32_t word516, uint16_t fcoe_vdc, const uint16_t *ids,
                                         uint32_t n);
/* Write rec[0..len) as the share-map record, whatever it holds (short or lying records). */
PF_API uint32_t sdb_vdcmgr_set_raw(sdb_vdcmgr_t *m, const void *rec, uint32_t len);
/* Remove the share-map record. */
PF_API uint32_t sdb_vdcmgr_clear(sdb_vdcmgr_t *m);

/*
 * Send a share/unshare notification now from the manager's queue:
 * payload u32 oper, u32 n, n u16 ids, host order (8 + 2n bytes).
 * `opcode` is 20511 or 10263 as the test wants. *receivers may be null.
 * 0, SDB_ERR_SEND, SDB_ERR_INVALID.
 */
PF_API uint32_t sdb_vdcmgr_notify(sdb_vdcmgr_t *m, uint32_t opcode, uint32_t oper, const uint16_t *ids, uint32_t n,
                                  int32_t *receivers);

/* Post the same notification to be sent `delay_ms` from now, by the thread or by a pump. */
PF_API uint32_t sdb_vdcmgr_post(sdb_vdcmgr_t *m, uint32_t delay_ms, uint32_t opcode, uint32_t oper,
                                const uint16_t *ids, uint32_t n);

/* Send the posted notifications that are due; how many were sent. */
PF_API uint32_t sdb_vdcmgr_pump(sdb_vdcmgr_t *m);

/* Send posted notifications from a thread of its own, each when due, until stopped. */
PF_API uint32_t sdb_vdcmgr_start(sdb_vdcmgr_t *m);
PF_API void sdb_vdcmgr_stop(sdb_vdcmgr_t *m);

/* Posted notifications not sent yet. */
PF_API uint32_t sdb_vdcmgr_pending(const sdb_vdcmgr_t *m);

PF_END_DECLS

#endif
