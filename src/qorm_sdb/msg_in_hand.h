/*
 * The notification in hand: what the update handler learnt of a message
 * (its context area's length, the record of the SDB listed first, the SDB
 * library's verdict on its contexts), for the payload accessor and the
 * save before drop of the same message, which would otherwise parse the
 * same area, find the same record and refresh the same contexts again.
 *
 * Per thread, one message at a time. What is kept is used only for the
 * very message it was learnt from: the same handle, payload address and
 * size, and the same context-area bytes. The record only while the
 * registry has not changed since; the verdict only when it accepted the
 * contexts and no other message was handled, no refresh made and no SDB
 * opened or closed by the library meanwhile (in any thread).
 */
#ifndef QORM_INTERNAL_MSG_IN_HAND_H
#define QORM_INTERNAL_MSG_IN_HAND_H

#include <stdint.h>

#include "platform/mts.h"
#include "platform/sdb.h"
#include "qorm/qorm_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whatever was learnt of any message is no longer to be trusted for a verdict. */
void qorm_internal_msg_moved_on(void);

/* This thread's message in hand, as the update handler passes it on. */
typedef struct qorm_msg_hand qorm_msg_hand_t;

/* The update handler read `msg`'s context list (sdb_get_context answered 0);
   the calls below take what this returns (never null). */
qorm_msg_hand_t *qorm_internal_msg_parsed(const mts_msg_t *msg, const sdb_context_entry_t *entries, uint32_t count,
                                          uint32_t ctx_len);
/* ... and the SDB library judged its contexts `rc` (sdb_refresh_context). */
void qorm_internal_msg_refreshed(qorm_msg_hand_t *hand, const mts_msg_t *msg, uint32_t rc);
/* What the lookup of the first entry's URI found, noted by the handler's populate_sdb_context. */
void qorm_internal_msg_first_found(qorm_msg_hand_t *hand, const char *uri, qorm_sdb_info_t *record, uint32_t rc);

/* What is still true of the message in hand; see qorm_internal_msg_in_hand. */
typedef struct qorm_msg_in_hand {
    uint32_t ctx_len;          /* its context area's length */
    uint32_t count;            /* its entries */
    const char *first_uri;     /* the first entry's URI; null for none */
    int has_record;            /* the first entry's lookup, still true of the registry: */
    qorm_sdb_info_t *record;   /*   what it found (may be null) */
    uint32_t find_rc;          /*   and answered */
    int accepted;              /* its contexts were accepted, and that still stands */
} qorm_msg_in_hand_t;

/* 1 and *out when `msg` is the message in hand; 0 otherwise. */
int qorm_internal_msg_in_hand(const mts_msg_t *msg, qorm_msg_in_hand_t *out);
/* The same, for a caller holding the message's payload and size already. */
int qorm_internal_msg_in_hand_at(const mts_msg_t *msg, const void *payload, uint32_t size, qorm_msg_in_hand_t *out);

/* populate_sdb_context, for a caller that asked already whether debug lines are wanted;
   the first entry's lookup is noted in `noting` unless that is null. */
uint32_t qorm_internal_populate_sdb_context(mts_msg_t *msg, sdb_context_entry_t *entries, uint32_t count,
                                            int dbg_wanted, qorm_msg_hand_t *noting);

/* Moves on with every insert and remove of the shared-database registry. */
uint64_t qorm_internal_sharedb_generation(void);

#ifdef __cplusplus
}
#endif

#endif
