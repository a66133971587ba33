// SPDX-License-Identifier: Apache-2.0
// The stand-in's store names to files (pf::pss::map_name): every name a
// caller may pass, under roots of several shapes.
//
// Input: [root choice] [name bytes ...] (the name ends at the first NUL or
// the input's end). A mapped name must stay below its root: the path is
// the root, the area and the components joined by single slashes, every
// component is one a directory walk can take literally (not empty, not
// "." or "..", no slash, no control byte, not too long), the area is the
// scheme's or the plain one, and mapping the canonical spelling of the
// same store gives the same file.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/pss.h"
#include "pss/pss_names.h"

namespace {

const char *const kRoots[] = {"/", "/r", "/dev/shm/qorm_fuzz.root", "/tmp/a/b/c/platform"};

[[noreturn]] void fail(const char *what, const std::string &name) {
    fprintf(stderr, "name mapping fault: %s (name \"%s\")\n", what, name.c_str());
    abort();
}

bool component_ok(std::string_view c) {
    if (c.empty() || c.size() > PSS2_COMPONENT_MAX || c == "." || c == "..") return false;
    for (unsigned char ch : c)
        if (ch < 0x20 || ch == 0x7F || ch == '/') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const char *root = kRoots[data[0] % (sizeof kRoots / sizeof kRoots[0])];
    const std::string name(reinterpret_cast<const char *>(data + 1), strnlen(reinterpret_cast<const char *>(data + 1), size - 1));

    pf::pss::StorePath p;
    const uint32_t rc = pf::pss::map_name(name.c_str(), root, &p);
    if (rc != 0) {
        if (rc != PSS_ERR_BAD_NAME) fail("unexpected result", name);
        return 0;
    }
    if (name.empty() || name.size() > PSS2_NAME_MAX) fail("accepted a name of a bad length", name);
    if (p.dirs.empty()) fail("no area", name);
    const std::string &area = p.dirs[0];
    if (area != "plain" && area != "volatile" && area != "pss") fail("unknown area", name);
    const bool scheme = name.compare(0, area.size() + 2, area + ":/") == 0;
    if (scheme == (area == "plain")) fail("area does not follow the scheme", name);
    // A ':' before the first '/' always names a scheme.
    if (area == "plain" && name.find(':') < name.find('/')) fail("a scheme taken for a plain name", name);

    std::string expect(root);
    for (const std::string &d : p.dirs) {
        if (!component_ok(d)) fail("directory component a walk cannot take", name);
        expect += '/';
        expect += d;
    }
    if (p.leaf.size() < 5 || p.leaf.compare(p.leaf.size() - 4, 4, ".mdb") != 0) fail("leaf without the suffix", name);
    if (!component_ok(std::string_view(p.leaf).substr(0, p.leaf.size() - 4))) fail("leaf a walk cannot take", name);
    expect += '/';
    expect += p.leaf;
    if (p.path != expect) fail("path is not root, area and components", name);
    if (p.path.size() + 5 >= PATH_MAX) fail("no room for a lock file beside the store", name);

    // The canonical spelling of the same store maps to the same file (a plain
    // one keeps its leading '/': its first component may hold a ':').
    std::string canonical = area == "plain" ? std::string() : area + ":";
    for (size_t i = 1; i < p.dirs.size(); ++i) canonical += "/" + p.dirs[i];
    canonical += "/" + p.leaf.substr(0, p.leaf.size() - 4);
    pf::pss::StorePath again;
    if (canonical.size() <= PSS2_NAME_MAX) {
        if (pf::pss::map_name(canonical.c_str(), root, &again) != 0) fail("canonical spelling refused", name);
        if (again.path != p.path) fail("canonical spelling maps elsewhere", name);
    }
    return 0;
}
