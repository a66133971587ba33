// The platform root: where the stand-in keeps its files.
#include "root.h"

#include <limits.h>

#include <cstdlib>
#include <cstring>

#include "platform/pss_testkit.h"

namespace {

constexpr const char *kDefaultRoot = "/tmp/qorm_platform_root";

// Plain data, constant-initialised, like the system manager's answers:
// a call from another library's ELF constructor finds it ready.
struct RootState {
    bool loaded;
    char path[PATH_MAX];
};

constinit RootState g_root{};

// Copies `text` without its trailing '/' (a lone "/" stays). False when
// empty or too long; a cut root would name another directory.
bool set_path(const char *text) {
    if (text == nullptr) return false;
    size_t n = strnlen(text, PATH_MAX);
    if (n == 0 || n >= PATH_MAX) return false;
    while (n > 1 && text[n - 1] == '/') --n;
    memcpy(g_root.path, text, n);
    g_root.path[n] = '\0';
    return true;
}

}  // namespace

const char *pf::platform_root() noexcept {
    if (!g_root.loaded) [[unlikely]] {
        if (!set_path(getenv("PLATFORM_ROOT"))) set_path(kDefaultRoot);
        g_root.loaded = true;
    }
    return g_root.path;
}

void pf::reset_root() noexcept { g_root.loaded = false; }

extern "C" int pf_set_root(const char *root) {
    if (root == nullptr || root[0] == '\0') {
        g_root.loaded = false;
        return 0;
    }
    if (strnlen(root, PATH_MAX) >= PATH_MAX) return -1;
    set_path(root);
    g_root.loaded = true;
    return 0;
}

extern "C" const char *pf_root(void) { return pf::platform_root(); }
