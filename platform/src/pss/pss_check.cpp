// SPDX-License-Identifier: Apache-2.0
// Checking a store file in a child process before it is trusted.
#include "pss/pss_check.h"

#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/debug_note.h"
#include "pss/pss_torn.h"

namespace {

// A walk of a tokens store takes milliseconds; a child still busy after
// this is caught in a loop the damage made.
constexpr unsigned kCheckSeconds = 10;

// Child exit codes.
constexpr int kSound = 0;
constexpr int kDamaged = 1;
constexpr int kUnchecked = 2;  // no memory, no memfd: nothing learnt

bool lmdb_error(int rc) { return (rc >= MDB_KEYEXIST && rc <= MDB_LAST_ERRCODE) || rc == EINVAL; }

int verdict(int rc) { return rc == 0 ? kSound : lmdb_error(rc) ? kDamaged : kUnchecked; }

// Reads every key and value byte of every record of `dbi`, and checks
// that the keys come in strictly rising order and that a search finds
// each: a changed key byte breaks one or the other, and such a tree
// answers lookups wrongly without an error.
int walk(MDB_txn *txn, MDB_dbi dbi, unsigned long *sum) {
    MDB_cursor *cur = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &cur);
    if (rc != 0) return rc;
    MDB_val k, v, prev{0, nullptr};
    size_t count = 0;
    for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
        ++count;
        if (prev.mv_data != nullptr && mdb_cmp(txn, dbi, &prev, &k) >= 0) {
            rc = MDB_CORRUPTED;
            break;
        }
        prev = k;
        // Found again by a search, which goes through the branch pages'
        // separator keys that a cursor's walk does not read. (LMDB lets
        // no caller search its free list, dbi 0.)
        if (dbi == 0) continue;
        MDB_val found;
        const int g = mdb_get(txn, dbi, &k, &found);
        if (g != 0 || found.mv_data != v.mv_data) {
            rc = g != 0 && g != MDB_NOTFOUND ? g : MDB_CORRUPTED;
            break;
        }
        for (size_t i = 0; i < k.mv_size; ++i) *sum += static_cast<const unsigned char *>(k.mv_data)[i];
        for (size_t i = 0; i < v.mv_size; ++i) *sum += static_cast<const unsigned char *>(v.mv_data)[i];
    }
    mdb_cursor_close(cur);
    if (rc != MDB_NOTFOUND) return rc;
    // As many records as the tree's own count: a walk cut short by a bad
    // page may end as if the tree were done. (LMDB gives no count of its
    // free list to a reader.)
    if (dbi == 0) return 0;
    MDB_stat st;
    rc = mdb_stat(txn, dbi, &st);
    return rc != 0 ? rc : st.ms_entries == count ? 0 : MDB_CORRUPTED;
}

int open_copy(int copy, unsigned flags, MDB_env **env) {
    int rc = mdb_env_create(env);
    if (rc != 0) return rc;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", copy);
    rc = mdb_env_open(*env, path, MDB_NOSUBDIR | MDB_NOLOCK | MDB_NORDAHEAD | flags, 0600);
    if (rc != 0) mdb_env_close(*env);
    return rc;
}

// The copy as the store's own open will see it: a meta torn by a kill in
// mid-commit is rolled back here as the open rolls it back (pss_torn.h).
int untorn(int copy) {
    MDB_env *env = nullptr;
    int rc = open_copy(copy, MDB_RDONLY, &env);
    if (rc != 0) return rc;
    off_t txnid_at = 0;
    const int torn = pf::pss::torn_meta(env, copy, &txnid_at);
    mdb_env_close(env);
    if (torn != 1) return torn;
    const uint64_t zero = 0;
    return pwrite(copy, &zero, sizeof zero, txnid_at) == static_cast<ssize_t>(sizeof zero) ? 0 : ENOMEM;
}

// Whole read of the copy.
int read_all(int copy) {
    MDB_env *env = nullptr;
    int rc = open_copy(copy, MDB_RDONLY, &env);
    if (rc != 0) return rc;
    MDB_txn *txn = nullptr;
    if (rc == 0) rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    MDB_dbi dbi = 0;
    if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
    unsigned long sum = 0;
    if (rc == 0) rc = walk(txn, dbi, &sum);
    if (rc == 0) rc = walk(txn, 0, &sum);  // dbi 0: the free list, which every write reads
    if (txn != nullptr) mdb_txn_abort(txn);
    mdb_env_close(env);
    volatile unsigned long keep = sum;
    (void)keep;
    return rc;
}

