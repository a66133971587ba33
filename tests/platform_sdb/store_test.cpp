// SPDX-License-Identifier: Apache-2.0
// SDBs as files below the platform root: records, their context, what a
// token-query responder gets, and names that try to leave the root.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/sdb_peers.h"
#include "sdb_fixture.h"

namespace fs = std::filesystem;

namespace {

// Runs the SDB store through its C interface: the sdb_pub_* calls change an SDB, and sdb_open,
// sdb_read and the context calls show what a reader or responder then sees. Several tests share
// this URI and expect its first create to succeed, so an SDB left over from another test would
// break them. Contexts are compared as whole tokens built from an instance and a sequence number.
// sdb_stub_reset plays a process restart, and a fork gives a real second process on the same
// files.
const std::string kUri = "volatile:/dev/shm/store_test";

using StoreTest = SdbTest;

// The datum only points at the bytes of `key`. A literal passed by a caller becomes a temporary
// string that lives until the full call expression ends, which covers the sdb_read.
const sdb_datum_t *read_key(const std::string &uri, const std::string &key, uint32_t *rc) {
    const sdb_datum_t k{key.data(), static_cast<uint32_t>(key.size())};
    return sdb_read(uri.c_str(), &k, rc);
}

// Copies by length, so an empty value gives an empty string and zero bytes inside a value are
// kept. `d` must not be null.
std::string text(const sdb_datum_t *d) { return std::string(static_cast<const char *>(d->data), d->len); }

TEST_F(StoreTest, RecordsAreReadByKeyOnceOpen) {
    ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
    ASSERT_EQ(sdb_pub_write(kUri.c_str(), "k1", 2, "one", 3), 0u);
    ASSERT_EQ(sdb_pub_write(kUri.c_str(), "k2", 2, "", 0), 0u);

    uint32_t rc = 0;
    // The record exists by now, since publishing needs no open; what is missing is the reader's
    // own sdb_open.
    EXPECT_EQ(read_key(kUri, "k1", &rc), nullptr);
    EXPECT_EQ(rc, SDB_ERR_NOT_OPEN) << "reading needs the SDB open";

    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    const sdb_datum_t *d = read_key(kUri, "k1", &rc);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(text(d), "one");
    d = read_key(kUri, "k2", &rc);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->data, nullptr) << "an empty value still has data";
    EXPECT_EQ(d->len, 0u);

    // The SDB stays open across these changes, so the same open has to see the new value and then
    // the removal.
    ASSERT_EQ(sdb_pub_write(kUri.c_str(), "k1", 2, "uno", 3), 0u);
    EXPECT_EQ(text(read_key(kUri, "k1", &rc)), "uno") << "writes replace";
    ASSERT_EQ(sdb_pub_delete(kUri.c_str(), "k1", 2), 0u);
    EXPECT_EQ(read_key(kUri, "k1", &rc), nullptr);
    EXPECT_EQ(rc, SDB_ERR_NO_RECORD);
    EXPECT_EQ(sdb_pub_delete(kUri.c_str(), "k1", 2), SDB_ERR_NO_RECORD);

    // Three malformed keys: a length without data, data without a length, and no key at all. They
    // report SDB_ERR_INVALID, which keeps them apart from a well-formed key that has no record.
    const sdb_datum_t no_data{nullptr, 2}, empty{"k", 0};
    EXPECT_EQ(sdb_read(kUri.c_str(), &no_data, &rc), nullptr);
    EXPECT_EQ(rc, SDB_ERR_INVALID);
    EXPECT_EQ(sdb_read(kUri.c_str(), &empty, &rc), nullptr);
    EXPECT_EQ(rc, SDB_ERR_INVALID);
    EXPECT_EQ(sdb_read(kUri.c_str(), nullptr, &rc), nullptr);
    EXPECT_EQ(rc, SDB_ERR_INVALID);
}

