/* SPDX-License-Identifier: Apache-2.0 */
/*
 * sdb_codes.h - result codes of the SDB library (module 0x411A).
 *
 * Only the codes that callers of the SDB library tell apart are named.
 * syserr2str gives each its text.
 */
#ifndef PLATFORM_SDB_CODES_H
#define PLATFORM_SDB_CODES_H

#define SDB_ERR_NOT_EXIST 0x411A0000u        /* no SDB of that URI */
#define SDB_ERR_ALREADY_OPEN 0x411A0003u     /* sdb_open of an SDB this service has open */
#define SDB_ERR_TRY_AGAIN 0x411A0008u        /* open in progress; retry (bounded per token) */
#define SDB_ERR_CONTEXT_REJECTED 0x411A000Fu /* the context offered on open was refused */
#define SDB_ERR_CONTEXT_STALE 0x411A0014u    /* refresh with a context not newer than the SDB's */

#endif
