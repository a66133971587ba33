// SPDX-License-Identifier: Apache-2.0
/*
 * sdb_replica.h - copies of SDBs for the standby supervisor, as the
 * supervisor link carries them (the stand-in's; a real platform
 * replicates inside its SDB library).
 *
 * A frame is one SDB's change set, in bytes the link sends as they are:
 *   changes: the meta after the changes and every logged change after a
 *            sequence, when the log still holds each of them;
 *   full:    the meta, every record and the whole log.
 * Subscriptions never travel: they name queues of the host they were
 * made on. A copy applies a changes frame only when it follows the copy's
 * own sequence of the same instance, so a repeated, skipped or reordered
 * frame is refused (SDB_ERR_NO_RECORD) and the copy stays as it was; the
 * sender then starts again from the copy's position (sdb_pub_get_info), or
 * sends a full frame. Frames are checked within their length.
 *
 * Results are those of sdb.h. Thread-safe.
 */
#ifndef PLATFORM_SDB_REPLICA_H
#define PLATFORM_SDB_REPLICA_H

#include <stddef.h>
#include <stdint.h>

#include "platform/platform_export.h"
#include "platform/sdb.h"

PF_BEGIN_DECLS

#define SDB_REPLICA_CHANGES 1u
#define SDB_REPLICA_FULL 2u

/*
 * The changes of the live SDB `uri`, instance `instance`, after `after_seq`
 * (none when it is at after_seq). SDB_ERR_NO_RECORD when they cannot be
 * told from the log (another instance, a change without notification, or
 * entries cut from the log): a full frame is due. SDB_ERR_NOT_EXIST when
 * there is no such SDB. *frame is released with sdb_replica_free.
 */
PF_API uint32_t sdb_replica_changes(const char *uri, uint64_t instance, uint64_t after_seq, uint8_t **frame,
                                    size_t *len);

/* The whole SDB `uri` (live or destroyed) as a full frame. */
PF_API uint32_t sdb_replica_full(const char *uri, uint8_t **frame, size_t *len);

/* What a frame is of, and where the copy stands after sdb_replica_apply. */
typedef struct sdb_replica_pos {
    uint32_t kind;      /* SDB_REPLICA_CHANGES or SDB_REPLICA_FULL */
    char uri[SDB_AREA_MAX_URI];
    uint32_t state;     /* SDB_STATE_* (sdb_publisher.h) */
    uint64_t instance;
    uint64_t seq;
    uint32_t changes;   /* logged changes the frame carries */
} sdb_replica_pos_t;

/*
 * Read a frame's header (no store touched): SDB_ERR_BAD_AREA when it is
 * malformed.
 */
PF_API uint32_t sdb_replica_peek(const uint8_t *frame, size_t len, sdb_replica_pos_t *pos);

/*
 * Apply a frame to this host's copy. 0: *pos is the copy's position
 * after it. SDB_ERR_NO_RECORD: a changes frame that does not follow the
 * copy (or for a copy that does not exist); *pos is the copy as it stays.
 * SDB_ERR_BAD_AREA: malformed; SDB_ERR_INVALID for a bad URI.
 */
PF_API uint32_t sdb_replica_apply(const uint8_t *frame, size_t len, sdb_replica_pos_t *pos);

PF_API void sdb_replica_free(uint8_t *frame);

PF_END_DECLS

#endif
