/* SPDX-License-Identifier: Apache-2.0 */
/*
 * pss_holder.h - telling a person which process holds a busy store.
 *
 * A store another process holds is refused (PSS_ERR_BUSY), and its opener
 * then stores nothing. That must not pass unseen, whatever the debug
 * settings: the first refusal of each store in a process writes one line
 * on standard error naming the store, its file and the process holding
 * it (found through the kernel's list of file locks).
 */
#ifndef PLATFORM_SRC_PSS_HOLDER_H
#define PLATFORM_SRC_PSS_HOLDER_H

namespace pf::pss {

/* `name`: the store's name as asked for; `path`: its file. */
void note_busy(const char *name, const char *path) noexcept;

}  // namespace pf::pss

#endif