TEST_F(StoreTest, EveryChangeMovesTheContextOn) {
    ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
    sdb_pub_info_t info{};
    ASSERT_EQ(sdb_pub_get_info(kUri.c_str(), &info), 0u);
    EXPECT_EQ(info.state, SDB_STATE_LIVE);
    EXPECT_EQ(info.seq, 0u);
    const Bytes c0 = context_of(kUri);

    ASSERT_EQ(sdb_pub_write(kUri.c_str(), "k", 1, "v", 1), 0u);
    const Bytes c1 = context_of(kUri);
    ASSERT_EQ(sdb_pub_delete(kUri.c_str(), "k", 1), 0u);
    const Bytes c2 = context_of(kUri);
    // Deleting a missing record must leave the sequence at 2; otherwise a reader would see a new
    // context with nothing behind it.
    EXPECT_EQ(sdb_pub_delete(kUri.c_str(), "k", 1), SDB_ERR_NO_RECORD);
    EXPECT_EQ(context_of(kUri), c2) << "a failed change is no change";
    // `info` was taken right after the create, so its instance serves all three: the create is
    // sequence 0, the write 1, the delete 2.
    EXPECT_EQ(c1, token(info.instance, 1));
    EXPECT_EQ(c2, token(info.instance, 2));
    EXPECT_EQ(c0, token(info.instance, 0));

    ASSERT_EQ(sdb_pub_destroy(kUri.c_str()), 0u);
    ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
    sdb_pub_info_t again{};
    ASSERT_EQ(sdb_pub_get_info(kUri.c_str(), &again), 0u);
    // The sequence starts again at 0, so only a different instance keeps the new SDB's first
    // context from equalling c0 of the old one.
    EXPECT_NE(again.instance, info.instance) << "a new instance after re-creation";
    EXPECT_EQ(again.seq, 0u);
}

TEST_F(StoreTest, LifecycleResults) {
    EXPECT_EQ(sdb_pub_destroy(kUri.c_str()), SDB_ERR_NOT_EXIST);
    EXPECT_EQ(sdb_pub_write(kUri.c_str(), "k", 1, "v", 1), SDB_ERR_NOT_EXIST);
    EXPECT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), SDB_ERR_NOT_EXIST);
    ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
    EXPECT_EQ(sdb_pub_create(kUri.c_str()), SDB_ERR_EXISTS);
    ASSERT_EQ(sdb_pub_write(kUri.c_str(), "k", 1, "v", 1), 0u);
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    ASSERT_EQ(sdb_pub_destroy(kUri.c_str()), 0u);

    uint32_t rc = 0;
    // The destroy does not end the reader's open: the read reports SDB_ERR_NOT_EXIST rather than
    // SDB_ERR_NOT_OPEN, and one close still succeeds before the next is refused.
    EXPECT_EQ(read_key(kUri, "k", &rc), nullptr);
    EXPECT_EQ(rc, SDB_ERR_NOT_EXIST) << "an open SDB destroyed meanwhile";
    EXPECT_EQ(sdb_close(kUri.c_str()), 0u);
    EXPECT_EQ(sdb_close(kUri.c_str()), SDB_ERR_NOT_OPEN);
    EXPECT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), SDB_ERR_NOT_EXIST);

    ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    EXPECT_EQ(read_key(kUri, "k", &rc), nullptr);
    EXPECT_EQ(rc, SDB_ERR_NO_RECORD) << "a new instance has no records";
}

TEST_F(StoreTest, FilesOutliveTheProcessState) {
    ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
    ASSERT_EQ(sdb_pub_write(kUri.c_str(), "k", 1, "kept", 4), 0u);
    const Bytes before = context_of(kUri);
    // As a process that starts afresh: nothing open, every file closed.
    sdb_stub_reset();
    // Equal contexts after the reset mean that both the instance and the sequence come from the
    // file. The open does not survive the reset, hence the sdb_open before the read.
    EXPECT_EQ(context_of(kUri), before);
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    uint32_t rc = 0;
    EXPECT_EQ(text(read_key(kUri, "k", &rc)), "kept");
}

