// SPDX-License-Identifier: Apache-2.0
// Naming the process that holds a store's lock, for the busy note.
#include "pss/pss_holder.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr size_t kNotedMax = 64;  // stores noted in this process; more are noted again

struct Noted {
    dev_t dev;
    ino_t ino;
};

constinit std::mutex g_mutex;
constinit Noted g_noted[kNotedMax] = {};
constinit size_t g_noted_count = 0;

// The pid holding an flock on (dev, ino), from /proc/locks lines such as
// "1: FLOCK  ADVISORY  WRITE 4711 fe:00:1234 0 EOF"; 0 when none is seen.
long holder_pid(dev_t dev, ino_t ino) {
    FILE *f = fopen("/proc/locks", "re");
    if (f == nullptr) return 0;
    char line[256];
    long found = 0;
    while (found == 0 && fgets(line, sizeof line, f) != nullptr) {
        char kind[16], mode[16], access[16];
        long pid;
        unsigned maj, min;
        unsigned long long inode;
        // Waiters' lines ("1: -> FLOCK ...") do not match: "->" is no kind.
        if (sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &maj, &min, &inode) != 7)
            continue;
        if (strcmp(kind, "FLOCK") == 0 && maj == major(dev) && min == minor(dev) && inode == ino) found = pid;
    }
    fclose(f);
    return found;
}

// The holder's program name as the platform names services after it:
// argv[0] without its directories.
void process_name(long pid, char *out, size_t size) {
    snprintf(out, size, "?");
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
    FILE *f = fopen(path, "re");
    if (f == nullptr) return;
    char arg0[256];
    const size_t n = fread(arg0, 1, sizeof arg0 - 1, f);
    fclose(f);
    arg0[n] = '\0';
    const char *slash = strrchr(arg0, '/');
    const char *name = slash != nullptr ? slash + 1 : arg0;
    const size_t len = strnlen(name, size - 1);
    if (len == 0) return;
    memcpy(out, name, len);
    out[len] = '\0';
}

// True the first time this store is seen busy here.
bool first_time(dev_t dev, ino_t ino) {
    std::lock_guard lock(g_mutex);
    for (size_t i = 0; i < g_noted_count; ++i)
        if (g_noted[i].dev == dev && g_noted[i].ino == ino) return false;
    if (g_noted_count < kNotedMax) g_noted[g_noted_count++] = Noted{dev, ino};
    return true;
}

}  // namespace

void pf::pss::note_busy(const char *name, const char *path) noexcept {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0 || !first_time(st.st_dev, st.st_ino)) return;
    const long pid = holder_pid(st.st_dev, st.st_ino);
    char who[64];
    if (pid > 0) {
        char comm[32];
        process_name(pid, comm, sizeof comm);
        snprintf(who, sizeof who, "process %ld (%s)", pid, comm);
    } else {
        snprintf(who, sizeof who, "another process");
    }
    fprintf(stderr,
            "platform: PSS store \"%s\" (%s) is held by %s; process %ld (%s) cannot open it (PSS_ERR_BUSY) and stores "
            "nothing there\n",
            name != nullptr ? name : "", path, who, static_cast<long>(getpid()), program_invocation_short_name);
}
