/* SPDX-License-Identifier: Apache-2.0 */
/*
 * sdb_publisher.h - the publisher's side of the SDB library, and the
 * stand-in's test hooks. (The client library never calls these; stand-in
 * publishers, peers and tests do.)
 *
 * Lifecycle of an SDB: sdb_pub_create makes it live, as a new instance
 * at sequence 0 with no records; every change (sdb_pub_write,
 * sdb_pub_delete, sdb_pub_publish) moves its context to the next
 * sequence; sdb_pub_destroy drops its records and change log but keeps
 * its last context, which sdb_set_context still answers with; a later
 * sdb_pub_create starts a new instance, so tokens of the old one no longer
 * resume (sdb_open answers them as described in sdb.h).
 *
 * Change log: sdb_pub_publish records each update notification (opcode,
 * the publisher's VDC, the exact payload) under its sequence; the latest
 * sdb_stub_set_log_limit entries (default 1024) are kept. A change made
 * without a notification (sdb_pub_write, sdb_pub_delete) moves the
 * context but leaves nothing to send again.
 *
 * Payloads the helpers build start with the context area of sdb.h:
 *   update:        area {uri, context after the change}, then the
 *                  service's data as given (flag field, update header and
 *                  data are the caller's bytes);
 *   create/delete: the create/delete record's TLV (the caller's bytes),
 *                  then the area {uri, current context (create) or last
 *                  context (delete)}.
 *
 * URIs follow sdb.h. Results are those of sdb.h: 0, or SDB_ERR_*.
 * Outputs are zeroed on entry and stay zero on failure. Thread-safe.
 */
#ifndef PLATFORM_SDB_PUBLISHER_H
#define PLATFORM_SDB_PUBLISHER_H

#include <stdint.h>

#include "platform/platform_export.h"
#include "platform/sdb.h"

PF_BEGIN_DECLS

/* ---- SDBs and their records ---- */

/* Make `uri` live: a new instance, no records. SDB_ERR_EXISTS when it is live already. */
PF_API uint32_t sdb_pub_create(const char *uri);

/* Destroy a live SDB (SDB_ERR_NOT_EXIST otherwise); its last context stays known. */
PF_API uint32_t sdb_pub_destroy(const char *uri);

/*
 * Write key -> value (replacing), or delete the record under key, in a
 * live SDB. Keys are 1 to 511 bytes; null data only with length 0.
 * Delete of a missing key: SDB_ERR_NO_RECORD, and the context stays.
 */
PF_API uint32_t sdb_pub_write(const char *uri, const void *key, uint32_t klen, const void *value, uint32_t vlen);
PF_API uint32_t sdb_pub_delete(const char *uri, const void *key, uint32_t klen);

/*
 * The current context of a live SDB, SDB_TOKEN_LEN bytes into
 * token[0..cap). *len is set to SDB_TOKEN_LEN also when cap is too small
 * (SDB_ERR_TOO_BIG, nothing written).
 */
PF_API uint32_t sdb_pub_context(const char *uri, uint8_t *token, uint32_t cap, uint32_t *len);

/* ---- context areas ---- */

/* One entry of an area built from given parts. */
typedef struct sdb_area_item {
    const char *uri;      /* NUL-terminated; 1 to SDB_AREA_MAX_URI - 1 characters */
    const uint8_t *token; /* may be null when token_len is 0 */
    uint32_t token_len;   /* at most SDB_AREA_MAX_TOKEN */
} sdb_area_item_t;

/*
 * Write the area of `items` (any URIs and tokens: tests build areas of
 * SDBs that do not exist, or of tokens of their own) into buf[0..cap).
 * *len is the area's size, set also when cap is too small
 * (SDB_ERR_TOO_BIG, nothing written; buf may be null then). SDB_ERR_INVALID
 * for items breaking the limits of sdb.h.
 */
PF_API uint32_t sdb_area_build(const sdb_area_item_t *items, uint32_t n, uint8_t *buf, uint32_t cap, uint32_t *len);

/*
 * The area of SDBs as they are: for each URI, its current context, or
 * its last one when destroyed (a delete notification's area);
 * SDB_ERR_NOT_EXIST for a URI no SDB ever had. Sizes as sdb_area_build.
 */
PF_API uint32_t sdb_pub_area(const char *const *uris, uint32_t n, uint8_t *buf, uint32_t cap, uint32_t *len);

/* ---- notifications ---- */

/*
 * Publish an update of `uri`: the context moves on, the payload (area,
 * then data[0..len)) is logged with `opcode` and the VDC `queue` serves
 * (mts_get_q_vdc), and sent from `queue` (as fu_mts_send_notify) to the
 * queues that registered `opcode` and to the SDB's subscribers (sdb.h,
 * sdb_open), once each. Whom it goes to is fixed in the store transaction
 * of the change and recorded in its log entry; it is sent after the
 * commit, and a receiver it did not reach is struck off again. *receivers (may be null) gets the
 * transport's count. 0 when sent, also to no receiver; SDB_ERR_SEND when the
 * transport refused it (the change and its log entry stay: a later
 * TOKEN open sends it again); SDB_ERR_SEND, with nothing stored, when the
 * transport knows no VDC of `queue`; SDB_ERR_NOT_EXIST for an SDB not live.
 */
