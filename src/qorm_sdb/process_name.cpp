// SPDX-License-Identifier: Apache-2.0
// Reading the process name for logs and the trace-file path.
#include "qorm_sdb/process_name.h"

#include <libgen.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qorm/qorm_lib.h"

namespace {
constexpr const char *kCmdlinePath = "/proc/self/cmdline";
uint32_t qorm_proc_name_read = 0;
}  // namespace

extern "C" void qorm_internal_read_proc_name(void) {
    if (qorm_proc_name_read == 1) return;
    FILE *file = fopen(kCmdlinePath, "r");
    if (file == nullptr) {
        const int err = errno;
        fprintf(stderr, "fopen(%s, ...) FAILED, errno = %d (%s)\n", kCmdlinePath, err, strerror(err));
        return;
    }
    // The words are NUL-separated, so one "line" is the first word.
    char line[64];
    memset(line, 0, sizeof(line));
    if (fgets(line, 63, file) == nullptr) line[0] = '\0';
    memset(qorm_proc_name, 0, sizeof(qorm_proc_name));
    snprintf(qorm_proc_name, 31, "%s", basename(line));
    fclose(file);
    qorm_proc_name_read = 1;
}
