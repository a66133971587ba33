// SPDX-License-Identifier: Apache-2.0
// The trace file's directory is the device's own and lies at the root of
// the filesystem, which a test must not write (as root it could create
// it). The library is left as a service gets it: this program answers the
// library's own open, lstat and unlink calls for paths in that directory
// on a directory of the build tree instead, and passes every other path
// to the C library untouched. The texts the library prints keep the
// system's path.
#include "support/trace_dir.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char kBuildTraceDir[] = QORM_TEST_TRACE_DIR;

// The path the call really uses: `path` itself, or the same name in the
// build tree's directory (written into `buf`).
const char *redirected(const char *path, char (&buf)[4096]) {
    const size_t n = strlen(qt::kSystemTraceDir);
    if (path == nullptr || strncmp(path, qt::kSystemTraceDir, n) != 0 || path[n] != '/') return path;
    snprintf(buf, sizeof buf, "%s%s", kBuildTraceDir, path + n);
    return buf;
}

template <typename F>
F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    static const auto real = next<int (*)(const char *, int, ...)>("open");
    char buf[4096];
    return real(redirected(path, buf), flags, mode);
}

extern "C" int lstat(const char *path, struct stat *st) noexcept {
    static const auto real = next<int (*)(const char *, struct stat *)>("lstat");
    char buf[4096];
    return real(redirected(path, buf), st);
}

extern "C" int unlink(const char *path) noexcept {
    static const auto real = next<int (*)(const char *)>("unlink");
    char buf[4096];
    return real(redirected(path, buf));
}

namespace qt {

const std::string &trace_dir() {
    static const std::string dir = [] {
        const std::string d = kBuildTraceDir;
        for (size_t at = 1; (at = d.find('/', at)) != std::string::npos; ++at) mkdir(d.substr(0, at).c_str(), 0755);
        mkdir(d.c_str(), 0755);
        return d;
    }();
    return dir;
}

}  // namespace qt
