// SPDX-License-Identifier: Apache-2.0
// The test kit's side of the device's configuration: a test or script
// stands for the device's owner and writes <root>/device.conf
// (device_config.h) as it would.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/root.h"
#include "device/device_config.h"
#include "platform/testkit.h"

extern "C" int pf_device_config(const char *text) {
    const int dir = pf::open_root(pf::platform_root(), true);
    if (dir < 0) return errno;
    int err = 0;
    if (text == nullptr) {
        if (unlinkat(dir, pf::device::kFileName, 0) != 0 && errno != ENOENT) err = errno;
        close(dir);
        return err;
    }
    // Whole or not at all: written aside, then renamed over the old one.
    char tmp[64];
    snprintf(tmp, sizeof tmp, ".%s.%d", pf::device::kFileName, static_cast<int>(getpid()));
    unlinkat(dir, tmp, 0);
    const int fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = errno;
        close(dir);
        return err;
    }
    const size_t n = strlen(text);
    for (size_t done = 0; done < n && err == 0;) {
        const ssize_t w = write(fd, text + done, n - done);
        if (w < 0 && errno != EINTR) err = errno;
        if (w > 0) done += static_cast<size_t>(w);
    }
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && renameat(dir, tmp, dir, pf::device::kFileName) != 0) err = errno;
    if (err != 0) unlinkat(dir, tmp, 0);
    close(dir);
    return err;
}
