/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm.h - everything a service needs of the client library.
 *
 * Conventions, for every call declared in these headers:
 *
 * Results. Calls return a u32: 0 (QORM_SUCCESS) is success. Failures come
 *   in families: the library's own codes (QORM_SYSERR_*, 0x4127xxxx:
 *   QORM_SYSERR_FAILURE for a missing record or wrong state,
 *   QORM_SYSERR_NOT_MAINTAINED for a URI not filed, ...); the plain codes
 *   QORM_ERR_INVALID_ARG (15: a missing argument or bad flags),
 *   QORM_ERR_NO_MEMORY (1) and QORM_ERR_OPTION_CHANGE (16); results of the
 *   platform passed on unchanged (SDB_ERR_* 0x411Axxxx of platform/sdb.h,
 *   PSS and table codes such as ADB_ERR_NO_ENTRY); and system errors as
 *   QORM_SYSERR_ERRNO_BASE | (errno & 0xFFF). Message handlers return
 *   QORM_SYSERR_MSG_CONSUMED once a message is handled, also after a
 *   failure they logged. Failures are logged (debug channel, event
 *   history) and recorded with qorm_sdb_assert; nothing is thrown or
 *   aborts but a failed library initialisation.
 *
 * Null arguments. A call refuses a null pointer it would dereference with
 *   its missing-argument result (QORM_ERR_INVALID_ARG unless its comment
 *   says otherwise); it never passes null on to a "%s".
 *
 * Inputs are copied or borrowed as each call says: strings and arrays of
 *   a caller's argument record are copied into what the library keeps
 *   (PSS suffix, queue array, URIs, opcodes); the plugin map is borrowed
 *   (its pointer is kept). Messages are the caller's: the library never
 *   drops or frees one, and pointers it returns into a message (the
 *   payload) are valid until the message is dropped.
 *
 * Ownership. SDB records (qorm_sdb_info_t) are the library's, filed in
 *   the registry; a record a call returns is valid until it is removed
 *   from the registry, and is freed only by qorm_sdb_info_destroy once
 *   unfiled. Per-VDC records (qorm_global_info) are the library's.
 *
 * Threads. All state is process-wide and unsynchronised: call the library
 *   from one thread. The token query blocks that thread while it waits.
 */
#ifndef QORM_H
#define QORM_H

#include "qorm/qorm_version.h"
#include "qorm/qorm_types.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_log.h"
#include "qorm/qorm_mtrack.h"
#include "qorm/qorm_sharedb.h"
#include "qorm/qorm_msg_db.h"
#include "qorm/qorm_sdb_name.h"
#include "qorm/qorm_sdb_info.h"
#include "qorm/qorm_dump.h"
#include "qorm/qorm_plugin.h"
#include "qorm/qorm_tokens.h"
#include "qorm/qorm_sdb_open.h"
#include "qorm/qorm_formats.h"
#include "qorm/qorm_msg.h"
#include "qorm/qorm_vdc.h"
#include "qorm/qorm_gsync.h"
#include "qorm/qorm_subscriber.h"
#include "qorm/qorm_publisher.h"

#endif
