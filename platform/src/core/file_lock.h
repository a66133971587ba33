/* SPDX-License-Identifier: Apache-2.0 */
/*
 * file_lock.h - an exclusive flock held for a scope, for the stand-in's
 * shared files whose tables grow under it.
 */
#ifndef PLATFORM_SRC_FILE_LOCK_H
#define PLATFORM_SRC_FILE_LOCK_H

#include <sys/file.h>

#include <cerrno>

namespace pf {

struct ExclusiveFlock {
    int fd;
    explicit ExclusiveFlock(int f) : fd(f) {
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~ExclusiveFlock() { flock(fd, LOCK_UN); }
    ExclusiveFlock(const ExclusiveFlock &) = delete;
    ExclusiveFlock &operator=(const ExclusiveFlock &) = delete;
};

}  // namespace pf

#endif
