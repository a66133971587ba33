/* SPDX-License-Identifier: Apache-2.0 */
/*
 * sdb.h - the SDB library: shared databases named by URI, opened by
 * subscribers, read by key, and the context (token) that tells how far a
 * subscriber has come.
 *
 * SDBs. An SDB is a set of records (key -> value bytes) named by a URI
 * such as "volatile:/dev/shm/foo" or "pss:/running/vdc1/foo". Publishers
 * create, change and destroy SDBs (sdb_publisher.h); subscribers open
 * them here. The stand-in keeps each SDB in one LMDB file below
 * `<platform root>/sdb`, so processes on one machine share them.
 *
 * URIs are names, never paths. A URI follows the store-name rules of
 * pss.h: 1 to 1023 characters, "volatile:/...", "pss:/..." or a plain
 * path, components of 1 to 240 bytes separated by single '/', no "." or
 * ".." component, no control character. Any other URI is refused with
 * SDB_ERR_INVALID before the disk is touched; nothing outside the
 * platform root is ever read or created, and symbolic links below it are
 * not followed.
 *
 * Contexts. Every change of an SDB (record written or deleted, update
 * published) moves its context on. A context is an opaque token of
 * SDB_TOKEN_LEN bytes; callers copy it, store it and hand it back, and
 * never look inside. (The stand-in's token is the SDB instance id, which
 * changes when an SDB is destroyed and created again, and the change's
 * sequence number, both big-endian u64.)
 *
 * Context area. Every notification about an SDB starts its payload with
 * a context area listing, for each SDB the notification is about, its
 * URI and its context after the change. The service's own data follows
 * the area. Layout, all numbers big-endian, no padding:
 *
 *   0   u32 SDB_AREA_MAGIC ('S' 'D' 'B' version 1)
 *   4   u32 length of the whole area in bytes, header included
 *   8   u32 number of entries (0 to SDB_AREA_MAX_ENTRIES)
 *   12  the entries, back to back:
 *         u16 u  URI length, terminating NUL included (2 to SDB_AREA_MAX_URI)
 *         u   bytes URI, NUL as its last byte and nowhere else
 *         u16 t  token length (0 to SDB_AREA_MAX_TOKEN)
 *         t   bytes token
 *
 * The entries fill the area exactly: the stated length equals the header
 * plus the entries. An area is accepted only when all of it, as stated,
 * lies inside the bound the reader knows (the message's payload size, or
 * the buffer length given); anything else (short, truncated, stated length
 * beyond the bound, bad magic, URI without its NUL or with an early one,
 * a count the bytes do not hold, trailing bytes) is refused with
 * SDB_ERR_BAD_AREA. A token query answer (sdb_set_context) is a context
 * area of one entry.
 *
 * Entry lists. sdb_get_context and its buffer forms return an array of
 * sdb_context_entry_t in storage of the calling thread: URIs and token
 * bytes are copies (the message may be dropped), each URI NUL-terminated,
 * each token's bytes exactly its length. The array stays valid until the
 * same thread's next sdb_get_context, sdb_get_context_buf or
 * sdb_get_context_buf_n; other sdb_ calls leave it alone.
 *
 * Results: 0 = success, else one of SDB_ERR_* (sdb_codes.h and below).
 * Outputs are zeroed on entry, and stay zero on every failure. Calls may
 * come from any thread; the stand-in serialises them.
 *
 * Test hooks: every call is a call site of its own name (testkit.h); a
 * scripted call does no work, leaves its outputs zeroed and returns the
 * answer (sdb_read: null, the answer in *result).
 */
#ifndef PLATFORM_SDB_H
#define PLATFORM_SDB_H

#include <stddef.h>
#include <stdint.h>

#include "platform/mts.h"
#include "platform/platform_export.h"
#include "platform/sdb_codes.h"

PF_BEGIN_DECLS

/* Further results of the stand-in; sdb_codes.h names those callers tell apart. */
#define SDB_ERR_INVALID 0x411A0001u   /* null or bad argument, URI that is no valid name */
#define SDB_ERR_NOT_OPEN 0x411A0002u  /* sdb_close / sdb_read of an SDB this process has not open */
#define SDB_ERR_NO_RECORD 0x411A0004u /* sdb_read: no record under the key */
#define SDB_ERR_NO_MEMORY 0x411A0005u /* out of memory */
#define SDB_ERR_STORAGE 0x411A0006u   /* the SDB's file cannot be read or written */
#define SDB_ERR_BAD_AREA 0x411A0007u  /* context area malformed or not inside its bound */
#define SDB_ERR_EXISTS 0x411A0009u    /* sdb_pub_create of an SDB that exists */
#define SDB_ERR_TOO_BIG 0x411A000Au   /* output buffer too small, or input over a limit */
#define SDB_ERR_SEND 0x411A000Cu      /* the transport refused a notification */

/* sdb_open: the only mode (subscribe), and the open option record's type. */
#define SDB_OPEN_SUBSCRIBE 1u
#define SDB_OPEN_OPT_TOKEN 2u

/* sdb_dispatch: the message is not the SDB library's. */
#define SDB_DISPATCH_NOT_SDB 0xFFFFFFFFu

