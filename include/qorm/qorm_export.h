/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_export.h - linkage of the client library's public names.
 *
 * The shared library is built with hidden visibility; only names marked
 * QORM_API are exported, all with C linkage.
 */
#ifndef QORM_EXPORT_H
#define QORM_EXPORT_H

#ifdef __cplusplus
#define QORM_BEGIN_DECLS extern "C" {
#define QORM_END_DECLS }
#else
#define QORM_BEGIN_DECLS
#define QORM_END_DECLS
#endif

#define QORM_API __attribute__((visibility("default")))

#endif
