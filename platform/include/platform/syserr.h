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
 * 0x8127xxxx system errors), SDB library codes (0x411Axxxx), PSS codes
 * (0x413Cxxxx), the associative table's codes and plain errno values.
 * Never null; unknown codes give "unknown error 0x%08x" from a
 * thread-local buffer.
 */
PF_API const char *syserr2str(uint32_t code);

PF_END_DECLS

#endif