TEST_F(StoreTest, ResponderLengthsAndBytesAgree) {
    // Names of 1, 19, 28 and 218 characters, so that the reported length is tried against short
    // and long URIs.
    const std::string uris[] = {"x", "volatile:/dev/shm/a", kUri, "pss:/running/vdc1/" + std::string(200, 'n')};
    for (const std::string &uri : uris) {
        ASSERT_EQ(sdb_pub_create(uri.c_str()), 0u) << uri;
        ASSERT_EQ(sdb_pub_write(uri.c_str(), "k", 1, "v", 1), 0u);
        // Starts at a value that is not a plausible result, so a call that leaves the output
        // unwritten is noticed.
        uint32_t len = 0xDEAD;
        ASSERT_EQ(sdb_get_context_len(uri.c_str(), &len), 0u) << uri;
        // sdb_set_context is given no buffer size, so the caller has to trust the reported length.
        // The 32 extra bytes of 0xAA show any write beyond it.
        Bytes buf(len + 32, 0xAA);
        ASSERT_EQ(sdb_set_context(uri.c_str(), buf.data()), 0u) << uri;
        for (size_t i = len; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xAA) << uri << ": wrote past " << len;

        // The bytes are an area of one entry: the SDB and its context.
        sdb_context_entry_t *e = nullptr;
        uint32_t n = 0, ctx_len = 0;
        ASSERT_EQ(sdb_get_context_buf_n(buf.data(), len, &e, &n, &ctx_len), 0u) << uri;
        EXPECT_EQ(ctx_len, len);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(e[0].uri, uri);
        EXPECT_EQ(Bytes(e[0].token->bytes, e[0].token->bytes + e[0].token->len), context_of(uri));

        // Destroyed: the same length, the last context.
        const Bytes last = context_of(uri);
        ASSERT_EQ(sdb_pub_destroy(uri.c_str()), 0u);
        uint32_t gone = 0xDEAD;
        // For a destroyed SDB the usual length query fails and sets its output to 0. The buffer is
        // sized by sdb_get_context_len_for_destroyed_sdb instead, while sdb_set_context still
        // succeeds.
        EXPECT_EQ(sdb_get_context_len(uri.c_str(), &gone), SDB_ERR_NOT_EXIST) << uri;
        EXPECT_EQ(gone, 0u);
        EXPECT_EQ(sdb_get_context_len_for_destroyed_sdb(uri.c_str()), len) << uri;
        Bytes tomb(len + 32, 0xAA);
        ASSERT_EQ(sdb_set_context(uri.c_str(), tomb.data()), 0u) << uri;
        for (size_t i = len; i < tomb.size(); ++i) ASSERT_EQ(tomb[i], 0xAA) << uri;
        // `last` was taken before the destroy, so destroying must not move the context on.
        EXPECT_EQ(first_token(Bytes(tomb.begin(), tomb.begin() + len)), last);
    }
}

