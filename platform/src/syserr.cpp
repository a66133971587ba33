// Result texts: every code the client library prints gets a readable text.
#include "platform/syserr.h"

#include <cstdio>
#include <cstring>

#include "callsite.h"
#include "platform/pss_codes.h"
#include "platform/sdb_codes.h"

namespace {

struct CodeText {
    uint32_t code;
    const char *text;
};

constexpr CodeText kTexts[] = {
    {0, "success"},
    // The client library's own codes.
    {0x41270001u, "QORM failure"},
    {0x41270002u, "message consumed"},
    {0x41270003u, "SDB not maintained"},
    {0x41270008u, "MTS options could not be set"},
    {0x41270009u, "bad payload"},
    {SDB_ERR_NOT_EXIST, "SDB does not exist"},
    {SDB_ERR_ALREADY_OPEN, "SDB already open"},
    {SDB_ERR_TRY_AGAIN, "SDB open in progress, try again"},
    {SDB_ERR_CONTEXT_REJECTED, "SDB context rejected"},
    {SDB_ERR_CONTEXT_STALE, "SDB context not newer"},
    {PSS_ERR_FAILURE, "PSS failure"},
    {PSS_ERR_NOMEM, "PSS out of memory"},
    {PSS_ERR_NOT_FOUND, "PSS key not found"},
    {PSS_ERR_NO_FILE, "PSS file not found"},
    {PSS_ERR_BAD_NAME, "PSS bad name"},
};

constexpr uint32_t kSystemErrorMask = 0xFFFF0000u;
constexpr uint32_t kSystemErrorBase = 0x81270000u;  // the client's 0x81270000 | (errno & 0xFFF)
constexpr uint32_t kErrnoLimit = 0x1000u;           // plain errno values, the table's codes among them

constinit thread_local char t_text[96] = {};

// The errno description, or null for a number that is no errno value.
// strerrordesc_np is thread-safe and untranslated, unlike strerror.
const char *errno_text(uint32_t e) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    return strerrordesc_np(static_cast<int>(e));
#else
    const char *t = strerror(static_cast<int>(e));
    return t != nullptr && strncmp(t, "Unknown error", 13) != 0 ? t : nullptr;
#endif
}

}  // namespace

extern "C" const char *syserr2str(uint32_t code) {
    PF_CALL_SITE site("syserr2str");
    if (auto a = site.enter()) return pf::scripted_text(*a);
    for (const CodeText &t : kTexts)
        if (t.code == code) return t.text;
    if ((code & kSystemErrorMask) == kSystemErrorBase) {
        const uint32_t e = code & 0xFFFu;
        const char *desc = errno_text(e);
        if (desc != nullptr)
            snprintf(t_text, sizeof t_text, "system error: %s", desc);
        else
            snprintf(t_text, sizeof t_text, "system error: errno %u", e);
        return t_text;
    }
    if (code < kErrnoLimit) {
        if (const char *desc = errno_text(code)) return desc;
    }
    snprintf(t_text, sizeof t_text, "unknown error 0x%08x", code);
    return t_text;
}
