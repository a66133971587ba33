// The process's transport backend, and the settings the transport reads.
#include "mts_backend.h"

#include <cerrno>
#include <cstring>

#include "platform/platform_inf.h"

namespace pf::mts {

Backend *backend() noexcept {
    // The one place that picks a backend: a cross-process one would be
    // chosen here (from the environment), leaving every caller unchanged.
    // Never destroyed: calls keep coming from other libraries' destructors.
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
