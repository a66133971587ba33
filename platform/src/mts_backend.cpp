// The process's transport backend, and the settings the transport reads.
#include "mts_backend.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "env.h"
#include "mts_xproc.h"
#include "platform/platform_inf.h"

namespace pf::mts {

namespace {

// PLATFORM_MTS=xproc: queues shared by every process of the platform
// root (mts_xproc.h); anything else keeps them inside the process.
bool cross_process() noexcept {
    const char *v = pf::env_text("PLATFORM_MTS");
    return v != nullptr && strcmp(v, "xproc") == 0;
}

}  // namespace

Backend *backend() noexcept {
    // The one place that picks a backend, once per process: every caller
    // stays unchanged. Never destroyed: calls keep coming from other
    // libraries' destructors.
    static const bool xproc = cross_process();
    if (xproc) return xproc_backend();
    try {
        static Backend *b = make_inproc_backend();
        return b;
    } catch (...) {
        return nullptr;
    }
}

int32_t setting(const char *key) noexcept {
    // The process name as the client library reads it: the last component
    // of the first command-line word, at most 30 characters.
    static const struct Name {
        char text[31];
        Name() noexcept {
            memset(text, 0, sizeof text);
            strncpy(text, program_invocation_short_name, sizeof text - 1);
        }
    } name;
    return get_integer_from_platform_inf(name.text, key);
}

}  // namespace pf::mts
