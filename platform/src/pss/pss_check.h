/* SPDX-License-Identifier: Apache-2.0 */
/*
 * pss_check.h - a store file is checked before this process trusts it.
 *
 * LMDB believes what a file says: a page damaged on disk (a flipped byte,
 * a cut file, zeroed pages) can make a read or a write fault inside
 * LMDB, in every process that opens the store, on every start. So the
 * first open of a store in a process has a child process walk it first:
 * every record of the main tree and of LMDB's free list is read, and a
 * write like pss2_store's is tried on a private copy of the file. A child
 * that faults, hangs or meets an LMDB error has found damage; the store
 * is then moved aside (kept for inspection) and opened as a missing one.
 */
#ifndef PLATFORM_SRC_PSS_CHECK_H
#define PLATFORM_SRC_PSS_CHECK_H

#include <string>

namespace pf::pss {

/* False when the LMDB file `fd` refers to is damaged; true when sound, or
 * when it could not be checked (no process, no memory): a store is never
 * moved aside for want of resources. `why` says what the child met. */
bool store_is_sound(int fd, std::string *why) noexcept;

/*
 * Renames `leaf` of `dir` to "<leaf>.damaged-<time>-<pid>" beside it,
 * writes the stand-in's event-history record and one line on stderr
 * naming the store, the file kept and `why`. False when it cannot be
 * moved (the store is then refused, never used).
 */
bool set_aside(int dir, const char *leaf, const char *name, const std::string &path, const std::string &why) noexcept;

}  // namespace pf::pss

#endif
