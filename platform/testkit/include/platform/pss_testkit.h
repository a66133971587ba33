/* SPDX-License-Identifier: Apache-2.0 */
/*
 * pss_testkit.h - drive the platform root and the persistent storage
 * service from tests.
 *
 * Like testkit.h, nothing here is thread-safe.
 */
#ifndef PLATFORM_PSS_TESTKIT_H
#define PLATFORM_PSS_TESTKIT_H

#include <stddef.h>
#include <stdint.h>
#include "platform/platform_export.h"

PF_BEGIN_DECLS

/*
 * Set the directory below which the platform keeps its files (PSS stores
 * among them). Null or "": back to PLATFORM_ROOT, else the user's default:
 * $XDG_RUNTIME_DIR/qorm_platform_root when XDG_RUNTIME_DIR is an absolute
 * path, else /tmp/qorm_platform_root.<euid>. Trailing '/' are dropped. Returns 0, or -1 for
 * a root of PATH_MAX bytes or more (the root is then unchanged). Open
 * handles keep the files they have; later opens and destroys use the new
 * root.
 */
PF_API int pf_set_root(const char *root);

/* The platform root in use (never null). */
PF_API const char *pf_root(void);

/*
 * The file of store `name` under the current root, written NUL-terminated
 * into path[0..size). Returns 0, PSS_ERR_BAD_NAME, or PSS_ERR_INVALID when
 * it does not fit.
 */
PF_API uint32_t pf_pss_path(const char *name, char *path, size_t size);

/* Handles open now. */
PF_API uint32_t pf_pss_open_handles(void);

/* The owner word given when `handle` was opened; 0 for a handle not open. */
PF_API uint32_t pf_pss_owner(uint32_t handle);

/* Close every open handle, as pss2_close would. */
PF_API void pf_pss_close_all(void);

PF_END_DECLS

#endif