/* The stand-in's own messages (sdb_dispatch consumes them): opcodes in [FIRST, LAST]. */
#define SDB_OPC_FIRST 0xFDB0u
#define SDB_OPC_LAST 0xFDBFu
/*
 * Resync marker: sent when an open had to start over from the SDB's
 * current content (see sdb_open). Payload: a context area of one entry,
 * the SDB and its current context. A service that wants to see markers
 * registers this opcode on its queue (mts_options_set, options 0x11).
 */
#define SDB_OPC_RESYNC 0xFDB0u

/* Length of every context the stand-in makes. */
#define SDB_TOKEN_LEN 16u

/* Context area limits and layout constants (see above). */
#define SDB_AREA_MAGIC 0x53444201u
#define SDB_AREA_HEADER 12u
#define SDB_AREA_MAX_ENTRIES 256u
#define SDB_AREA_MAX_URI 1024u    /* bytes, NUL included */
#define SDB_AREA_MAX_TOKEN 1024u
#define SDB_AREA_MAX (1u << 20)   /* longest area sdb_get_context_buf takes on trust */

/*
 * A token: `len` bytes at `bytes`. Laid out as a context_len word
 * followed by a context pointer, so a caller's {u32 length, pointer}
 * pair can be passed as it is.
 */
typedef struct sdb_token {
    uint32_t len;
    uint8_t *bytes;
} sdb_token_t;

/* Open option record: type SDB_OPEN_OPT_TOKEN and the token to resume from. */
typedef struct sdb_open_opt {
    uint32_t type;
    sdb_token_t *token;
} sdb_open_opt_t;

/* Read key, and read result: `len` bytes at `data`. */
typedef struct sdb_datum {
    const void *data;
    uint32_t len;
} sdb_datum_t;

/* One entry of a context list. */
typedef struct sdb_context_entry {
    uintptr_t reserved; /* the entry's byte offset in its area; callers need not read it */
    const char *uri;    /* NUL-terminated */
    sdb_token_t *token; /* the SDB's context after the change */
} sdb_context_entry_t;

/*
 * Open `uri` for this process. `mode` must be SDB_OPEN_SUBSCRIBE and
 * `flags` 0 (else SDB_ERR_INVALID). `uuid` is the opener's uuid (0 for
 * another service's SDB); kept, not checked.
 *
 * Either way the open subscribes the opener: the first queue this process
 * opened that serves the SDB's VDC (one of SAP fu_global.sap first) gets
 * every later update of the SDB, whatever its options, until sdb_close.
 *
 * LATEST (opt null): the process starts at the SDB's current context.
 *
 * TOKEN (opt->type SDB_OPEN_OPT_TOKEN, opt->token the saved context): the
 * token is copied; no pointer into the caller's record is kept.
 *  - A token of this SDB instance that the change log still covers: the
 *    open succeeds at that context, and every update notification
 *    published since is sent again, with its opcode and its exact
 *    payload, oldest first, before sdb_open returns, to the opener's
 *    queue only, and without those that queue already received live: an
 *    update reaches it once, replayed or live. It comes from the
 *    stand-in's own queue of that VDC (SAP 0xDB00, the VDC's first node
 *    address), so the sender's VDC reads right.
 *  - A token of this SDB's format that cannot be resumed (older than the
 *    change log, from another instance of the SDB, or beyond its current
 *    context): the first open with it answers SDB_ERR_TRY_AGAIN; every
 *    later open with the same token (same bytes) succeeds with a full
 *    resync: the process starts at the current context, the open is
 *    marked resynced (sdb_stub_open_info) and a marker is sent on
 *    SDB_OPC_RESYNC in the SDB's VDC. So no token gets SDB_ERR_TRY_AGAIN
 *    more than once in a process.
 *  - A token not of this format (length other than SDB_TOKEN_LEN, zero
 *    instance): SDB_ERR_CONTEXT_REJECTED.
 *
 * Results: 0; SDB_ERR_ALREADY_OPEN when this process has it open (checked
 * before the token); SDB_ERR_NOT_EXIST when the SDB does not exist (never
 * created, or destroyed); SDB_ERR_TRY_AGAIN, SDB_ERR_CONTEXT_REJECTED as
 * above; SDB_ERR_INVALID; SDB_ERR_STORAGE; SDB_ERR_NO_MEMORY.
 */
PF_API uint32_t sdb_open(const char *uri, uint32_t mode, uint32_t uuid, const sdb_open_opt_t *opt, uint32_t flags);

/* Close `uri` for this process: 0, SDB_ERR_NOT_OPEN, SDB_ERR_INVALID. */
PF_API uint32_t sdb_close(const char *uri);

/*
 * Read the record under `key` of an SDB this process has open. Returns
 * the record and sets *result to 0; or returns null with *result set:
 * SDB_ERR_NOT_OPEN, SDB_ERR_NOT_EXIST (destroyed meanwhile),
 * SDB_ERR_NO_RECORD, SDB_ERR_INVALID (null argument, key of 0 or more
 * than 511 bytes, null key data), SDB_ERR_STORAGE, SDB_ERR_NO_MEMORY.
 * The record and its bytes are a copy in the calling thread's storage,
 * valid until that thread's next sdb_read. With a null `result` nothing
 * is read and null is returned.
 */
