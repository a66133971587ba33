/* SPDX-License-Identifier: Apache-2.0 */
/*
 * syserr.h - texts of result codes.
 */
#ifndef PLATFORM_SYSERR_H
#define PLATFORM_SYSERR_H

#include <stdint.h>
#include "platform/platform_export.h"

PF_BEGIN_DECLS

/*
 * Text of a result code: the client library's own codes (0x4127xxxx,
 * 0x8127xxxx system errors, and its plain codes 1, 15 and 16, which no
 * platform call answers as errno values), every SDB library code
 * (0x411Axxxx), PSS code (0x413Cxxxx) and TLV utility code (0x4156xxxx)
 * of the stand-in, the transport's errno values (fu.h) in its own words,
 * the associative table's codes and other plain errno values.
 * Never null; unknown codes give "unknown error 0x%08x" from a
 * thread-local buffer.
 */
PF_API const char *syserr2str(uint32_t code);

PF_END_DECLS

#endif
