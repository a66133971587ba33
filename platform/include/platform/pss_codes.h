/* SPDX-License-Identifier: Apache-2.0 */
/*
 * pss_codes.h - result codes of the persistent storage service (module 0x413C).
 *
 * syserr2str gives each its text.
 */
#ifndef PLATFORM_PSS_CODES_H
#define PLATFORM_PSS_CODES_H

#define PSS_ERR_FAILURE 0x413C0001u    /* any other failure */
#define PSS_ERR_NOMEM 0x413C0002u      /* out of memory, or the store cannot grow */
#define PSS_ERR_NOT_FOUND 0x413C0003u  /* no record under the key */
#define PSS_ERR_NO_FILE 0x413C0004u    /* no store file of that name */
#define PSS_ERR_BAD_NAME 0x413C0005u   /* store name refused (empty, too long, leaves the root) */
#define PSS_ERR_BAD_HANDLE 0x413C0006u /* handle 0, closed, or never opened */
#define PSS_ERR_INVALID 0x413C0007u    /* null or out-of-range argument, unknown mode */
#define PSS_ERR_READ_ONLY 0x413C0008u  /* write through a handle opened read-only */
#define PSS_ERR_BAD_FILE 0x413C0009u   /* the file is not a store, or is damaged */
#define PSS_ERR_BUSY 0x413C000Au       /* the store is held by another process */

#endif
