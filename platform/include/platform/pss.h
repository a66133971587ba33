/* SPDX-License-Identifier: Apache-2.0 */
/*
 * pss.h - persistent storage service (PSS): named key/value stores that
 * survive the process.
 *
 * A store is one file holding records: a key of 1 to PSS2_KEY_MAX bytes
 * and a value of 0 to 2^32-1 bytes, both kept byte for byte (no
 * terminator is added or expected). Keys are unique; a store replaces.
 *
 * Names. A store is named by a text of 1 to PSS2_NAME_MAX characters:
 * "volatile:/path", "pss:/path" or a plain "path" (a leading '/' of a
 * plain path is allowed and means nothing). The path is one or more
 * components separated by single '/'; a component is 1 to
 * PSS2_COMPONENT_MAX bytes, not "." or "..", without control characters
 * (0x01-0x1F, 0x7F). ':' is allowed inside components, but a ':' before
 * the first '/' always names a scheme, and only "volatile" and "pss" are
 * known. Names are mapped below the platform root (PLATFORM_ROOT, else a
 * directory of the user's, see pss_testkit.h): "volatile:/a/b" is `<root>/volatile/a/b.mdb`,
 * "pss:/a/b" is `<root>/pss/a/b.mdb`, "a/b" and "/a/b" are `<root>/plain/a/b.mdb`.
 * Any other name, and any whose file path would not fit PATH_MAX, is
 * refused with PSS_ERR_BAD_NAME before the disk is touched. A symbolic link met below the root is never followed
 * (PSS_ERR_FAILURE). Missing directories are created by the modes that
 * create a store, and by them only, mode 0700; store files are made 0600.
 * The root, every directory below it and every store file must belong to
 * the process's user, and no directory may be writable by group or others:
 * anything else is refused (PSS_ERR_FAILURE), never used or repaired.
 *
 * Files. Each store is one LMDB environment file (no lock file) that
 * `mdb_dump -n` reads: the record of key K is the LMDB record 'r' K, and
 * the key "m" holds the store's parameter record. A store is used by one
 * process at a time (PSS_ERR_BUSY for another); within a process any
 * number of handles may share one store.
 *
 * Durability. Every successful pss2_store, pss2_delete and pss2_snapshot
 * is committed when it returns: a process killed at any instant leaves
 * every store readable, each record holding either its old or its new
 * value, and a snapshot either complete or not begun (the next open rolls
 * back a commit the kill cut short). A system crash may lose what was
 * committed since the store was last closed.
 *
 * Handles. A successful open returns a non-zero u32 handle; a handle
 * that was closed, or never returned, is refused with PSS_ERR_BAD_HANDLE,
 * also after its slot has been reused by a later open (a slot's handle
 * values come back after 65535 reuses).
 *
 * Results: 0 = success, else one of PSS_ERR_* (platform/pss_codes.h).
 * Calls that report through an error word set it to 0 on success; a null
 * error word is allowed. Not thread-safe: a process calls PSS from one
 * thread at a time.
 */
#ifndef PLATFORM_PSS_H
#define PLATFORM_PSS_H

#include <stddef.h>
#include <stdint.h>
#include "platform/platform_export.h"
#include "platform/pss_codes.h"

PF_BEGIN_DECLS

#define PSS2_NAME_MAX 1023u     /* characters of a store name */
#define PSS2_COMPONENT_MAX 240u /* bytes of one path component of a name */
#define PSS2_KEY_MAX 510u       /* bytes of a key */

/* Open modes of pss2_open. */
#define PSS2_MODE_RECEIVED 1u    /* open an existing transfer file, read-only */
#define PSS2_MODE_EXISTING 3u    /* open an existing store; PSS_ERR_NO_FILE when there is none */
#define PSS2_MODE_TRANSFER 18u   /* create a transfer file, replacing any old one */
#define PSS2_MODE_CREATE 27u     /* open the store, creating it empty when there is none */

/* Flags of pss2_delete. */
#define PSS2_DELETE_MISSING_OK 1u /* no record under the key is success too */

/* Key or value: `length` bytes at `data`. data may be null only when length is 0. */
typedef struct pss2_datum {
    const void *data;
    uint32_t length;
} pss2_datum_t;

/*
 * Parameters of a store, fixed when it is created and kept in its file.
 * The sizes are hints: the store holds any number of records of any
 * allowed size, growing as needed. A new store's file is
 * 2 * record_hint * (key_size_hint + value_size_hint + 17) bytes rounded
 * up to 64 KiB, plus 64 KiB, at most 64 MiB (the defaults: 320 KiB).
 * When full, it grows by grow_percent of its size, at least 64 KiB and
 * at least what the write needs, up to 16 GiB. flags and reserved are
 * kept as given.
 */
typedef struct pss2_params {
    uint32_t key_size_hint;   /* typical key length in bytes */
    uint32_t value_size_hint; /* typical value length in bytes */
    uint16_t grow_percent;    /* growth step, percent of the current size */
    uint16_t flags;           /* none defined; kept */
    uint32_t reserved;        /* kept */
    uint32_t record_hint;     /* records the store is first sized for */
} pss2_params_t;

/* The parameters of a store created without a record. */
#define PSS2_PARAMS_DEFAULT {8u, 32u, 30u, 0u, 0u, 2000u}

