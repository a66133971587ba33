// SPDX-License-Identifier: Apache-2.0
// Snapshots: the destination ends with exactly the source's records.
#include <map>

#include "pss_fixture.h"

namespace {

class Snapshot : public PssTest {
protected:
    using Records = std::map<std::string, std::string>;

    // EXPECT is used here because the ASSERT macros return without a value and so do not compile
    // in a function that returns a handle.
    uint32_t make(const std::string &name, const Records &records, const pss2_params_t *params = nullptr) {
        const uint32_t h = open(name, PSS2_MODE_CREATE, params);
        for (const auto &[k, v] : records) EXPECT_EQ(put(h, k, v), 0u) << k;
        return h;
    }
    // Every key of `expected` holds its value; every key of `gone` has none.
    void expect(uint32_t h, const Records &expected, const std::vector<std::string> &gone) {
        for (const auto &[k, v] : expected) EXPECT_EQ(get(h, k), v) << k;
        for (const std::string &k : gone) {
            // A missing record must be reported as not found; checking the error keeps some other
            // failure of the fetch from passing as an absent key.
            uint32_t error = 0;
            EXPECT_EQ(get(h, k, &error), std::nullopt) << k;
            EXPECT_EQ(error, PSS_ERR_NOT_FOUND) << k;
        }
    }
};

TEST_F(Snapshot, DestinationEndsWithExactlyTheSourceRecords) {
    const Records src_records = {{"ea", "1"}, {"eb", std::string("\0\x02", 2)}, {"ec", ""}};
    const uint32_t src = make("volatile:/src", src_records);
    // The destination starts with one key the source also has, under another value, and three it
    // lacks. "m" and "~" sort after the source's last key, so clearing only the source's range of
    // keys would leave them behind.
    const uint32_t dst = make("volatile:/dst", {{"eb", "old"}, {"estale", "x"}, {"m", "a caller's m"}, {"~", "y"}});

    ASSERT_EQ(pss2_snapshot(src, dst), 0u);
    expect(dst, src_records, {"estale", "m", "~"});
    expect(src, src_records, {"estale"});

    // Still so once reopened: it was committed.
    pss2_close(dst);
    expect(open("volatile:/dst", PSS2_MODE_EXISTING), src_records, {"estale", "m", "~"});
}

TEST_F(Snapshot, AnEmptySourceEmptiesTheDestination) {
    const uint32_t src = make("volatile:/src", {});
    const uint32_t dst = make("volatile:/dst", {{"ea", "1"}});
    ASSERT_EQ(pss2_snapshot(src, dst), 0u);
    expect(dst, {}, {"ea"});
    // Emptying must remove the caller's records without harming what the store needs for itself,
    // so a write has to work straight afterwards.
    ASSERT_EQ(put(dst, "eb", "2"), 0u) << "the emptied store is still a store";
    expect(dst, {{"eb", "2"}}, {});
}

TEST_F(Snapshot, TwoHandlesOfOneStoreAreLeftAlone) {
    const uint32_t a = make("volatile:/same", {{"ea", "1"}});
    const uint32_t b = open("volatile:/same", PSS2_MODE_EXISTING);
    // Source and destination are one store here. Clearing the destination before copying would
    // destroy the source, so the call must succeed and change nothing, through two handles or the
    // same one twice.
    EXPECT_EQ(pss2_snapshot(a, b), 0u);
    EXPECT_EQ(pss2_snapshot(a, a), 0u);
    expect(a, {{"ea", "1"}}, {});
}

TEST_F(Snapshot, TheDestinationKeepsItsOwnParameters) {
    // The two records differ in each field, so a copied source parameter could not go unnoticed.
    const pss2_params_t src_params = {1, 2, 3, 4, 5, 6}, dst_params = {7, 8, 9, 10, 11, 12};
    const uint32_t src = make("volatile:/src", {{"ea", "1"}}, &src_params);
    const uint32_t dst = make("volatile:/dst", {}, &dst_params);
    ASSERT_EQ(pss2_snapshot(src, dst), 0u);
    // The parameters are read after a reopen, so they come from the file and not from what the old
    // handle remembered.
    pss2_close(dst);
    const uint32_t h = open("volatile:/dst", PSS2_MODE_EXISTING);
    pss2_params_t got{};
    ASSERT_EQ(pss2_get_params(h, &got), 0u);
    EXPECT_EQ(memcmp(&got, &dst_params, sizeof got), 0);
    expect(h, {{"ea", "1"}}, {});
}

TEST_F(Snapshot, ALargeSourceGrowsASmallDestination) {
    Records many;
    // Values run from 40 to 339 bytes and their letter changes from one record to the next, so
    // mixed-up records would differ in length or content.
    for (int i = 0; i < 6000; ++i) many["esdb/" + std::to_string(i)] = std::string(40 + i % 300, char('a' + i % 26));
    // One value of 2 << 20 = 2097152 bytes makes the destination grow for a single record as well
    // as for many small ones.
    many["ebig"] = std::string(2 << 20, 'B');
    const uint32_t src = make("volatile:/src", many);
    const pss2_params_t tiny = {1, 1, 0, 0, 0, 1};
    // The destination is created with the smallest hints, so the snapshot itself has to find room
    // for the source's records, and the old one must still be gone afterwards.
    const uint32_t dst = make("volatile:/dst", {{"eold", "x"}}, &tiny);
    ASSERT_EQ(pss2_snapshot(src, dst), 0u);
    expect(dst, many, {"eold"});
}

}  // namespace