TEST_F(StoreTest, UnknownSdbHasNoContext) {
    uint32_t len = 0xDEAD;
    EXPECT_EQ(sdb_get_context_len(kUri.c_str(), &len), SDB_ERR_NOT_EXIST);
    EXPECT_EQ(len, 0u);
    // An SDB that never existed differs from a destroyed one: there is no last context, so the
    // length is 0 and sdb_set_context fails without touching the buffer.
    EXPECT_EQ(sdb_get_context_len_for_destroyed_sdb(kUri.c_str()), 0u);
    uint8_t buf[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(sdb_set_context(kUri.c_str(), buf), SDB_ERR_NOT_EXIST);
    EXPECT_EQ(buf[0], 0xAA);
    EXPECT_EQ(sdb_set_context(kUri.c_str(), nullptr), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_get_context_len(nullptr, &len), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_get_context_len(kUri.c_str(), nullptr), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_get_context_len_for_destroyed_sdb(nullptr), 0u);
}

TEST_F(StoreTest, NamesThatAreNoNamesAreRefused) {
    // Covers an empty name, "." and ".." parts, empty parts, an unknown or incomplete prefix,
    // control characters and excessive length. The literals with \x01 and \x7f are split because a
    // hex escape would otherwise take the following "b" as another digit. On length, a last part
    // of 200 characters passes in the responder test, while one of 241 is refused here.
    const std::string bad[] = {
        "",
        "volatile:/../escape",
        "volatile:/dev/shm/../../escape",
        "../escape",
        "/..",
        "pss:/a/./b",
        "volatile://escape",
        "volatile:/dev/shm/a/",
        "volatile:",
        "ftp:/escape",
        "volatile:escape",
        "a\x01" "b",
        "a\x7f" "b",
        std::string(1024, 'n'),
        "volatile:/" + std::string(241, 'c'),
    };
    for (const std::string &uri : bad) {
        uint32_t len = 0;
        uint32_t rc = 0;
        const sdb_datum_t key{"k", 1};
        EXPECT_EQ(sdb_pub_create(uri.c_str()), SDB_ERR_INVALID) << uri;
        EXPECT_EQ(sdb_open(uri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), SDB_ERR_INVALID) << uri;
        EXPECT_EQ(sdb_get_context_len(uri.c_str(), &len), SDB_ERR_INVALID) << uri;
        EXPECT_EQ(sdb_get_context_len_for_destroyed_sdb(uri.c_str()), 0u) << uri;
        EXPECT_EQ(sdb_read(uri.c_str(), &key, &rc), nullptr);
    }
    // Nothing was made outside the root, nor inside it.
    for (const auto &e : fs::directory_iterator(base_)) ADD_FAILURE() << "made " << e.path();
    EXPECT_EQ(sdb_pub_create(nullptr), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_open(nullptr, SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), SDB_ERR_INVALID);
}

TEST_F(StoreTest, UnusualButValidNamesStayBelowTheRoot) {
    // Each comes close to a refused form: a colon inside the path, parts that merely begin or end
    // with two dots, a path without a prefix, and bytes outside ASCII.
    const std::string odd[] = {"volatile:/dev/shm/a:b", "pss:/..x/y..", "/plain/name with spaces", "\xc3\xa9t\xc3\xa9"};
    for (const std::string &uri : odd) ASSERT_EQ(sdb_pub_create(uri.c_str()), 0u) << uri;
    for (const auto &e : fs::recursive_directory_iterator(base_)) {
        const std::string p = e.path().string();
        // The root and its "sdb" directory do not begin with root_ + "/sdb/" themselves, so they
        // would fail the check below.
        if (p == root_ || p == root_ + "/sdb") continue;
        // rfind with position 0 matches only at the start of the path, which makes it a prefix
        // test.
        EXPECT_EQ(p.rfind(root_ + "/sdb/", 0), 0u) << p;
    }
}

TEST_F(StoreTest, LinksBelowTheRootAreNotFollowed) {
    const std::string outside = base_ + "/outside";
    ASSERT_TRUE(fs::create_directories(outside));
    ASSERT_TRUE(fs::create_directories(root_ + "/sdb/volatile"));
    // Here a directory on the way is a link: following "dev" would create the rest of the path in
    // `outside`.
    ASSERT_EQ(symlink(outside.c_str(), (root_ + "/sdb/volatile/dev").c_str()), 0);
    EXPECT_EQ(sdb_pub_create("volatile:/dev/shm/x"), SDB_ERR_STORAGE);

    ASSERT_TRUE(fs::create_directories(root_ + "/sdb/volatile/d"));
    // Now the last part is the link, and its target does not exist. An open that creates files and
    // follows links would make file.mdb in `outside`, which the is_empty check would show.
    ASSERT_EQ(symlink((outside + "/file.mdb").c_str(), (root_ + "/sdb/volatile/d/leaf.mdb").c_str()), 0);
    EXPECT_EQ(sdb_pub_create("volatile:/d/leaf"), SDB_ERR_STORAGE);
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(StoreTest, ShareMapIsReadLikeTheLibraryReadsIt) {
    sdb_vdcmgr_t *m = sdb_vdcmgr_new(77, 1);
    ASSERT_NE(m, nullptr);
    const uint16_t ids[] = {2, 5, 0x1234};
    ASSERT_EQ(sdb_vdcmgr_set_share_map(m, 0xA1B2C3D4u, 9, ids, 3), 0u);

    ASSERT_EQ(sdb_open(SDB_VDCMGR_URI, 1, 0, nullptr, 0), 0u);
    // A second open in the same process is refused rather than counted.
    EXPECT_EQ(sdb_open(SDB_VDCMGR_URI, 1, 0, nullptr, 0), SDB_ERR_ALREADY_OPEN);
    const uint8_t key[5] = {0x1C, 0, 0, 0, 0};
    const sdb_datum_t k{key, 5};
    uint32_t rc = 0xDEAD;
    const sdb_datum_t *rec = sdb_read(SDB_VDCMGR_URI, &k, &rc);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rc, 0u);
    // 526 bytes come before the ids, and three ids of 2 bytes each add 6, giving 532.
    ASSERT_EQ(rec->len, 526u + 6u);
    const auto *p = static_cast<const uint8_t *>(rec->data);
    for (int i = 0; i < 516; ++i) ASSERT_EQ(p[i], 0) << i;
    // Numbers are stored high byte first: 0xA1B2C3D4 fills bytes 516 to 519, 9 follows as 00 09,
    // the count 3 ends at byte 525, and the ids start at 526, with 0x1234 as 12 34.
    EXPECT_EQ(Bytes(p + 516, p + 532), (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0, 9, 0, 0, 0, 3, 0, 2, 0, 5, 0x12, 0x34}));

    const uint8_t shorter[100] = {1};
    ASSERT_EQ(sdb_vdcmgr_set_raw(m, shorter, sizeof shorter), 0u);
    rec = sdb_read(SDB_VDCMGR_URI, &k, &rc);
    ASSERT_NE(rec, nullptr);
    // A raw record replaces the old one whole; nothing of the 532 bytes remains behind the new
    // 100.
    EXPECT_EQ(rec->len, 100u);
    ASSERT_EQ(sdb_vdcmgr_clear(m), 0u);
    EXPECT_EQ(sdb_read(SDB_VDCMGR_URI, &k, &rc), nullptr);
    // Clearing removes the record but not the SDB, so the result is SDB_ERR_NO_RECORD and not
    // SDB_ERR_NOT_EXIST.
    EXPECT_EQ(rc, SDB_ERR_NO_RECORD);
    sdb_vdcmgr_free(m);
}

