/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_subscriber.h - subscriber initialisation, opcode registration and
 * the token query to publishers.
 */
#ifndef QORM_SUBSCRIBER_H
#define QORM_SUBSCRIBER_H

#include <stdint.h>

#include "qorm/qorm_types.h"
#include "platform/mts.h"

QORM_BEGIN_DECLS

/* How a subscriber reads, and what it owns. The library copies what it keeps (not the plugin map). */
typedef struct qorm_sdb_sbcr_init_arg {
    uint32_t flags;       /* exactly one of QORM_SBCR_READ_LATEST, QORM_SBCR_READ_TOKENS; may add QORM_SBCR_NO_OPC_REG */
    char *pss_suffix;     /* required */
    uint32_t uuid;        /* the service's uuid; 0 also means: do not read the VDC share map */
    uint32_t num_q;       /* entries of mts_q */
    uint32_t *mts_q;      /* the service's queues, probed for registered opcodes */
    uint32_t sdbq;        /* the service's own queue */
    int16_t mts_opt;      /* options for the service's opcodes; 0 and 0xFFFF: none given */
    uint16_t vdc_id;      /* 0 = current VDC; overwritten by a global service's initialisation */
    qorm_plugin_handler_fn *plugin_map;
    uint16_t map_len;
} qorm_sdb_sbcr_init_arg_t;

#define QORM_SBCR_RETRY_ALL 0x1u

typedef struct qorm_sdb_retry_uri {
    char *uri;
    uint32_t rcode; /* out */
} qorm_sdb_retry_uri_t;

typedef struct qorm_sdb_sbcr_retry_arg {
    uint32_t flags;  /* QORM_SBCR_RETRY_ALL: every SDB; else the URIs of uri_list */
    uint32_t num_uri;
    uint32_t rcode;  /* out */
    qorm_sdb_retry_uri_t *uri_list;
} qorm_sdb_sbcr_retry_arg_t;

/* ---- subscriber initialisation ---- */

/*
 * Initialise the current (or given) VDC, or every VDC present for a
 * service that serves all VDCs (arg->vdc_id then ends as the last one
 * found other than VDC 1). The result of the last VDC's initialisation:
 * 0; QORM_ERR_INVALID_ARG for a missing argument, pss_suffix or queue
 * array, bad read flags or a VDC outside the per-VDC array;
 * QORM_ERR_NO_MEMORY without memory; else the failing
 * step's result (e.g. that of fu_create_sdbs).
 */
QORM_API uint32_t qorm_sdb_subscriber_init(qorm_sdb_sbcr_init_arg_t *arg);

/* Registry-walk steps of one VDC's initialisation: register / open one record.
 * QORM_ERR_INVALID_ARG for a null argument, else 0. */
QORM_API uint32_t qorm_sdb_subscriber_sharedb_post_mts_init(qorm_sdb_info_t *record, qorm_sdb_sbcr_init_arg_t *arg);
QORM_API uint32_t qorm_sdb_subscriber_sharedb_init(qorm_sdb_info_t *record, qorm_sdb_sbcr_init_arg_t *arg);

/* Ask the publishers for missing tokens (the pass's result is only logged), then fu_create_sdbs: its result. */
QORM_API uint32_t qorm_qry4token_and_create_sdbs(uint32_t queue, uint16_t vdc_id);

/*
 * Open SDBs again: every filed one (QORM_SBCR_RETRY_ALL: the walk's
 * result, rcode keeps the last failure) or those of uri_list (the last
 * entry's open; failures also in the entry's rcode). QORM_SYSERR_FAILURE
 * for a missing argument or list.
 */
QORM_API uint32_t qorm_sdb_subscriber_retry_sharedb_init(qorm_sdb_sbcr_retry_arg_t *retry);
/* One record's retry; a failure goes to retry->rcode (retry may be null). Always 0. */
QORM_API uint32_t qorm_sdb_subscriber_sharedb_retry_init(qorm_sdb_info_t *record, qorm_sdb_sbcr_retry_arg_t *retry);

/* ---- opcode registration ---- */

/*
 * File the record's answer (TOKEN mode), create/delete, share/unshare
 * (once per process) and update opcodes with their handlers and set their
 * options on sdbq, as the VDC reads. 0; QORM_ERR_INVALID_ARG for a null
 * record or queue array; QORM_ERR_NO_MEMORY without memory;
 * QORM_ERR_OPTION_CHANGE when a registered update opcode cannot be
 * made persistent; else the registry's insert result. Other option
 * failures leave QORM_SYSERR_MTS_OPTIONS in the record's rcode.
 */
QORM_API uint32_t qorm_sdb_subscriber_mts_opc_register(uint16_t vdc_id, uint32_t sdbq, uint32_t *mts_q, uint32_t num_q,
                                                       qorm_sdb_info_t *record);
/* The answer opcode alone (TOKEN mode): filed, options 0x11 on sdbq.
 * 0, QORM_ERR_NO_MEMORY, QORM_ERR_INVALID_ARG or the insert's result. */
QORM_API uint32_t qorm_sdb_subscriber_register_pblr_query_handler(uint16_t vdc_id, uint32_t sdbq, uint32_t *mts_q,
                                                                  uint32_t num_q, qorm_sdb_info_t *record);
/* 1 when the options word (not -1) has the registered (0x10) / persistent (0x1) bit. */
QORM_API uint32_t qorm_is_mts_opc_registered(int16_t options);
QORM_API uint32_t qorm_is_mts_opc_persistent(int16_t options);

/* ---- token query to publishers ---- */

/*
 * Active supervisor, TOKEN-mode VDC of `queue`: ask the publisher of each
 * closed SDB of the VDC for its token and apply the answers in the order
 * asked. The wait is bounded by the platform setting "qorm_token_wait_ms"
 * (default 30000) and ends within the bound plus at most one receive slice
 * of the transport; a receive that fails at once is retried no more often
 * than every 5 ms, with a heartbeat after each receive. SDBs still
 * unanswered then stay closed and marked queried. 0 when nothing was awaited; QORM_SYSERR_MSG_CONSUMED after
 * answers; the registry walk's failure.
 */
QORM_API uint32_t qorm_query_pblr_for_token(uint32_t queue);
/* A publisher's answer: contexts populated, the first SDB opened and its token saved. QORM_SYSERR_MSG_CONSUMED. */
QORM_API uint32_t qorm_sdb_sharedb_pblr_query_resp_msg_handler(uint32_t queue, mts_msg_t *msg);

QORM_END_DECLS

#endif
