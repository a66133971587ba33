// Result texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/adb.h"
#include "platform/pss_codes.h"
#include "platform/sdb_codes.h"
#include "platform/syserr.h"

namespace {

TEST(Syserr, KnownCodes) {
    struct Case {
        uint32_t code;
        const char *text;
    };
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
        {15, strerror(15)},
        {0x41270004u, "unknown error 0x41270004"},
        {0x411A0001u, "unknown error 0x411a0001"},
        {0xFFFFFFFFu, "unknown error 0xffffffff"},
        {0xFFFu, "unknown error 0x00000fff"},  // in the errno range, but no errno
    };
    for (const Case &c : cases) EXPECT_STREQ(syserr2str(c.code), c.text) << std::hex << c.code;
}

TEST(Syserr, UnknownCodeTextIsPerThread) {
    const char *mine = syserr2str(0x12345678u);
    std::string other;
    std::thread([&] { other = syserr2str(0x0BADC0DEu); }).join();
    EXPECT_STREQ(mine, "unknown error 0x12345678");
    EXPECT_EQ(other, "unknown error 0x0badc0de");
}

}  // namespace
