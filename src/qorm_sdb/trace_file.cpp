// The service's trace file: opened and removed for the service, never
// written by the library.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qorm/qorm_lib.h"
#include "qorm/qorm_log.h"
#include "qorm_sdb/process_name.h"

namespace {

constexpr uint32_t errno_result(int err) { return QORM_SYSERR_ERRNO_BASE | (static_cast<uint32_t>(err) & 0xFFFu); }

// The directory is shared by every service, so a symbolic link planted in
// the file's place is refused instead of followed.
FILE *open_trace_stream(const char *path) {
    const int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE *stream = fdopen(fd, "a+");
    if (stream == nullptr) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return stream;
}

}  // namespace

extern "C" uint32_t qorm_sdb_trace_enable(int32_t enable) {
    qorm_internal_read_proc_name();

    char path[64];
    memset(path, 0, sizeof(path));
    snprintf(path, 63, "/vexa/tmp/qorm_trc_%s.%d", qorm_proc_name, static_cast<int>(getpid()));

    if (enable != 0) {
        if (qorm_trc_fstrm != nullptr) return QORM_SYSERR_FAILURE;
        qorm_trc_fstrm = open_trace_stream(path);
        if (qorm_trc_fstrm != nullptr) return 0;
        const int err = errno;
        fprintf(stderr, "fopen(%s, ...) FAILED, errno = %d (%s)\n", path, err, strerror(err));
        return errno_result(err);
    }

    if (qorm_trc_fstrm == nullptr) return QORM_SYSERR_FAILURE;
    const int closed = fclose(qorm_trc_fstrm);
    qorm_trc_fstrm = nullptr;
    if (closed != 0) {
        const int err = errno;
        fprintf(stderr, "fclose(...) FAILED for %s, errno = %d (%s)\n", path, err, strerror(err));
        return errno_result(err);
    }
    if (unlink(path) != 0) {
        const int err = errno;
        if (err != EPERM && err != ENOENT && err != EACCES)
            fprintf(stderr, "unlink(%s) FAILED, errno = %d (%s)\n", path, err, strerror(err));
    }
    return 0;
}
