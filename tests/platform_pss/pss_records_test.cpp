// SPDX-License-Identifier: Apache-2.0
// Records: store, fetch and delete, byte for byte.
#include <filesystem>

#include "pss_fixture.h"

namespace fs = std::filesystem;

namespace {

// Gives each test one open store to work on. The base class is set up first because open() belongs
// to it and uses what it prepares.
class Records : public PssTest {
protected:
    void SetUp() override {
        PssTest::SetUp();
        h_ = open("volatile:/dev/shm/records", PSS2_MODE_CREATE);
    }
    uint32_t h_ = 0;
};

// Makes a repeatable pattern in which neighbouring blocks differ: the i >> 8 term moves it on by
// one every 256 bytes, so with seed 1 byte 0 is 7 and byte 256 is 8. A page stored twice or out of
// place would show. As 131 is odd, the first 256 bytes hold each byte value once.
std::string bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return s;
}

TEST_F(Records, KeysAndValuesRoundTripByteForByte) {
    struct Case {
        const char *what;
        std::string key, value;
    };
    // The key "m" must live beside the store's own meta record without touching it. The large
    // value is 3 << 20 = 3145728 bytes, so storing it has to make the map grow.
    const Case cases[] = {
        {"library token", std::string("evolatile:/dev/shm/sdb_a\0", 25), bytes(32, 1)},
        {"one-byte key", "x", "1"},
        {"NUL key", std::string(1, '\0'), "nul"},
        {"key with NULs", std::string("a\0b\0", 4), std::string("\0\0\0", 3)},
        {"the meta record's name as a key", "m", "not the parameters"},
        {"longest key", bytes(PSS2_KEY_MAX, 2), "long"},
        {"empty value", "empty", ""},
        {"all byte values", "all", bytes(256, 3)},
        {"value over a page", "page", bytes(5000, 4)},
        {"value past the first map", "big", bytes(3 << 20, 5)},
    };
    // All records are stored before one is read back, so a case that overwrote another's record
    // would be found out.
    for (const Case &c : cases) ASSERT_EQ(put(h_, c.key, c.value), 0u) << c.what;
    // Keys that are prefixes of one another stay apart.
    ASSERT_EQ(put(h_, "a", "short"), 0u);
    ASSERT_EQ(put(h_, std::string("a\0", 2), "longer"), 0u);

    // The first pass reads through the handle that wrote the records, the second through a new one
    // after a close, which shows that they reached the file.
    for (int reopened = 0; reopened < 2; ++reopened) {
        for (const Case &c : cases) EXPECT_EQ(get(h_, c.key), c.value) << c.what << " reopened " << reopened;
        EXPECT_EQ(get(h_, "a"), "short");
        EXPECT_EQ(get(h_, std::string("a\0", 2)), "longer");
        pss2_close(h_);
        h_ = open("volatile:/dev/shm/records", PSS2_MODE_EXISTING);
    }
}

TEST_F(Records, StoreReplacesTheRecordUnderItsKey) {
    // The lengths go 5, 9000, 1 and 0, so a replacement has to grow the record past a page and
    // shrink it again without leaving a tail of the older value.
    for (const std::string &v : {std::string("first"), bytes(9000, 1), std::string("x"), std::string()}) {
        ASSERT_EQ(put(h_, "k", v), 0u);
        EXPECT_EQ(get(h_, "k"), v);
    }
}

TEST_F(Records, MalformedDescriptorsAreRefusedWithoutBeingRead) {
    const std::string too_long(PSS2_KEY_MAX + 1, 'k');
    // The last entry claims 0xFFFFFFFF bytes but its buffer holds only PSS2_KEY_MAX + 1. A call
    // that read the key before checking the length would run off its end.
    const pss2_datum_t keys[] = {
        {nullptr, 3},                          // the library may pass a null context with its length
        {nullptr, 0},
        {"k", 0},
        {too_long.data(), PSS2_KEY_MAX + 1},
        {too_long.data(), 0xFFFFFFFFu},
    };
    // Serves as the valid half of each pair, first as the value beside a bad key and then as the
    // key beside a bad value, so one fault is tested at a time.
    const pss2_datum_t good = datum("k");
    for (const pss2_datum_t &k : keys) {
        SCOPED_TRACE(k.length);
        EXPECT_EQ(pss2_store(h_, &k, &good), PSS_ERR_INVALID);
        uint32_t error = 0;
        EXPECT_EQ(pss2_fetch(h_, &k, &error), nullptr);
        EXPECT_EQ(error, PSS_ERR_INVALID);
        EXPECT_EQ(pss2_delete(h_, &k, 0), PSS_ERR_INVALID);
    }
    const pss2_datum_t null_value = {nullptr, 16};
    EXPECT_EQ(pss2_store(h_, &good, &null_value), PSS_ERR_INVALID);
    EXPECT_EQ(pss2_store(h_, &good, nullptr), PSS_ERR_INVALID);
    EXPECT_EQ(pss2_store(h_, nullptr, &good), PSS_ERR_INVALID);
    EXPECT_EQ(pss2_delete(h_, nullptr, 0), PSS_ERR_INVALID);
    uint32_t error = 0;
    EXPECT_EQ(pss2_fetch(h_, nullptr, &error), nullptr);
    EXPECT_EQ(error, PSS_ERR_INVALID);
    EXPECT_EQ(get(h_, "k"), std::nullopt) << "nothing was stored";

    // An empty value may come without a pointer.
    const pss2_datum_t empty = {nullptr, 0};
    // A null pointer with length 0 is allowed for a value only. The same descriptor as a key was
    // refused above, because a key needs at least one byte.
    EXPECT_EQ(pss2_store(h_, &good, &empty), 0u);
    EXPECT_EQ(get(h_, "k"), "");
}

