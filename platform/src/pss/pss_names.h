/* SPDX-License-Identifier: Apache-2.0 */
/*
 * pss_names.h - store names to files below the platform root.
 *
 * The rules are those of pss.h. Mapping is purely textual and touches
 * nothing; open_store_dir then walks from the root down with openat, so
 * that no symbolic link below the root is followed and nothing outside
 * the root is ever created.
 */
#ifndef PLATFORM_SRC_PSS_NAMES_H
#define PLATFORM_SRC_PSS_NAMES_H

#include <cstdint>
#include <string>
#include <vector>

namespace pf::pss {

struct StorePath {
    std::vector<std::string> dirs;  // below the root: the area, then the name's directories
    std::string leaf;               // the file: last component + ".mdb"
    std::string path;               // root "/" dirs... "/" leaf
};

/* Fills *out for `name` under `root`. 0, PSS_ERR_BAD_NAME or PSS_ERR_NOMEM. */
uint32_t map_name(const char *name, const char *root, StorePath *out) noexcept;

/*
 * Opens the directory that holds the store's file (O_DIRECTORY, O_CLOEXEC);
 * with `create`, missing directories (the root's too) are made first,
 * 0700. Returns the descriptor, or -1 with *rc set: PSS_ERR_NO_FILE when a
 * directory is missing and not created, PSS_ERR_FAILURE when a component
 * is a symbolic link, no directory, or not a private directory of this
 * user's (root.h), PSS_ERR_NOMEM.
 */
int open_store_dir(const StorePath &p, const char *root, bool create, uint32_t *rc) noexcept;

}  // namespace pf::pss

#endif