PF_STATIC_ASSERT(sizeof(pss2_params_t) == 20, "parameter record is 20 bytes");

/*
 * Open the store `name`. Returns its handle, or 0 with *error set.
 *
 * mode PSS2_MODE_EXISTING: the store must exist (PSS_ERR_NO_FILE, and
 *   nothing is created, not even a directory).
 * mode PSS2_MODE_CREATE: an existing store is opened; otherwise a new,
 *   empty one is created with `params` (null: PSS2_PARAMS_DEFAULT), also
 *   over a file whose creation a killed process left unfinished (which
 *   PSS2_MODE_EXISTING takes for no store).
 * mode PSS2_MODE_TRANSFER: any old file of that name is removed and a
 *   new, empty store is created with `params` (null: the defaults). An
 *   old file another process has open is left alone (PSS_ERR_BUSY); handles
 *   of this process on the old file keep it.
 * mode PSS2_MODE_RECEIVED: the store must exist (PSS_ERR_NO_FILE); it is
 *   opened read-only: pss2_store, pss2_delete and snapshots into it fail
 *   with PSS_ERR_READ_ONLY.
 * Other modes: PSS_ERR_INVALID.
 *
 * `params` is read by the two creating modes only, and only when they
 * create; an existing store keeps its own. `owner` is the caller's id,
 * kept with the handle and not checked. `reserved` must be 0
 * (PSS_ERR_INVALID). Other errors: PSS_ERR_BAD_NAME, PSS_ERR_BAD_FILE
 * (not a store, cut short, or a received file whose last commit was
 * cut short), PSS_ERR_BUSY (another process has it open,
 * or this process has it open read-only and a writable open is asked),
 * PSS_ERR_NOMEM, PSS_ERR_FAILURE.
 */
PF_API uint32_t pss2_open(const char *name, uint32_t mode, uint32_t owner, uint32_t reserved,
                          const pss2_params_t *params, uint32_t *error);

/*
 * Release a handle. The store's file is synced and closed when its last
 * handle goes. Returns 0 or PSS_ERR_BAD_HANDLE.
 */
PF_API uint32_t pss2_close(uint32_t handle);

/*
 * Write the record key -> value, replacing any record under the key.
 * Returns 0 when committed, PSS_ERR_INVALID (null descriptor, key of 0 or
 * more than PSS2_KEY_MAX bytes, null data with a non-zero length: nothing
 * is read through it), PSS_ERR_BAD_HANDLE, PSS_ERR_READ_ONLY,
 * PSS_ERR_NOMEM (the store cannot grow), PSS_ERR_BAD_FILE, PSS_ERR_FAILURE.
 */
PF_API uint32_t pss2_store(uint32_t handle, const pss2_datum_t *key, const pss2_datum_t *value);

/*
 * Read the record under `key`. Returns a value descriptor, or null with
 * *error set (PSS_ERR_NOT_FOUND for no record; PSS_ERR_INVALID,
 * PSS_ERR_BAD_HANDLE, PSS_ERR_NOMEM, PSS_ERR_BAD_FILE).
 *
 * The descriptor and the bytes it points to belong to PSS and hold a copy
 * of the value until the next pss2_ call of any kind, which may reuse
 * them. The caller copies what it needs and releases nothing. data is
 * never null, also for an empty value.
 */
PF_API const pss2_datum_t *pss2_fetch(uint32_t handle, const pss2_datum_t *key, uint32_t *error);

/*
 * Remove the record under `key`. `flags`: 0 or PSS2_DELETE_MISSING_OK
 * (other bits: PSS_ERR_INVALID). Returns 0 when removed (or, with
 * PSS2_DELETE_MISSING_OK, when there was none), PSS_ERR_NOT_FOUND, and
 * the errors of pss2_store.
 */
PF_API uint32_t pss2_delete(uint32_t handle, const pss2_datum_t *key, uint32_t flags);

/*
 * Remove the file of store `name`. Handles open on it keep working on the
 * removed store until they are closed; the next open of the name finds no
 * store. Returns 0, PSS_ERR_NO_FILE (there was none), PSS_ERR_BAD_NAME or
 * PSS_ERR_FAILURE.
 */
PF_API uint32_t pss2_destroy(const char *name);

/*
 * Make the store of `destination` hold exactly the records of the store
 * of `source`: every source record is copied, and destination records
 * whose key the source lacks are removed. One transaction: on any failure
 * the destination is left as it was. Parameters are not copied; the
 * source is not changed. Two handles of one store: 0, nothing to do.
 * Returns 0, PSS_ERR_BAD_HANDLE, PSS_ERR_READ_ONLY (destination),
 * PSS_ERR_NOMEM, PSS_ERR_BAD_FILE, PSS_ERR_FAILURE.
 */
PF_API uint32_t pss2_snapshot(uint32_t source, uint32_t destination);

/*
 * Fill *params with the parameters the store was created with. Returns 0,
 * PSS_ERR_INVALID (null params) or PSS_ERR_BAD_HANDLE; on failure *params
 * is zeroed.
 */
PF_API uint32_t pss2_get_params(uint32_t handle, pss2_params_t *params);

PF_END_DECLS

#endif
