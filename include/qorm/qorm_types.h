/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_types.h - result codes, flags and records shared by every part of
 * the client library.
 *
 * Records are plain C structs whose fields keep the documented order;
 * widths are the documented ones except for pointers, which are native.
 */
#ifndef QORM_TYPES_H
#define QORM_TYPES_H

#include <stdint.h>
#include <sys/time.h>

#include "qorm/qorm_export.h"
#include "platform/mts.h"

QORM_BEGIN_DECLS

/* ---- result codes ---- */
#define QORM_SUCCESS 0u
#define QORM_SYSERR_FAILURE 0x41270001u        /* missing record, wrong state */
#define QORM_SYSERR_MSG_CONSUMED 0x41270002u   /* the message has been fully handled */
#define QORM_SYSERR_NOT_MAINTAINED 0x41270003u /* URI not in the registry */
#define QORM_SYSERR_MTS_OPTIONS 0x41270008u    /* setting an opcode's MTS options failed */
#define QORM_SYSERR_BAD_PAYLOAD 0x41270009u    /* message without (valid) payload */
#define QORM_SYSERR_ERRNO_BASE 0x81270000u     /* | (errno & 0xFFF): a system call failed */
#define QORM_ERR_INVALID_ARG 15u               /* missing argument or bad flags */
#define QORM_ERR_NO_MEMORY 1u                  /* exhausted memory */
#define QORM_ERR_OPTION_CHANGE 16u             /* an option change failed */

/* ---- identities ---- */
#define QORM_HIST_UUID 404u
#define QORM_DEFAULT_VDC 1u

/* ---- subscriber read flags (qorm_vdc_info_t.flags) ---- */
#define QORM_SBCR_READ_LATEST 0x2u
#define QORM_SBCR_NO_OPC_REG 0x4u
#define QORM_SBCR_READ_TOKENS 0x8u

/* ---- SDB flags (qorm_sdb_info_t.db_flags, qorm_sdb_desc_t.flags) ---- */
#define QORM_SDB_FLAG_OPENED 0x1u        /* opened by this library */
#define QORM_SDB_FLAG_GSDB 0x2u          /* global SDB: no update opcodes */
#define QORM_SDB_FLAG_GGSDB 0x4u         /* kept only in the default VDC */
#define QORM_SDB_FLAG_TOKEN_QUERIED 0x8u /* a token query awaits its answer */

/* ---- message types of the message-handler registry ---- */
#define QORM_MSG_TYPE_UPDATE 1u
#define QORM_MSG_TYPE_CREATE_DEL 2u
#define QORM_MSG_TYPE_TOKEN_QUERY 3u
#define QORM_MSG_TYPE_SHARE_UNSHARE 4u

/* ---- opcodes the library registers by number ---- */
#define MTS_OPC_VDC_SHARE_UNSHARE 20511u
#define MTS_OPC_SYSMGR_VDC_GSYNC_DONE_SHARE 10263u

/* A plugin-map entry: a handler without arguments; 0 = no handler. */
typedef void (*qorm_plugin_handler_fn)(void);

/*
 * Per-VDC subscriber state; qorm_global_info is the array of these indexed
 * by VDC id (0 to the platform's maximum). All zero = no subscriber.
 */
typedef struct qorm_vdc_info {
    uint32_t sdbq;                 /* the subscriber's own MTS queue */
    uint32_t flags;                /* QORM_SBCR_* read flags */
    char *pss_suffix;              /* private copy of the caller's PSS suffix */
    uint32_t uuid;                 /* the service's uuid */
    uint32_t tokens_pss;           /* opened tokens store; 0 = none */
    uint32_t num_q;                /* entries of mts_q */
    uint32_t *mts_q;               /* MTS queue handles, owned */
    uint16_t mts_opt;              /* options of update opcodes; 0xFFFF = not given */
    qorm_plugin_handler_fn *plugin_map; /* the caller's plugin map, not copied */
    uint16_t map_len;              /* entries of plugin_map */
    uint32_t is_subscriber_init_done : 1;
} qorm_vdc_info_t;

/* A caller's description of one SDB. */
typedef struct qorm_sdb_desc {
    char *uri;           /* partial URI; required */
    uint32_t num_up_opc; /* update opcodes; non-zero unless global */
    uint32_t cr_del_opc; /* create/delete opcode */
    uint32_t *up_opc;    /* num_up_opc update opcodes */
    uint32_t flags;      /* QORM_SDB_FLAG_GSDB, QORM_SDB_FLAG_GGSDB; 0x1 ignored */
    uint32_t reserved;   /* not read */
    uint16_t vdc_id;     /* 0 = current VDC */
    uint32_t query_opc;  /* publisher's token-query opcode; 0 = none */
} qorm_sdb_desc_t;

/* One SDB known to the library, in one VDC. */
typedef struct qorm_sdb_info {
    uint16_t vdc_id;
    uint32_t db_flags;     /* QORM_SDB_FLAG_* */
    char *uri;             /* partial URI (strdup) */
    char *sdb_uri;         /* full URI (strdup); the registry key */
    char *pss_key;         /* 'e' + sdb_uri + NUL; tokens-store key */
    uint32_t pss_key_size; /* strlen(sdb_uri) + 2 */
    uint32_t num_up_opc;
    uint32_t cr_del_opc;
    uint32_t *up_opc;      /* own copy; null for a global SDB */
    uint32_t rcode;        /* result of the latest open/close, or QORM_SYSERR_MTS_OPTIONS */
    uint32_t query_opc;
    uint32_t context_len;  /* 0 = no context */
    uint8_t *context;      /* saved context (token), owned */
    struct timeval open_ts;
    struct timeval close_ts;
} qorm_sdb_info_t;

/* A message handler: (queue, message) -> result. */
typedef uint32_t (*qorm_msg_handler_fn)(uint32_t queue, mts_msg_t *msg);

/* One message-handler registration. */
typedef struct qorm_sdb_mts_msg_info {
    uint32_t msg_type; /* QORM_MSG_TYPE_* */
    uint32_t mts_opc;  /* the opcode it is filed under */
    qorm_msg_handler_fn handler;
} qorm_sdb_mts_msg_info_t;

/* Memory types of the typed allocator. */
typedef enum qorm_sdb_mem_type {
    QORM_SDB_MEM_NONE_t = 0,
    QORM_SDB_MEM_qorm_sdb_info_t = 1,
    QORM_SDB_MEM_qorm_sdb_id_t = 2,
    QORM_SDB_MEM_char_uri_t = 3,
    QORM_SDB_MEM_qorm_sdb_pss_data_t = 4,
    QORM_SDB_MEM_sdb_context_t = 5,
    QORM_SDB_MEM_mts_opc_array_t = 6,
    QORM_SDB_MEM_sdb_pss_key_t = 7,
    QORM_SDB_MEM_sharedb_key_str_t = 8,
    QORM_SDB_MEM_qorm_sdb_mts_msg_info_t = 9,
    QORM_SDB_MEM_mts_q_handle_t = 10,
    QORM_SDB_MEM_vdc_share_notif_t = 11,
    QORM_SDB_MEM_qorm_global_info = 12,
    QORM_SDB_MEM_MAX = 13
} qorm_sdb_mem_type_t;

QORM_END_DECLS

#endif
