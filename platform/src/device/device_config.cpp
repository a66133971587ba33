// SPDX-License-Identifier: Apache-2.0
// The device's configuration file (device_config.h).
#include "device/device_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pf::device {

namespace {

// Turns the text of the device's configuration file into a Config and keeps it until the file
// changes. current() compares the file's identity, size and times with the cache, and on a
// difference opens the file, checks the opened descriptor, reads it whole and hands the bytes to
// parse(). The result lives inside the caller's Cache, so the next call with that cache may change
// what the returned reference shows.
constexpr size_t kMaxBytes = 64 * 1024;  // a configuration is a few lines

// '\r' counts as space, so lines ending in CR LF parse too.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next word of [*p, end): false when none.
bool word(const char **p, const char *end, const char **w, size_t *n) {
    while (*p < end && is_space(**p)) ++*p;
    if (*p == end) return false;
    *w = *p;
    while (*p < end && !is_space(**p)) ++*p;
    *n = static_cast<size_t>(*p - *w);
    return true;
}

// The whole word must be one number: "0x20" gives 32, "32x" is refused. A sign is refused here
// because strtoul would take "-1" and wrap it; kNoSap is refused because it means no SAP.
bool sap_of(const char *w, size_t n, uint32_t *out) {
    char buf[16];
    if (n == 0 || n >= sizeof buf || w[0] == '-' || w[0] == '+') return false;
    memcpy(buf, w, n);
    buf[n] = '\0';
    char *stop = nullptr;
    errno = 0;
    const unsigned long v = strtoul(buf, &stop, 0);
    if (errno != 0 || *stop != '\0' || v >= kNoSap) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

int64_t ns(const struct timespec &t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

void parse(const char *text, size_t n, Config *out) noexcept {
    *out = Config{};
    const char *end = text + n;
    for (const char *line = text; line < end;) {
        const char *nl = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char *stop = nl != nullptr ? nl : end;
        // Everything from '#' on is cut before the words are read: "global 0x20 # x" yields
        // "global" and "0x20", and no third word.
        const char *hash = static_cast<const char *>(memchr(line, '#', static_cast<size_t>(stop - line)));
        const char *p = line, *last = hash != nullptr ? hash : stop;
        line = nl != nullptr ? nl + 1 : end;
        const char *key, *val, *extra;
        size_t kn, vn, en;
        if (!word(&p, last, &key, &kn)) continue;  // blank or comment
        uint32_t sap = 0;
        const bool ok = word(&p, last, &val, &vn) && sap_of(val, vn, &sap) && !word(&p, last, &extra, &en);
        if (ok && kn == 11 && memcmp(key, "vdc-manager", 11) == 0) {
            out->vdc_manager = sap;
        } else if (ok && kn == 6 && memcmp(key, "global", 6) == 0 && out->n_global < kMaxGlobal) {
            // A repeated SAP is accepted but takes no second slot. With the table full, a global
            // line falls to the last branch and counts as bad.
            if (!out->is_global(sap)) out->global[out->n_global++] = sap;
        } else {
            ++out->bad_lines;
        }
    }
}

const Config &current(int dirfd, Cache *cache) noexcept {
    struct stat st;
    if (fstatat(dirfd, kFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int e = errno;
        *cache = Cache{};
        cache->config.err = e;
        return cache->config;
    }
    // Only a successful read sets valid, so after a failure the file is tried again on the next
    // call.
    if (cache->valid && cache->dev == st.st_dev && cache->ino == st.st_ino && cache->size == st.st_size &&
        cache->mtime_ns == ns(st.st_mtim) && cache->ctime_ns == ns(st.st_ctim))
        return cache->config;
    *cache = Cache{};
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular file check then refuses.
    // A symbolic link fails here with ELOOP.
    const int fd = openat(dirfd, kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat fst;
    int err = fd < 0 ? errno : fstat(fd, &fst) != 0 ? errno : 0;
    // Only the device owner's own file: another user, a group that may
    // write it, or a hard link to a file elsewhere could say anything.
    if (err == 0 && (!S_ISREG(fst.st_mode) || fst.st_uid != geteuid() || (fst.st_mode & 022) != 0 ||
                     fst.st_nlink != 1 || fst.st_size > static_cast<off_t>(kMaxBytes)))
        err = EACCES;
    char buf[kMaxBytes];
    ssize_t got = 0;
    if (err == 0) {
        for (ssize_t r; got < static_cast<ssize_t>(sizeof buf) &&
                        (r = pread(fd, buf + got, sizeof buf - static_cast<size_t>(got), got)) != 0;) {
            if (r < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            got += r;
        }
    }
    if (fd >= 0) close(fd);
    if (err != 0) {
        cache->config.err = err;
        return cache->config;
    }
    parse(buf, static_cast<size_t>(got), &cache->config);
    cache->valid = true;
    // Taken from the opened file, not from the earlier look by name, so the cache describes the
    // file whose bytes were parsed even if another was renamed into place meanwhile.
    cache->dev = fst.st_dev;
    cache->ino = fst.st_ino;
    cache->size = fst.st_size;
    cache->mtime_ns = ns(fst.st_mtim);
    cache->ctime_ns = ns(fst.st_ctim);
    return cache->config;
}

}  // namespace pf::device
