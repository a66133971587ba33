// SPDX-License-Identifier: Apache-2.0
// The service's trace file: opened and removed for the service, never
// written by the library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qorm/qorm_lib.h"
#include "qorm/qorm_log.h"
#include "qorm_sdb/process_name.h"

namespace {

constexpr uint32_t errno_result(int err) { return QORM_SYSERR_ERRNO_BASE | (static_cast<uint32_t>(err) & 0xFFFu); }

// The directory is shared by every service and every user, so the file
// is one we make ourselves: a stale file of ours (a dead process of the
// same id) is removed and a new one made exclusively, never through a
// link, not blocking on a FIFO. Whatever is still in the way was put
// there by someone else: it is used only when it is a regular file of
// ours with no other name, else refused.
int open_trace_fd(const char *path) {
    constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) unlink(path);
    const int made = open(path, kFlags | O_CREAT | O_EXCL, 0600);
    if (made >= 0 || errno != EEXIST) return made;
    const int fd = open(path, kFlags);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

FILE *open_trace_stream(const char *path) {
    const int fd = open_trace_fd(path);
    if (fd < 0) return nullptr;
    // Writes to the service's stream block like any file's.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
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