TEST_F(Records, FetchOfAMissingKeyFails) {
    uint32_t error = 0;
    EXPECT_EQ(get(h_, "missing", &error), std::nullopt);
    EXPECT_EQ(error, PSS_ERR_NOT_FOUND);
    const pss2_datum_t k = datum("missing");
    EXPECT_EQ(pss2_fetch(h_, &k, nullptr), nullptr) << "the error word may be null";
}

TEST_F(Records, TheFetchedValueIsACopyThatPssOwns) {
    std::string key = "k", value = bytes(40, 9);
    ASSERT_EQ(put(h_, key, value), 0u);
    const pss2_datum_t k = datum(key);
    // Starts at 1 so that the 0 checked below must have been written by the successful fetch.
    uint32_t error = 1;
    const pss2_datum_t *v = pss2_fetch(h_, &k, &error);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(error, 0u);
    // Neither the caller's key nor value buffer: changing them changes nothing.
    key[0] = 'z';
    value.assign(40, 'z');
    ASSERT_EQ(v->length, 40u);
    EXPECT_EQ(std::string(static_cast<const char *>(v->data), v->length), bytes(40, 9));

    // One descriptor, refilled by each fetch whatever the length.
    ASSERT_EQ(put(h_, "big", bytes(70000, 1)), 0u);
    ASSERT_EQ(put(h_, "none", ""), 0u);
    // The lengths run 70000, 0, 40 and 70000 again, so the descriptor has to shrink and grow
    // between fetches. Each value is compared before the next fetch refills it.
    for (const char *name : {"big", "none", "k", "big"}) {
        const pss2_datum_t nk = datum(name);
        const pss2_datum_t *got = pss2_fetch(h_, &nk, &error);
        ASSERT_NE(got, nullptr) << name;
        // Even the empty record comes back with a data pointer that is not null; a null result is
        // left to mean failure.
        ASSERT_NE(got->data, nullptr) << name;
        const std::string expected = std::string(name) == "big" ? bytes(70000, 1) : name[0] == 'k' ? bytes(40, 9) : "";
        EXPECT_EQ(std::string(static_cast<const char *>(got->data), got->length), expected) << name;
    }
}

TEST_F(Records, DeleteRemovesTheRecord) {
    ASSERT_EQ(put(h_, "k", "v"), 0u);
    ASSERT_EQ(put(h_, "other", "w"), 0u);
    EXPECT_EQ(del(h_, "k", 0), 0u);
    uint32_t error = 0;
    EXPECT_EQ(get(h_, "k", &error), std::nullopt);
    EXPECT_EQ(error, PSS_ERR_NOT_FOUND);
    EXPECT_EQ(get(h_, "other"), "w");

    struct Case {
        uint32_t flags, expected;
    };
    // "k" is already gone here. Flags 2 and 3 must give PSS_ERR_INVALID and not PSS_ERR_NOT_FOUND,
    // so unknown flags are refused whether or not the key is there.
    for (const Case c : {Case{0, PSS_ERR_NOT_FOUND}, Case{PSS2_DELETE_MISSING_OK, 0}, Case{2, PSS_ERR_INVALID},
                         Case{3, PSS_ERR_INVALID}})
        EXPECT_EQ(del(h_, "k", c.flags), c.expected) << c.flags;
    // PSS2_DELETE_MISSING_OK only forgives a missing key; a record that is there is still deleted.
    EXPECT_EQ(del(h_, "other", PSS2_DELETE_MISSING_OK), 0u);
    EXPECT_EQ(get(h_, "other"), std::nullopt);
}

TEST_F(Records, AStoreGrowsPastItsFirstSize) {
    // The hints promise a single record with a one-byte key and value. They are hints and not
    // limits, so the store has to take far more.
    const pss2_params_t tiny = {1, 1, 0, 0, 0, 1};
    const std::string name = "volatile:/dev/shm/tiny";
    uint32_t h = open(name, PSS2_MODE_CREATE, &tiny);
    const auto first = fs::file_size(file(name));
    // 20000 values of 48 bytes come to 960000 bytes before keys and overhead. The seed changes
    // with i, so neighbouring records hold different values.
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(put(h, "key/" + std::to_string(i), bytes(48, i)), 0u) << i;
    EXPECT_GT(fs::file_size(file(name)), first);
    pss2_close(h);
    h = open(name, PSS2_MODE_EXISTING);
    // Steps of 997 sample 21 records, from 0 to 19940, spread over the whole range, which keeps
    // the check after the reopen short.
    for (int i = 0; i < 20000; i += 997) EXPECT_EQ(get(h, "key/" + std::to_string(i)), bytes(48, i)) << i;
}

}  // namespace