PF_API const sdb_datum_t *sdb_read(const char *uri, const sdb_datum_t *key, uint32_t *result);

/*
 * Offer a received message to the SDB library. 0 = it was the library's
 * own and is consumed: a resync marker (SDB_OPC_RESYNC) or a peer's
 * wake-up (SDB_OPC_PEER_WAKE, sdb_peers.h); SDB_DISPATCH_NOT_SDB = its
 * opcode lies outside [SDB_OPC_FIRST, SDB_OPC_LAST], the caller handles
 * it; otherwise a failure: SDB_ERR_INVALID (null message, another opcode
 * of the range), SDB_ERR_BAD_AREA (marker payload malformed). A marker
 * moves this process's context of each listed SDB it has open to the
 * marker's, unless the process is past it already. The caller drops the
 * message as usual.
 */
PF_API uint32_t sdb_dispatch(const mts_msg_t *msg);

/*
 * The context list at the start of the message's payload, bounded by the
 * payload size. *entries, *count: the list (storage as described above;
 * *entries is non-null on success, also for 0 entries); *ctx_len: the
 * area's length, where the service's data begins. Results: 0;
 * SDB_ERR_BAD_AREA (no payload, or an area refused as described above);
 * SDB_ERR_CONTEXT_STALE (a response, the answer to a token query, naming
 * a context its SDB never issued: another instance, or a sequence beyond
 * its last commit); SDB_ERR_INVALID (a null argument); SDB_ERR_NO_MEMORY.
 */
PF_API uint32_t sdb_get_context(const mts_msg_t *msg, sdb_context_entry_t **entries, uint32_t *count,
                                uint32_t *ctx_len);

/*
 * The same for an area held in a buffer whose length the caller does not
 * know: the area's own stated length is taken as the bound (at most
 * SDB_AREA_MAX), so exactly that many bytes are read. For buffers from
 * outside use sdb_get_context_buf_n.
 */
PF_API uint32_t sdb_get_context_buf(const void *buf, sdb_context_entry_t **entries, uint32_t *count,
                                    uint32_t *ctx_len);

/* The same, reading nothing beyond buf[0 .. buf_len). */
PF_API uint32_t sdb_get_context_buf_n(const void *buf, uint32_t buf_len, sdb_context_entry_t **entries,
                                      uint32_t *count, uint32_t *ctx_len);

/*
 * Apply the contexts of a notification (its area, bounded by the payload
 * size) to this process. An entry is accepted when its context is newer
 * than the one the process holds for that SDB, or the same one (a
 * notification confirmed twice, by its handler and again before it is
 * dropped), or when the process holds none yet, or when it belongs to the
 * SDB's current instance and the held one does not (the SDB was created
 * again); accepted entries become the process's contexts. Results: 0 when
 * at least one entry was accepted; SDB_ERR_CONTEXT_STALE when none was
 * (every context older than the held one or from a former instance, or no
 * entry); SDB_ERR_CONTEXT_REJECTED when the only refusals were tokens not
 * of this library's format; SDB_ERR_BAD_AREA; SDB_ERR_INVALID;
 * SDB_ERR_STORAGE; SDB_ERR_NO_MEMORY.
 */
PF_API uint32_t sdb_refresh_context(const mts_msg_t *msg);

/* The same for an area in a buffer (bound: its stated length, as sdb_get_context_buf). */
PF_API uint32_t sdb_refresh_context_buf(const void *buf);

/* The same, reading nothing beyond buf[0 .. buf_len). */
PF_API uint32_t sdb_refresh_context_buf_n(const void *buf, uint32_t buf_len);

/*
 * Length in bytes of the context area sdb_set_context writes for `uri`
 * (one entry: the URI and its current context). 0 with *len set for an
 * SDB that exists; SDB_ERR_NOT_EXIST (destroyed, or never created),
 * SDB_ERR_INVALID, SDB_ERR_STORAGE with *len 0. The length depends on the
 * URI only, so it stays right while the SDB changes.
 */
PF_API uint32_t sdb_get_context_len(const char *uri, uint32_t *len);

/*
 * Length of the context area sdb_set_context writes for an SDB that was
 * destroyed (its last context is kept): the same as sdb_get_context_len
 * gives while it exists. 0 for a URI no SDB ever had, or an invalid one.
 */
PF_API uint32_t sdb_get_context_len_for_destroyed_sdb(const char *uri);

/*
 * Write the context area of `uri` (one entry: the URI, its current
 * context; for a destroyed SDB its last context) into `buf`, exactly
 * sdb_get_context_len (or ..._for_destroyed_sdb) bytes. 0;
 * SDB_ERR_NOT_EXIST for a URI no SDB ever had (nothing written);
 * SDB_ERR_INVALID (null argument, invalid URI); SDB_ERR_STORAGE.
 */
PF_API uint32_t sdb_set_context(const char *uri, void *buf);

PF_END_DECLS

#endif
