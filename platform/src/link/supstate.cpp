// SPDX-License-Identifier: Apache-2.0
// The supervisor state as the supervisor link keeps it (repl_hook.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/root.h"
#include "link/repl_hook.h"

namespace pf::link {

// <root>/link/supstate holds "1" (active) or "2" (standby), replaced whole
// by the link (written aside and renamed), so a read sees one or the other.
bool supstate(uint32_t *state) noexcept {
    const std::string path = std::string(platform_root()) + "/link/supstate";
    // Off a supervisor pair there is no such file: a stat, no descriptor.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char b[4] = {0};
    const ssize_t n = read(fd, b, sizeof b - 1);
    close(fd);
    if (n < 1 || (b[0] != '1' && b[0] != '2')) return false;
    *state = static_cast<uint32_t>(b[0] - '0');
    return true;
}

}  // namespace pf::link