TEST_F(StoreTest, TwoSpellingsOfOneFileAreNotTwoSdbs) {
    ASSERT_EQ(sdb_pub_create("plain/x"), 0u);
    // The leading slash makes no difference to the file, so accepting both spellings would give
    // one file two names. The answer is SDB_ERR_INVALID, not SDB_ERR_EXISTS.
    EXPECT_EQ(sdb_pub_create("/plain/x"), SDB_ERR_INVALID);
    // Drops what this process remembers, so the refusal below has to come from what is stored on
    // disk.
    sdb_stub_reset();
    EXPECT_EQ(sdb_open("/plain/x", SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), SDB_ERR_INVALID) << "also when the file is not open yet";
    EXPECT_EQ(sdb_open("plain/x", SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
}

TEST_F(StoreTest, AnotherProcessSeesTheSameSdb) {
    ASSERT_EQ(sdb_pub_create(kUri.c_str()), 0u);
    ASSERT_EQ(sdb_pub_write(kUri.c_str(), "k", 1, "parent", 6), 0u);
    ASSERT_EQ(sdb_open(kUri.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0), 0u);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reads what the parent wrote and writes in turn.
        uint32_t rc = 1;
        // The child makes no sdb_open of its own; it reads through the open state copied by the
        // fork.
        const sdb_datum_t *d = read_key(kUri, "k", &rc);
        const bool seen = d != nullptr && text(d) == "parent";
        const bool wrote = sdb_pub_write(kUri.c_str(), "k", 1, "child", 5) == 0;
        // Failed expectations in the child would not reach the parent's test result, so the
        // outcome travels as the exit status. _exit also skips the exit handlers inherited from
        // the parent.
        _exit(seen && wrote ? 0 : 1);
    }
    int status = -1;
    // Waiting first puts the child's write before the parent's read below.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    uint32_t rc = 0;
    const sdb_datum_t *d = read_key(kUri, "k", &rc);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(text(d), "child");
    sdb_pub_info_t info{};
    ASSERT_EQ(sdb_pub_get_info(kUri.c_str(), &info), 0u);
    // The parent's write is change 1 and the child's is change 2: both processes advance one
    // shared sequence.
    EXPECT_EQ(info.seq, 2u);
}

}  // namespace
