// SPDX-License-Identifier: Apache-2.0
// The platform root: where the stand-in keeps its files.
#include "core/root.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/environment.h"
#include "platform/pss_testkit.h"

namespace {

// Plain data, constant-initialised, like the system manager's answers:
// a call from another library's ELF constructor finds it ready.
struct RootState {
    bool loaded;
    bool is_default;  // chosen by us, not given: never reached through a link
    char path[PATH_MAX];
};

constinit RootState g_root{};

// Copies `text` without its trailing '/' (a lone "/" stays). False when
// empty or too long; a cut root would name another directory.
bool set_path(const char *text) {
    if (text == nullptr) return false;
    size_t n = strnlen(text, PATH_MAX);
    if (n == 0 || n >= PATH_MAX) return false;
    while (n > 1 && text[n - 1] == '/') --n;
    memcpy(g_root.path, text, n);
    g_root.path[n] = '\0';
    return true;
}

// Per user, so that no other user can have made it first: the session's
// runtime directory (private by definition), else a name of our uid.
void set_default() {
    char path[PATH_MAX];
    const char *runtime = pf::env_text("XDG_RUNTIME_DIR");
    int n;
    if (runtime != nullptr && runtime[0] == '/')
        n = snprintf(path, sizeof path, "%s/qorm_platform_root", runtime);
    else
        n = -1;
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        snprintf(path, sizeof path, "/tmp/qorm_platform_root.%u", static_cast<unsigned>(geteuid()));
    set_path(path);
}

// mkdir -p, every new directory private. The parents are configuration,
// not input: links in them are followed like any path the operator gives.
bool make_dirs(const char *path) {
    const size_t len = strlen(path);
    char part[PATH_MAX];
    if (len >= sizeof part) return false;
    for (size_t i = 1; i <= len; ++i) {
        if (i < len && path[i] != '/') continue;
        memcpy(part, path, i);
        part[i] = '\0';
        if (mkdir(part, 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// fd if it is a private directory of ours, else closed and -1 with errno.
int checked(int fd) {
    if (fd < 0) return -1;
    struct stat st;
    int e = 0;
    if (fstat(fd, &st) != 0)
        e = errno;
    else if (!S_ISDIR(st.st_mode))
        e = ENOTDIR;
    else if (!pf::private_dir(st))
        e = EACCES;
    if (e == 0) return fd;
    close(fd);
    errno = e;
    return -1;
}

}  // namespace

const char *pf::platform_root() noexcept {
    if (!g_root.loaded) [[unlikely]] {
        g_root.is_default = !set_path(pf::env_text("PLATFORM_ROOT"));
        if (g_root.is_default) set_default();
        g_root.loaded = true;
    }
    return g_root.path;
}

void pf::reset_root() noexcept { g_root.loaded = false; }

namespace {

thread_local bool t_user_known = false;
thread_local uid_t t_user = 0;

uid_t user() { return t_user_known ? t_user : geteuid(); }

}  // namespace

pf::SameUser::SameUser() noexcept : outer_(!t_user_known) {
    if (!outer_) return;
    t_user = geteuid();
    t_user_known = true;
}

pf::SameUser::~SameUser() {
    if (outer_) t_user_known = false;
}

bool pf::private_dir(const struct stat &st) noexcept {
    return S_ISDIR(st.st_mode) && st.st_uid == user() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// One link only: a hard link to a file elsewhere (outside the root too) is
// that file under a second name, which a store would cut or write over.
bool pf::own_file(const struct stat &st) noexcept {
    return S_ISREG(st.st_mode) && st.st_uid == user() && st.st_nlink == 1;
}

namespace {

// Once per process, on standard error: every service of the platform
// fails on the same root, and the one line says what to do about it.
std::atomic<bool> g_root_told{false};

void tell_root_refused(const char *root, int err) {
    if (err == ENOMEM || g_root_told.exchange(true, std::memory_order_relaxed)) return;
    fprintf(stderr,
            "platform: the platform root %s cannot be used (%s): it must be a directory of this user that no one "
            "else may write to%s; set PLATFORM_ROOT to such a directory\n",
            root, strerror(err), g_root.is_default ? ", not reached through a link" : "");
}

}  // namespace

int pf::open_root(const char *root, bool create) noexcept {
    if (root == nullptr || root[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (g_root.loaded && g_root.is_default && strcmp(root, g_root.path) == 0) flags |= O_NOFOLLOW;
    int fd = open(root, flags);
    if (fd < 0 && errno == ENOENT && create) {
        if (!make_dirs(root)) {
            tell_root_refused(root, errno);
            return -1;
        }
        fd = open(root, flags);
    }
    fd = checked(fd);
    // A root that is missing and not to be made is no fault of the root's.
    if (fd < 0 && (create || errno != ENOENT)) {
        const int e = errno;
        tell_root_refused(root, e == ENOTDIR && (flags & O_NOFOLLOW) != 0 ? ELOOP : e);
        errno = e;
    }
    return fd;
}

bool pf::root_is(const char *root, const struct stat &held) noexcept {
    if (root == nullptr || root[0] == '\0') return false;
    const bool nofollow = g_root.loaded && g_root.is_default && strcmp(root, g_root.path) == 0;
    struct stat st;
    if ((nofollow ? lstat(root, &st) : stat(root, &st)) != 0) return false;
    return st.st_dev == held.st_dev && st.st_ino == held.st_ino && private_dir(st);
}

int pf::open_private_dir(int parent, const char *name, bool create) noexcept {
    if (create && mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
    // O_NOFOLLOW: a link planted below the root (ELOOP) is refused, not
    // followed out of it.
    return checked(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

extern "C" int pf_set_root(const char *root) {
    if (root == nullptr || root[0] == '\0') {
        g_root.loaded = false;
        return 0;
    }
    if (strnlen(root, PATH_MAX) >= PATH_MAX) return -1;
    set_path(root);
    g_root.is_default = false;
    g_root.loaded = true;
    return 0;
}

extern "C" const char *pf_root(void) { return pf::platform_root(); }
