/* SPDX-License-Identifier: Apache-2.0 */
/*
 * sdb_dirs.h - the directories from the platform root down to SDB files,
 * held open between opens.
 *
 * The last walk's directories stay open. A later open below them must
 * still find every level as a fresh walk would: the name leads to the
 * directory held (no link, nothing swapped in) and the directory is
 * still private to this user (root.h). Each held level is watched
 * (inotify): its own changes (mode, owner, rename, removal) and, above
 * the last level, changes of the next level's name. While nothing was
 * reported since the levels were last checked, an open checks only that
 * the root's path still names the root held; anything reported, a full
 * event queue, or a process without a watch (no inotify, its limits
 * reached, a forked child until it walks again) checks every level by a
 * stat through its held parent, as before. Levels that fail are walked
 * again, and so checked (or refused) like any walk. A watch is in place
 * before the check it stands in for, so no change after a check is
 * missed.
 */
#ifndef PLATFORM_SRC_SDB_DIRS_H
#define PLATFORM_SRC_SDB_DIRS_H

#include <cstdint>

#include "pss/pss_names.h"

namespace pf::sdb {

/*
 * The directory of the store's file (`sp.dirs` below `root`), as
 * pss::open_store_dir opens it, held (not to be closed by the caller);
 * -1 with *rc as there. Throws bad_alloc.
 */
int store_dir(const pss::StorePath &sp, const char *root, bool create, uint32_t *rc);

/* <root>/sdb as store_dir left it held; -1 before a walk reached it. */
int sdb_dir() noexcept;

/* Every held directory closed and unwatched. */
void forget_dirs() noexcept;

}  // namespace pf::sdb

#endif
