// SPDX-License-Identifier: Apache-2.0
// Store names to files below the platform root (rules in pss.h).
#include "pss/pss_names.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string_view>

#include "platform/pss.h"
#include "core/root.h"

namespace pf::pss {

namespace {

constexpr std::string_view kSuffix = ".mdb";

struct Scheme {
    std::string_view name;
    std::string_view area;
};
// Plain names get an area of their own, so that no plain name can alias a
// scheme's file ("volatile/x" is not "volatile:/x").
constexpr Scheme kSchemes[] = {{"volatile", "volatile"}, {"pss", "pss"}};
constexpr std::string_view kPlainArea = "plain";

bool component_ok(std::string_view c) {
    if (c.empty() || c.size() > PSS2_COMPONENT_MAX || c == "." || c == "..") return false;
    for (unsigned char ch : c)
        if (ch < 0x20 || ch == 0x7F) return false;
    return true;
}

uint32_t errno_rc(int e) { return e == ENOMEM ? PSS_ERR_NOMEM : PSS_ERR_FAILURE; }

}  // namespace

uint32_t map_name(const char *name, const char *root, StorePath *out) noexcept {
    if (name == nullptr || root == nullptr) return PSS_ERR_BAD_NAME;
    const size_t n = strnlen(name, PSS2_NAME_MAX + 1);
    if (n == 0 || n > PSS2_NAME_MAX) return PSS_ERR_BAD_NAME;
    std::string_view text(name, n);

    std::string_view area = kPlainArea;
    const size_t colon = text.find(':');
    const size_t slash = text.find('/');
    if (colon != std::string_view::npos && colon < slash) {
        // A scheme: known, and followed by exactly one '/'.
        const std::string_view scheme = text.substr(0, colon);
        area = {};
        for (const Scheme &s : kSchemes)
            if (s.name == scheme) area = s.area;
        if (area.empty() || slash != colon + 1) return PSS_ERR_BAD_NAME;
        text.remove_prefix(colon + 2);
    } else if (slash == 0) {
        text.remove_prefix(1);
    }

    try {
        out->dirs.clear();
        out->dirs.emplace_back(area);
        size_t start = 0;
        while (true) {
            const size_t end = text.find('/', start);
            const std::string_view c = text.substr(start, end == std::string_view::npos ? end : end - start);
            if (!component_ok(c)) return PSS_ERR_BAD_NAME;
            if (end == std::string_view::npos) {
                out->leaf.assign(c);
                out->leaf.append(kSuffix);
                break;
            }
            out->dirs.emplace_back(c);
            start = end + 1;
        }
        out->path.assign(root);
        for (const std::string &d : out->dirs) {
            out->path.push_back('/');
            out->path.append(d);
        }
        out->path.push_back('/');
        out->path.append(out->leaf);
        // Room for the "-lock" file LMDB's own tools put beside a store.
        if (out->path.size() + 5 >= PATH_MAX) return PSS_ERR_BAD_NAME;
    } catch (const std::bad_alloc &) {
        return PSS_ERR_NOMEM;
    }
    return 0;
}

int open_store_dir(const StorePath &p, const char *root, bool create, uint32_t *rc) noexcept {
    // The root and every directory below it must be private to this user
    // (root.h): anyone else who could write there could swap a store's file.
    int fd = open_root(root, create);
    for (size_t i = 0; fd >= 0 && i < p.dirs.size(); ++i) {
        const int next = open_private_dir(fd, p.dirs[i].c_str(), create);
        const int e = errno;
        close(fd);
        fd = next;
        errno = e;
    }
    if (fd < 0) *rc = errno == ENOENT ? PSS_ERR_NO_FILE : errno_rc(errno);
    return fd;
}

}  // namespace pf::pss