PF_API uint32_t sdb_pub_publish(uint32_t queue, uint32_t opcode, const char *uri, const void *data, uint32_t len,
                                int32_t *receivers);

/*
 * Send again, from `queue`, the logged update notifications of the live
 * SDB `uri` whose sequence is above `after_seq`, oldest first, each as
 * it was first sent (opcode and exact payload). A publisher restarted
 * after a crash calls it for its last update, which it cannot know went
 * out: a receiver that had it gets it twice, with the same context.
 * *sent (may be null) gets how many went to the transport. 0; SDB_ERR_SEND
 * at the first one the transport refused (*sent counts those before);
 * SDB_ERR_NOT_EXIST for an SDB not live.
 */
PF_API uint32_t sdb_pub_resend(uint32_t queue, const char *uri, uint64_t after_seq, uint32_t *sent);

/*
 * Send a create or delete notification: tlv[0..tlv_len) (the
 * create/delete record as the client library encodes it), then the area
 * of sdb_pub_area for `uri`. Nothing is logged and the context stays.
 * Call it after sdb_pub_create, or after sdb_pub_destroy. Results as
 * sdb_pub_publish.
 */
PF_API uint32_t sdb_pub_announce(uint32_t queue, uint32_t opcode, const char *uri, const void *tlv, uint32_t tlv_len,
                                 int32_t *receivers);

/* ---- what the stand-in knows (tests) ---- */

#define SDB_STATE_NONE 0u      /* no SDB of that URI ever */
#define SDB_STATE_LIVE 1u
#define SDB_STATE_DESTROYED 2u

typedef struct sdb_pub_info {
    uint32_t state;     /* SDB_STATE_* */
    uint64_t instance;  /* of the current (or last) context */
    uint64_t seq;
    uint64_t floor;     /* tokens of a lower sequence cannot resume */
    uint64_t log_count; /* notifications in the change log */
} sdb_pub_info_t;

/* The SDB's state; 0 also for a URI no SDB ever had (state SDB_STATE_NONE). */
PF_API uint32_t sdb_pub_get_info(const char *uri, sdb_pub_info_t *info);

typedef struct sdb_stub_open_info {
    uint32_t open;        /* 1 while this process has it open */
    uint32_t token_mode;  /* opened with a token */
    uint32_t resynced;    /* the open started over from the current content */
    uint32_t redelivered; /* notifications the open sent again */
    uint32_t markers;     /* resync markers sdb_dispatch took since */
    uint32_t has_context; /* the process holds a context of it */
    uint8_t context[SDB_TOKEN_LEN]; /* that context */
} sdb_stub_open_info_t;

/* What this process holds of `uri`; all zero when nothing. 0 or SDB_ERR_INVALID. */
PF_API uint32_t sdb_stub_open_info(const char *uri, sdb_stub_open_info_t *info);

/*
 * The VDC the SDB's subscription of `queue` is for (the VDC its open went
 * by), into *vdc. SDB_ERR_NO_RECORD when the queue is no subscriber,
 * SDB_ERR_NOT_EXIST without the SDB's file, SDB_ERR_INVALID.
 */
PF_API uint32_t sdb_stub_subscription_vdc(const char *uri, uint32_t queue, uint16_t *vdc);

/*
 * Where the stand-in keeps `uri`'s subscriptions and its writers' marks:
 * the path of its own file into path[size] and the byte offset of the
 * SDB's block in it into *offset. The block, native u64 words: +8 the
 * commit under way (txnid in the low 48 bits, a writer's mark above),
 * +16 a write transaction under way, +32 the subscription table's head
 * (bits 0-15 the slots in use, bit 16 some kept in the file's tree
 * instead), +40 its 59 slots (queue << 32 | VDC << 16 | 0x5B51). 0,
 * SDB_ERR_NOT_EXIST without the SDB's file, SDB_ERR_INVALID.
 */
PF_API uint32_t sdb_stub_subscription_block(const char *uri, char *path, uint32_t size, uint64_t *offset);

/* Change-log length kept from now on (1 to 1048576; others: SDB_ERR_INVALID). */
PF_API uint32_t sdb_stub_set_log_limit(uint32_t entries);

/*
 * Back to a fresh process's state: nothing open, no context held, no
 * token remembered, the log limit at its default, every SDB file closed
 * (the files stay) and the stand-in's queues closed. Peers must be
 * stopped first.
 */
PF_API void sdb_stub_reset(void);

PF_END_DECLS

#endif
