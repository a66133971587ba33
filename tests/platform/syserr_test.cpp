// SPDX-License-Identifier: Apache-2.0
// Result texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/adb.h"
#include "platform/pss_codes.h"
#include "platform/sdb.h"
#include "platform/sdb_codes.h"
#include "platform/syserr.h"
#include "platform/tlvu.h"

namespace {

TEST(Syserr, KnownCodes) {
    struct Case {
        uint32_t code;
        const char *text;
    };
    // Several families share this lookup. In the 0x8127 codes the low part is an errno, so
    // 0x8127000D carries 13 and gives "Permission denied" behind a prefix, while the ADB codes
    // give the bare strerror text. Small numbers are tried against the library's and the
    // transport's own texts first: 1 is "out of memory", not the text of errno 1, but ENOENT has
    // no such entry and falls back to strerror. Anything else is printed as eight lowercase hex
    // digits, so 0xFFF becomes 0x00000fff.
    const Case cases[] = {
        {0, "success"},
        {0x41270001u, "QORM failure"},
        {0x41270002u, "message consumed"},
        {0x41270003u, "SDB not maintained"},
        {0x41270008u, "MTS options could not be set"},
        {0x41270009u, "bad payload"},
        {0x8127000Du, "system error: Permission denied"},
        {0x81270002u, "system error: No such file or directory"},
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
        {ADB_ERR_DUPLICATE, strerror(EEXIST)},
        {ADB_ERR_INVALID, strerror(EINVAL)},
        // The library's plain codes, not the errno texts of those numbers.
        {1, "out of memory"},
        {15, "missing argument or bad flags"},
        {16, "option change failed"},
        // Every SDB and PSS result of the stand-in.
        {SDB_ERR_INVALID, "SDB: invalid argument or URI"},
        {SDB_ERR_NOT_OPEN, "SDB not open in this process"},
        {SDB_ERR_NO_RECORD, "SDB record not found"},
        {SDB_ERR_NO_MEMORY, "SDB out of memory"},
        {SDB_ERR_STORAGE, "SDB file cannot be read or written"},
        {SDB_ERR_BAD_AREA, "SDB context area malformed"},
        {0x411A0009u, "SDB exists"},
        {SDB_ERR_TOO_BIG, "SDB: buffer too small or input over a limit"},
        {SDB_ERR_SEND, "SDB notification refused by the transport"},
        {PSS_ERR_BAD_HANDLE, "PSS bad handle"},
        {PSS_ERR_INVALID, "PSS: invalid argument or mode"},
        {PSS_ERR_READ_ONLY, "PSS store opened read-only"},
        {PSS_ERR_BAD_FILE, "PSS file is not a store or is damaged"},
        {PSS_ERR_BUSY, "PSS store held by another process"},
        {TLVU_ERR_LENGTH, "TLV: length beyond the data"},
        {TLVU_ERR_END, "TLV: no more fields"},
        // The transport's errno values, as a message sees them.
        {ENOBUFS, "transport: receiving queue full"},
        {EHOSTUNREACH, "transport: requester's queue gone"},
        {ETIMEDOUT, "transport: nothing received in the receive slice"},
        {EBADF, "transport: queue not open"},
        {EMSGSIZE, "transport: payload over 1 MiB"},
        {ENOENT, strerror(ENOENT)},
        {0x41270004u, "unknown error 0x41270004"},
        {0x411A00FFu, "unknown error 0x411a00ff"},
        {0x413C00FFu, "unknown error 0x413c00ff"},
        {0xFFFFFFFFu, "unknown error 0xffffffff"},
        {0xFFFu, "unknown error 0x00000fff"},  // in the errno range, but no errno
    };
    // The text is compared at once, before another call can replace it. A failure prints the code
    // in hex, as the table writes it.
    for (const Case &c : cases) EXPECT_STREQ(syserr2str(c.code), c.text) << std::hex << c.code;
}

TEST(Syserr, UnknownCodeTextIsPerThread) {
    // Only the pointer is kept, on purpose: if threads shared one buffer, the second call would
    // overwrite this text and the check below would read 0x0badc0de.
    const char *mine = syserr2str(0x12345678u);
    std::string other;
    // The other thread copies its text into a string before it ends, since storage that belongs to
    // a thread does not outlive it. The join makes that copy complete before either text is
    // compared.
    std::thread([&] { other = syserr2str(0x0BADC0DEu); }).join();
    EXPECT_STREQ(mine, "unknown error 0x12345678");
    EXPECT_EQ(other, "unknown error 0x0badc0de");
}

}  // namespace
