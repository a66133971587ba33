/* SPDX-License-Identifier: Apache-2.0 */
/*
 * platform_export.h - linkage and visibility for the platform stand-in.
 *
 * Every platform call is a plain C function with default visibility, so a
 * real platform library exporting the same names can replace the stand-in
 * at link time.
 */
#ifndef PLATFORM_EXPORT_H
#define PLATFORM_EXPORT_H

#ifdef __cplusplus
#define PF_BEGIN_DECLS extern "C" {
#define PF_END_DECLS }
#else
#define PF_BEGIN_DECLS
#define PF_END_DECLS
#endif

#define PF_API __attribute__((visibility("default")))

/*
 * Layout checks that hold in every language the headers support: C++11
 * static_assert, C11 _Static_assert, and in C99 an array declaration whose
 * size is negative when the condition fails (one name, so repeating it is
 * harmless).
 */
#if defined(__cplusplus)
#define PF_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define PF_ALIGNOF(type) alignof(type)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define PF_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define PF_ALIGNOF(type) _Alignof(type)
#else
#define PF_STATIC_ASSERT(cond, msg) extern char pf_static_assert_failed[(cond) ? 1 : -1]
#define PF_ALIGNOF(type) __alignof__(type)
#endif

#endif
