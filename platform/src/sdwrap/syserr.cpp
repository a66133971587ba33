// SPDX-License-Identifier: Apache-2.0
// Result texts: every code the client library prints gets a readable text.
#include "platform/syserr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/callsite.h"
#include "platform/pss_codes.h"
#include "platform/sdb.h"
#include "platform/sdb_codes.h"
#include "platform/tlvu.h"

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
    // The client library's plain codes. They lie in the errno range, but
    // no platform call answers EPERM, ENOTBLK or EBUSY, so in this
    // system these numbers are the library's.
    {1, "out of memory"},
    {15, "missing argument or bad flags"},
    {16, "option change failed"},
    // The SDB library.
    {SDB_ERR_NOT_EXIST, "SDB does not exist"},
    {SDB_ERR_INVALID, "SDB: invalid argument or URI"},
    {SDB_ERR_NOT_OPEN, "SDB not open in this process"},
    {SDB_ERR_ALREADY_OPEN, "SDB already open"},
    {SDB_ERR_NO_RECORD, "SDB record not found"},
    {SDB_ERR_NO_MEMORY, "SDB out of memory"},
    {SDB_ERR_STORAGE, "SDB file cannot be read or written"},
    {SDB_ERR_BAD_AREA, "SDB context area malformed"},
    {SDB_ERR_TRY_AGAIN, "SDB open in progress, try again"},
    {SDB_ERR_EXISTS, "SDB exists"},
    {SDB_ERR_TOO_BIG, "SDB: buffer too small or input over a limit"},
    {SDB_ERR_SEND, "SDB notification refused by the transport"},
    {SDB_ERR_CONTEXT_REJECTED, "SDB context rejected"},
    {SDB_ERR_CONTEXT_STALE, "SDB context not newer"},
    // Persistent storage.
    {PSS_ERR_FAILURE, "PSS failure"},
    {PSS_ERR_NOMEM, "PSS out of memory"},
    {PSS_ERR_NOT_FOUND, "PSS key not found"},
    {PSS_ERR_NO_FILE, "PSS file not found"},
    {PSS_ERR_BAD_NAME, "PSS bad name"},
    {PSS_ERR_BAD_HANDLE, "PSS bad handle"},
    {PSS_ERR_INVALID, "PSS: invalid argument or mode"},
    {PSS_ERR_READ_ONLY, "PSS store opened read-only"},
    {PSS_ERR_BAD_FILE, "PSS file is not a store or is damaged"},
    {PSS_ERR_BUSY, "PSS store held by another process"},
    // The TLV utility.
    {TLVU_ERR_ARG, "TLV: invalid argument"},
    {TLVU_ERR_TABLE, "TLV: malformed description table"},
    {TLVU_ERR_NOMEM, "TLV: out of memory"},
    {TLVU_ERR_TRUNCATED, "TLV: record cut short"},
    {TLVU_ERR_LENGTH, "TLV: length beyond the data"},
    {TLVU_ERR_RECORD, "TLV: no record header"},
    {TLVU_ERR_UNKNOWN, "TLV: unknown field type"},
    {TLVU_ERR_DUPLICATE, "TLV: field seen twice"},
    {TLVU_ERR_MISSING, "TLV: field missing"},
    {TLVU_ERR_WIDTH, "TLV: field of the wrong width"},
    {TLVU_ERR_STRING, "TLV: malformed string field"},
    {TLVU_ERR_CONVERTER, "TLV: converter failed"},
    {TLVU_ERR_SPACE, "TLV: output buffer too small"},
    {TLVU_ERR_TOO_BIG, "TLV: encoding too large"},
    {TLVU_ERR_END, "TLV: no more fields"},
};

// Transport failures are errno values (fu.h); these say what they mean
// for a message rather than for a file.
constexpr CodeText kTransportTexts[] = {
    {EBADF, "transport: queue not open"},
    {EMSGSIZE, "transport: payload over 1 MiB"},
    {ENOBUFS, "transport: receiving queue full"},
    {EHOSTUNREACH, "transport: requester's queue gone"},
    {ETIMEDOUT, "transport: nothing received in the receive slice"},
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
        for (const CodeText &t : kTransportTexts)
            if (t.code == code) return t.text;
        if (const char *desc = errno_text(code)) return desc;
    }
    snprintf(t_text, sizeof t_text, "unknown error 0x%08x", code);
    return t_text;
}
