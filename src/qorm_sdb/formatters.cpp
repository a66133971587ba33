// SPDX-License-Identifier: Apache-2.0
// Bounded formatting that reports what really landed in the buffer.
#include <cstdarg>
#include <cstdio>

#include "qorm/qorm_lib.h"

// Formats like vsnprintf but returns the number of characters stored, without the terminator, and
// 0 for bad arguments or a formatting error.
extern "C" int32_t fu_vscnprintf(char *buffer, int32_t size, const char *format, va_list args) {
    if (buffer == nullptr || format == nullptr || size < 1) return 0;
    const int n = vsnprintf(buffer, static_cast<size_t>(size), format, args);
    if (n < 0) return 0;
    // With size 8, a 10-character result returns 7, the characters kept.
    return n < size ? n : size - 1;
}

extern "C" int32_t fu_scnprintf(char *buffer, int32_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t n = fu_vscnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}
