// SPDX-License-Identifier: Apache-2.0
// The assertion record: failed checks are kept and printed, never fatal.
#include <cstdio>

#include "qorm/qorm_lib.h"

extern "C" void qorm_sdb_assert(int32_t condition, const char *function, int32_t line) {
    if (condition != 0) return;
    __assert_qorm_line = static_cast<uint16_t>(line);
    printf("Func name: %s Assert line: %d \n", function != nullptr ? function : "", line);
}
