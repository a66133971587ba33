// SPDX-License-Identifier: Apache-2.0
// The state dump: byte-exact output for a small fixture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "platform/testkit.h"
#include "qorm/qorm.h"

namespace {

// Everything written to a pipe while `body` runs with its write end.
template <typename Body>
std::string dump_to_string(Body body) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The body finishes before anything is read, so its whole output has to fit in the pipe's
    // buffer; a larger dump would block in write forever.
    body(fds[1]);
    // Every write end must be closed before the loop, or read would wait for more data and never
    // report end of file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

// A piece as written: text and its NUL.
std::string piece(const std::string &text) { return text + std::string(1, '\0'); }

// Uses the machine's own time zone, so the expected text is built at run time and not written out
// as a fixed string.
std::string local_time(time_t seconds, const char *format) {
    char text[50];
    strftime(text, sizeof(text), format, localtime(&seconds));
    return text;
}

class Dump : public testing::Test {
  protected:
    void SetUp() override {
        pf_set_max_vdc(3);  // the array has 9 entries; the dump follows the platform's maximum
        qorm_vdc_info_t &v2 = qorm_global_info[2];
        v2.sdbq = 17;
        v2.flags = QORM_SBCR_READ_TOKENS;
        v2.uuid = 404;
        v2.num_q = 2;
        v2.is_subscriber_init_done = 1;

        // This array dies when SetUp returns, so make_record copies it into the opcodes_ member
        // and points the record there.
        uint32_t opcodes[] = {301, 302};
        never_opened_ = make_record("alpha", "volatile:/dev/shm/alpha", 1, 11, 0, 0, opcodes, 2);
        closed_ = make_record("beta", "volatile:/dev/shm/2/beta", 2, 12, QORM_SDB_FLAG_OPENED, 900, nullptr, 0);
        // Seconds come first, then the microseconds the dump prints in brackets. The closed record
        // keeps its opened flag, so it covers a record with both times set.
        closed_.open_ts = {1700000000, 250};
        closed_.close_ts = {1700000100, 5};
        qorm_sdb_sharedb_insert(qorm_sdb_sharedb, never_opened_.sdb_uri, &never_opened_);
        qorm_sdb_sharedb_insert(qorm_sdb_sharedb, closed_.sdb_uri, &closed_);
    }

    // The strings are kept by pointer, so callers must pass text that outlives the record. There
    // is one opcodes_ buffer with room for two values: n must not exceed 2, and a second record
    // with opcodes would overwrite those of the first.
    qorm_sdb_info_t make_record(const char *uri, const char *sdb_uri, uint16_t vdc, uint32_t cr_del, uint32_t flags,
                                uint32_t query_opc, uint32_t *opcodes, uint32_t n) {
        qorm_sdb_info_t r{};
        r.uri = const_cast<char *>(uri);
        r.sdb_uri = const_cast<char *>(sdb_uri);
        r.vdc_id = vdc;
        r.cr_del_opc = cr_del;
        r.db_flags = flags;
        r.query_opc = query_opc;
        if (n != 0) {
            memcpy(opcodes_, opcodes, n * sizeof(uint32_t));
            r.up_opc = opcodes_;
            r.num_up_opc = n;
        }
        return r;
    }

