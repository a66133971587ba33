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
QORM_API uint32_t qorm_sdb_subscriber_init(qorm_sdb_sbcr_init_arg_t *arg);
QORM_API uint32_t qorm_sdb_subscriber_sharedb_post_mts_init(qorm_sdb_info_t *record, qorm_sdb_sbcr_init_arg_t *arg);
QORM_API uint32_t qorm_sdb_subscriber_sharedb_init(qorm_sdb_info_t *record, qorm_sdb_sbcr_init_arg_t *arg);
QORM_API uint32_t qorm_qry4token_and_create_sdbs(uint32_t queue, uint16_t vdc_id);
QORM_API uint32_t qorm_sdb_subscriber_retry_sharedb_init(qorm_sdb_sbcr_retry_arg_t *retry);
QORM_API uint32_t qorm_sdb_subscriber_sharedb_retry_init(qorm_sdb_info_t *record, qorm_sdb_sbcr_retry_arg_t *retry);

/* ---- opcode registration ---- */
QORM_API uint32_t qorm_sdb_subscriber_mts_opc_register(uint16_t vdc_id, uint32_t sdbq, uint32_t *mts_q, uint32_t num_q,
                                                       qorm_sdb_info_t *record);
QORM_API uint32_t qorm_sdb_subscriber_register_pblr_query_handler(uint16_t vdc_id, uint32_t sdbq, uint32_t *mts_q,
                                                                  uint32_t num_q, qorm_sdb_info_t *record);
QORM_API uint32_t qorm_is_mts_opc_registered(int16_t options);
QORM_API uint32_t qorm_is_mts_opc_persistent(int16_t options);

/* ---- token query to publishers ---- */
QORM_API uint32_t qorm_query_pblr_for_token(uint32_t queue);
QORM_API uint32_t qorm_sdb_sharedb_pblr_query_resp_msg_handler(uint32_t queue, mts_msg_t *msg);

QORM_END_DECLS

#endif
