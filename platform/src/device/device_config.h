/* SPDX-License-Identifier: Apache-2.0 */
/*
 * device_config.h - the device's configuration: which service is the VDC
 * manager and which services are global, as the device's owner says, in
 * <platform root>/device.conf. Never a process's own claim (its
 * environment, what it tells the system manager): the transport serves
 * every VDC only to the queues of a global service's SAP, and takes a
 * share or unshare only from the process holding the VDC manager's SAP.
 *
 * Format: one item a line, '#' to the end of a line is a comment, blank
 * lines are skipped; SAPs in decimal or 0x hexadecimal:
 *   vdc-manager <SAP>      the VDC manager (the last such line counts)
 *   global <SAP>           a global service (up to kMaxGlobal lines)
 * A line of any other form is counted as bad and ignored.
 *
 * The file is taken only when it is a regular file with one link, owned
 * by the user the stand-in runs as and writable by no one else, and is
 * not reached through a symbolic link. Otherwise (or when missing) the
 * device has no VDC manager and no global service.
 */
#ifndef PLATFORM_SRC_DEVICE_CONFIG_H
#define PLATFORM_SRC_DEVICE_CONFIG_H

#include <sys/types.h>

#include <cstdint>

namespace pf::device {

constexpr const char *kFileName = "device.conf";
constexpr uint32_t kMaxGlobal = 64;
constexpr uint32_t kNoSap = 0xFFFFFFFFu;

struct Config {
    uint32_t vdc_manager = kNoSap;
    uint32_t global[kMaxGlobal] = {};
    uint32_t n_global = 0;
    uint32_t bad_lines = 0;
    int err = 0; /* why the file was not taken: 0, ENOENT, EACCES (owner, mode, links, not regular), ELOOP, ... */

    bool is_global(uint32_t sap) const noexcept {
        for (uint32_t i = 0; i < n_global; ++i)
            if (global[i] == sap) return true;
        return false;
    }
    /* A SAP the configuration names: held by one process in every VDC. */
    bool names(uint32_t sap) const noexcept { return sap == vdc_manager || is_global(sap); }
};

/* Parse `text` (n bytes) into *out. */
void parse(const char *text, size_t n, Config *out) noexcept;

/*
 * The configuration as it stands, read through `dirfd` (the platform
 * root), read again only when the file changed since *cache (its
 * identity, size and time). Never fails: a file not taken gives an empty
 * configuration with `err` set.
 */
struct Cache {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    Config config;
};
const Config &current(int dirfd, Cache *cache) noexcept;

}  // namespace pf::device

#endif
