/* SPDX-License-Identifier: Apache-2.0 */
/*
 * root.h - the directory below which the stand-in keeps its files.
 *
 * PLATFORM_ROOT, read at the first call that needs it; else a directory
 * of this user's: $XDG_RUNTIME_DIR/qorm_platform_root when that variable
 * names an absolute directory, else /tmp/qorm_platform_root.<euid>. Tests
 * set another with pf_set_root (pss_testkit.h). Never ends in '/' unless
 * it is "/".
 *
 * Every directory the stand-in keeps files in, the root included, must be
 * this user's and writable by no one else: another local user who could
 * write there could swap or plant files under a writer. Such a directory
 * is refused (EACCES), never repaired. Directories are made 0700, files
 * 0600.
 */
#ifndef PLATFORM_SRC_ROOT_H
#define PLATFORM_SRC_ROOT_H

#include <sys/stat.h>

namespace pf {

/* The root in use: never null, valid until the root is changed. */
const char *platform_root() noexcept;

/* Back to PLATFORM_ROOT or the default (pf_reset's part). */
void reset_root() noexcept;

/*
 * While one lives on a thread, the checks below take the effective user
 * asked once at its start, instead of asking again for every file and
 * directory of one open.
 */
class SameUser {
public:
    SameUser() noexcept;
    ~SameUser();
    SameUser(const SameUser &) = delete;
    SameUser &operator=(const SameUser &) = delete;

private:
    bool outer_;
};

/* A directory of this user's that no one else may write to. */
bool private_dir(const struct stat &st) noexcept;

/* A regular file of this user's, of one link. */
bool own_file(const struct stat &st) noexcept;

/*
 * Opens `root` (O_DIRECTORY, O_CLOEXEC), made 0700 with any missing parent
 * when `create`. The default root is never reached through a symbolic
 * link; a root given by PLATFORM_ROOT or pf_set_root may be. -1 with errno:
 * ENOENT (missing, not created), EACCES (not a private directory of this
 * user's, see above), ENOTDIR, ELOOP, ...
 */
int open_root(const char *root, bool create) noexcept;

/*
 * Whether `root` still names `held`, a directory open_root opened (the same
 * rule for links), and it is still a private directory of ours.
 */
bool root_is(const char *root, const struct stat &held) noexcept;

/*
 * Opens directory `name` of `parent` without following a link (ELOOP),
 * made 0700 first when `create`; -1 with errno as open_root.
 */
int open_private_dir(int parent, const char *name, bool create) noexcept;

}  // namespace pf

#endif
