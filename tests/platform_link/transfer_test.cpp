// SPDX-License-Identifier: Apache-2.0
// The gsync transfer file across the link: written aside and renamed only
// when whole and checked, so a transfer cut at any step leaves the file a
// reader would take as it was.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/transfer.h"

namespace fs = std::filesystem;
using pf::link::TransferReceiver;

namespace {

// Gives each test its own temporary directory, a payload spanning several chunks and that
// payload's CRC. Tests drive a TransferReceiver through begin, chunk and end, where an empty
// string means success and other text is the reason for refusal, then look at the directory as a
// reader would.
class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "transfer_test.XXXXXX").string();
        // mkdtemp fills in the X's in place, so base_ is taken from tmpl only afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        dir_ = base_ + "/in/standby";  // made with its parents
        // Three full chunks and a 100-byte tail, so the last chunk is a short one.
        bytes_.resize(3 * pf::link::kTransferChunk + 100);
        for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<uint8_t>(i * 7 + 1);
        crc_ = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), bytes_.data(), static_cast<uInt>(bytes_.size())));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    // A missing file reads as an empty string, so comparing with "old" also catches a file that
    // was removed.
    std::string contents(const std::string &name) {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Lists everything in the directory, so a partial file left beside the real one shows up. The
    // iteration order is unspecified; comparing with a one-name list does not depend on it.
    std::vector<std::string> files() {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        return out;
    }
    // Rounds up: 3 full chunks plus 100 bytes make 4.
    size_t chunks() const { return (bytes_.size() + pf::link::kTransferChunk - 1) / pf::link::kTransferChunk; }
    std::string send_chunk(TransferReceiver &r, size_t i) {
        const size_t at = i * pf::link::kTransferChunk;
        // The minimum keeps the last chunk within the payload: at index 3 it sends 100 bytes.
        return r.chunk(at, bytes_.data() + at, std::min(pf::link::kTransferChunk, bytes_.size() - at));
    }

    std::string base_, dir_;
    std::vector<uint8_t> bytes_;
    uint32_t crc_ = 0;
};

TEST_F(TransferTest, AWholeCheckedFileReplacesTheOldOne) {
    {
        TransferReceiver r(dir_);
        ASSERT_EQ(r.begin("p_sdb_tokens.mdb", 3, static_cast<uint32_t>(crc32(crc32(0, nullptr, 0),
                                                                            reinterpret_cast<const Bytef *>("old"), 3))), "");
        ASSERT_EQ(r.chunk(0, reinterpret_cast<const uint8_t *>("old"), 3), "");
        ASSERT_EQ(r.end("p_sdb_tokens.mdb"), "");
    }
    // The receiver made the directory itself, open to its owner and nobody else.
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
    TransferReceiver r(dir_);
    ASSERT_EQ(r.begin("p_sdb_tokens.mdb", bytes_.size(), crc_), "");
    for (size_t i = 0; i < chunks(); ++i) {
        ASSERT_EQ(send_chunk(r, i), "");
        // Until the end the reader's file is the old one.
        EXPECT_EQ(contents("p_sdb_tokens.mdb"), "old");
    }
    ASSERT_EQ(r.end("p_sdb_tokens.mdb"), "");
    EXPECT_EQ(contents("p_sdb_tokens.mdb"), std::string(bytes_.begin(), bytes_.end()));
    EXPECT_EQ(files(), std::vector<std::string>{"p_sdb_tokens.mdb"});
}

TEST_F(TransferTest, ACutTransferNeverReplacesTheFile) {
    // Made here because the old file must be in place before a receiver exists.
    fs::create_directories(dir_);
    { std::ofstream(dir_ + "/t.mdb") << "old"; }
    // Cut after the begin, after each chunk, and ended wrongly in every way.
    enum class End { cut, abort_call, short_end, bad_crc, other_name, out_of_order, new_begin };
    struct Case {
        const char *what;
        size_t chunks_sent;
        End how;
    };
    const size_t n = chunks();
    std::vector<Case> cases;
    // k == n is included: even with all the bytes delivered, nothing is replaced without an end.
    for (size_t k = 0; k <= n; ++k) cases.push_back({"link cut (receiver gone)", k, End::cut});
    for (size_t k = 0; k <= n; ++k) cases.push_back({"link cut (peer lost)", k, End::abort_call});
    // Stops below n, since an end after all n chunks would be a valid transfer.
    for (size_t k = 0; k < n; ++k) cases.push_back({"end before the last chunk", k, End::short_end});
    cases.push_back({"CRC does not match", n, End::bad_crc});
    cases.push_back({"end names another file", n, End::other_name});
    cases.push_back({"a chunk out of order", 1, End::out_of_order});
    cases.push_back({"a new transfer begins", 2, End::new_begin});
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " after " << c.chunks_sent << " chunks");
        {
            TransferReceiver r(dir_);
            // Flipping one bit guarantees a CRC that differs from the payload's.
            const uint32_t crc = c.how == End::bad_crc ? crc_ ^ 1 : crc_;
            ASSERT_EQ(r.begin("t.mdb", bytes_.size(), crc), "");
            for (size_t i = 0; i < c.chunks_sent; ++i) ASSERT_EQ(send_chunk(r, i), "");
            switch (c.how) {
            // Nothing is called here; leaving the scope destroys the receiver, which must clear
            // its partial file.
            case End::cut: break;
            case End::abort_call: r.abort(); break;
            case End::short_end: EXPECT_NE(r.end("t.mdb"), ""); break;
            case End::bad_crc: EXPECT_EQ(r.end("t.mdb"), "CRC mismatch"); break;
            case End::other_name: EXPECT_NE(r.end("u.mdb"), ""); break;
            case End::out_of_order:
                // Chunk 0 was sent, so index 1 is due and index 2 leaves a gap.
                EXPECT_EQ(send_chunk(r, 2), "chunk out of order");
                EXPECT_NE(send_chunk(r, 1), "");  // nothing goes on after a refused chunk
                EXPECT_NE(r.end("t.mdb"), "");
                break;
            // Beginning again in mid-transfer is accepted, and the partial data of both transfers
            // must be gone afterwards.
            case End::new_begin: ASSERT_EQ(r.begin("u.mdb", 1, 0), ""); r.abort(); break;
            }
        }
        // Checked once the receiver is destroyed, so cleanup done by its destructor counts.
        EXPECT_EQ(contents("t.mdb"), "old");
        EXPECT_EQ(files(), std::vector<std::string>{"t.mdb"});
    }
}

TEST_F(TransferTest, NamesThatAreNoPlainFileNamesAreRefused) {
    TransferReceiver r(dir_);
    for (const char *name : {"", ".", "..", "../x.mdb", "a/b.mdb", ".hidden", "/abs"})
        EXPECT_NE(r.begin(name, 1, 0), "") << name;
    // One byte over the limit is refused at begin, before any data is sent.
    EXPECT_NE(r.begin("big.mdb", pf::link::kMaxTransfer + 1, 0), "");
    // Where "../x.mdb" would have landed, one level above dir_.
    EXPECT_FALSE(fs::exists(base_ + "/in/x.mdb"));
}

}  // namespace
