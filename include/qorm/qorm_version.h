/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_version.h - the library's version, at build time (macros) and at run
 * time (qorm_version()).
 *
 * A service built against one version and run against another shared
 * library compares the two: same major version, same ABI.
 */
#ifndef QORM_VERSION_H
#define QORM_VERSION_H

#include "qorm/qorm_export.h"

#define QORM_VERSION_MAJOR 1
#define QORM_VERSION_MINOR 0
#define QORM_VERSION_PATCH 0
#define QORM_VERSION_STRING "1.0.0"
/* One number for `#if` tests: 10000 * major + 100 * minor + patch. */
#define QORM_VERSION (QORM_VERSION_MAJOR * 10000 + QORM_VERSION_MINOR * 100 + QORM_VERSION_PATCH)

QORM_BEGIN_DECLS

/* The version of the library in use, as QORM_VERSION_STRING ("1.0.0"). */
QORM_API const char *qorm_version(void);

QORM_END_DECLS

#endif
