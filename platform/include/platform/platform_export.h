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

#endif
