// SPDX-License-Identifier: Apache-2.0
/*
 * link_sdb_files.h - the SDBs of a platform root, found by their files:
 * <root>/sdb/<area>/<dirs...>/<name>.mdb is the URI <area>:/<dirs...>/<name>
 * (plain names: <dirs...>/<name>).
 */
#ifndef PLATFORM_SRC_LINK_LINK_SDB_FILES_H
#define PLATFORM_SRC_LINK_LINK_SDB_FILES_H

#include <string>
#include <vector>

namespace pf::link {

std::vector<std::string> sdb_files(const std::string &root);

/* Prints where each SDB of PLATFORM_ROOT stands, one sorted line each; 0, or 2 without a root. */
int positions();

}  // namespace pf::link

#endif