// A private copy of the file: the check writes, and rolls back a torn meta.
int copy_of(int fd, int *copy) {
    *copy = memfd_create("pss_check", MFD_CLOEXEC);
    if (*copy < 0) return ENOMEM;
    struct stat st;
    if (fstat(fd, &st) != 0) return ENOMEM;
    char buf[65536];
    for (off_t at = 0; at < st.st_size;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0) return ENOMEM;
        if (n == 0) return EINVAL;  // shorter than it said a moment ago
        if (write(*copy, buf, static_cast<size_t>(n)) != n) return ENOMEM;
        at += n;
    }
    return 0;
}

// Closes every descriptor but the standard three and `*copy`, which
// moves to descriptor 3.
int keep_only(int *copy) {
    if (*copy != 3) {
        if (dup3(*copy, 3, O_CLOEXEC) != 3) return ENOMEM;
        *copy = 3;
    }
    if (close_range(4, ~0U, 0) == 0) return 0;
    const long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 4; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) close(static_cast<int>(fd));
    return 0;
}

// The write path: a record stored and deleted in two commits takes pages
// from the free list and gives them back.
int try_write(int copy) {
    MDB_env *env = nullptr;
    int rc = open_copy(copy, MDB_WRITEMAP | MDB_NOSYNC, &env);
    if (rc != 0) return rc;
    static char key[] = "\x01pss-check";
    static char value[16] = {};
    for (int round = 0; rc == 0 && round < 2; ++round) {
        MDB_txn *txn = nullptr;
        rc = mdb_txn_begin(env, nullptr, 0, &txn);
        MDB_dbi dbi = 0;
        if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
        MDB_val k{sizeof key - 1, key}, v{sizeof value, value};
        if (rc == 0) rc = round == 0 ? mdb_put(txn, dbi, &k, &v, 0) : mdb_del(txn, dbi, &k, nullptr);
        if (rc == 0)
            rc = mdb_txn_commit(txn);
        else if (txn != nullptr)
            mdb_txn_abort(txn);
    }
    mdb_env_close(env);
    return rc == MDB_MAP_FULL ? 0 : rc;  // a full map is no damage
}

[[noreturn]] void child(int fd, pid_t parent) {
    // The parent's handlers and mask must not keep a fault or the alarm
    // from ending the child.
    for (const int sig : {SIGALRM, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    alarm(kCheckSeconds);
    // The descriptors inherited from the parent share its open files, and
    // with them the flocks on its stores: a parent killed meanwhile must not
    // leave its checker holding them. Die with the parent, and let go of
    // every inherited descriptor once the copy is made.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(kUnchecked);
    int copy = -1;
    int rc = copy_of(fd, &copy);
    if (rc == 0) rc = keep_only(&copy);
    if (rc == 0) rc = untorn(copy);
    if (rc == 0) rc = read_all(copy);
    if (rc == 0) rc = try_write(copy);
    _exit(verdict(rc));
}

}  // namespace

bool pf::pss::store_is_sound(int fd, std::string *why) noexcept {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) child(fd, parent);
    if (pid < 0) return true;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return true;
    try {
        if (WIFSIGNALED(status)) {
            *why = WTERMSIG(status) == SIGALRM ? "a walk of it never ended"
                                                 : std::string("reading it faulted (") + strsignal(WTERMSIG(status)) + ")";
            return false;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == kDamaged) {
            *why = "LMDB finds it damaged";
            return false;
        }
    } catch (...) {
        return false;
    }
    return true;
}

bool pf::pss::set_aside(int dir, const char *leaf, const char *name, const std::string &path,
                        const std::string &why) noexcept {
    char kept[512];
    snprintf(kept, sizeof kept, "%s.damaged-%ld-%ld", leaf, static_cast<long>(time(nullptr)),
             static_cast<long>(getpid()));
    if (renameat(dir, leaf, dir, kept) != 0) return false;
    const size_t cut = path.rfind('/');
    const std::string kept_path = (cut == std::string::npos ? std::string() : path.substr(0, cut + 1)) + kept;
    pf::platform_event(kPlatformHistStoreDamaged, "PSS store %s damaged (%s): moved aside to %s, opened as a new store",
                       name, why.c_str(), kept_path.c_str());
    fprintf(stderr, "platform: PSS store \"%s\" is damaged (%s): moved aside to %s; it opens as a new store\n", name,
            why.c_str(), kept_path.c_str());
    return true;
}