    uint32_t opcodes_[2];
    qorm_sdb_info_t never_opened_;
    qorm_sdb_info_t closed_;
};

TEST_F(Dump, GoldenOutput) {
    const std::string out = dump_to_string([](int fd) { EXPECT_EQ(qorm_client_dbg_print_all_db(fd), 0u); });
    // Each piece ends in its own NUL, so the expected text also fixes where one write stops and
    // the next begins; every opcode is a piece of its own. VDC 2 has the tokens flag, so beta
    // reads "with tokens", while alpha in VDC 1 reads "latest". Zero timestamps print as 0 and not
    // as a date in 1970, and only the close time is followed by a full stop.
    const std::string expected =
        piece("QORM SDB Subscriber Info NOT init for vdc = 1\n") +
        piece("QORM SDB Subscriber Info initialized for vdc = 2\n") +
        piece("mtsq[17] fl[0x8] uuid[404] subs_init[1] num_mtsq[2]\n") +
        piece("QORM SDB Subscriber Info NOT init for vdc = 3\n") +
        piece("------------------------------------------------\n") +
        // Registry order is URI order: ".../2/beta" before ".../alpha".
        piece("beta: volatile:/dev/shm/2/beta:vdc[2]\n    cr_del[12] db_flags[1][opened:with tokens]\n") +
        piece(" open timestamp[250]us @ " + local_time(1700000000, "%m-%d-%Y  %T") + "\n close timestamp[5]us @ " +
              local_time(1700000100, "%m-%d-%Y  %T.") + "\n up_opc[") +
        piece("]\n") +
        piece("alpha: volatile:/dev/shm/alpha:vdc[1]\n    cr_del[11] db_flags[0][uninit:latest]\n") +
        piece(" open timestamp[0]us @ 0\n close timestamp[0]us @ 0\n up_opc[") + piece("301,") + piece("302,") +
        piece("]\n") + piece("\n");
    EXPECT_EQ(out, expected);
}

TEST_F(Dump, LongPiecesKeep127Characters) {
    const std::string long_uri(200, 'L');
    // The record goes straight to the printer and never enters the registry.
    qorm_sdb_info_t r = make_record(long_uri.c_str(), "volatile:/dev/shm/long", 1, 1, 0, 0, nullptr, 0);
    const std::string out = dump_to_string([&](int fd) { qorm_sdb_dbg_print(&r, static_cast<uintptr_t>(fd)); });
    const std::string first = long_uri + ": volatile:/dev/shm/long:vdc[1]\n";
    // The URI alone is 200 characters, so the first piece is cut inside it: 127 times 'L' and then
    // the NUL, 128 bytes in all. The rest of that line is dropped, not carried into the next
    // piece.
    EXPECT_EQ(out.substr(0, 128), piece(first.substr(0, 127)));
}

TEST_F(Dump, DescriptorZeroGetsOnlyTheFrame) {
    // Records are not printed to descriptor 0; the frame is. Run it with
    // descriptor 0 redirected into a pipe.
    const std::string out = dump_to_string([](int fd) {
        const int saved = dup(0);
        dup2(fd, 0);
        qorm_client_dbg_print_all_db(0);
        // Besides giving the process its input back, this closes the pipe's write end held as
        // descriptor 0. Without it dump_to_string would never see end of file, since it closes
        // only its own copy.
        dup2(saved, 0);
        close(saved);
    });
    EXPECT_EQ(out.find("alpha"), std::string::npos);
    // The separator directly followed by the closing newline shows that no record was printed
    // between them.
    EXPECT_NE(out.find(piece("------------------------------------------------\n") + piece("\n")), std::string::npos);
    // rfind with position 0 can match only at the start, so this checks that the dump begins with
    // the line for VDC 1.
    EXPECT_EQ(out.rfind(piece("QORM SDB Subscriber Info NOT init for vdc = 1\n"), 0), 0u);
}

// Holds only while the registry is empty, so records filed earlier in the same process would break
// the exact comparison.
TEST(DumpEmpty, NoRecordsGivesVdcsSeparatorAndEnd) {
    pf_set_max_vdc(1);
    const std::string out = dump_to_string([](int fd) { qorm_client_dbg_print_all_db(fd); });
    EXPECT_EQ(out, piece("QORM SDB Subscriber Info NOT init for vdc = 1\n") +
                       piece("------------------------------------------------\n") + piece("\n"));
}

TEST(DumpEmpty, MaximumBeyondTheArrayStopsAtTheArray) {
    pf_set_max_vdc(0xFFFF);  // the array was sized for 8 at load
    const std::string out = dump_to_string([](int fd) { qorm_client_dbg_print_all_db(fd); });
    // The line for 8 must be there and the one for 9 must not, which pins the stop to the last
    // array entry from both sides.
    EXPECT_NE(out.find("vdc = 8\n"), std::string::npos);
    EXPECT_EQ(out.find("vdc = 9\n"), std::string::npos);
}

}  // namespace
