// SPDX-License-Identifier: Apache-2.0
// The context area as readers meet it: from a message, from a buffer with
// and without a known length, and from hostile senders.
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "platform/testkit.h"
#include "sdb_fixture.h"

namespace {

// Builds context areas, reads them back and checks the entries or the refusal. The same bytes go
// through parse_message as a payload and through parse_exact as a buffer, so both forms must
// agree. Broken areas come mostly from two_entry_area() with one field overwritten, and Outputs
// must then come back zeroed. Entries of a good read point into a copy that each thread keeps
// until its next list call, so the message or block they were read from may be gone by then.
const std::string kUriA = "volatile:/dev/shm/alpha";
const std::string kUriB = "pss:/running/vdc1/beta";

Bytes two_entry_area() { return area({{kUriA, token(0x1111, 3)}, {kUriB, Bytes{1, 2, 3}}}); }

// Offset of field parts in two_entry_area().
constexpr size_t kFirstUriLen = 12;                    // u16 URI length of entry 1
constexpr size_t kFirstUri = 14;                       // URI bytes of entry 1
// kUriA has 23 characters, so its NUL is at 14 + 23 = 37 and the token length at 38. Without the +
// 1 the token cases would overwrite that NUL and test the wrong fault.
const size_t kFirstTokLen = kFirstUri + kUriA.size() + 1; // u16 token length of entry 1

// Integers in an area are big-endian: 0x0102 is stored as 01 02. This overwrites bytes that are
// there already and grows nothing, so at + 1 must lie inside b.
void put16(Bytes &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes &b, size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}

// Starts with junk, so that an output which a refusing call forgets to clear fails expect_zero.
// The pointer 0x1 is only good for comparing: follow entries only after a read that returned 0.
struct Outputs {
    sdb_context_entry_t *entries = reinterpret_cast<sdb_context_entry_t *>(0x1);
    uint32_t count = 0xDEAD;
    uint32_t len = 0xBEEF;
    void expect_zero(const std::string &what) const {
        EXPECT_EQ(entries, nullptr) << what;
        EXPECT_EQ(count, 0u) << what;
        EXPECT_EQ(len, 0u) << what;
    }
};

// Read `bytes` from a heap block of exactly their size, so that a read
// past the end is caught by the sanitizer builds.
uint32_t parse_exact(const Bytes &bytes, Outputs *o) {
    // An empty input still gets a block of one byte and a length of 0, so the reader has a real
    // pointer and must judge the length. memcpy is skipped then, as data() of an empty vector may
    // be null.
    std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    if (!bytes.empty()) memcpy(block.get(), bytes.data(), bytes.size());
    return sdb_get_context_buf_n(block.get(), static_cast<uint32_t>(bytes.size()), &o->entries, &o->count, &o->len);
}

uint32_t parse_message(const Bytes &payload, Outputs *o) {
    mts_msg_t m{};
    EXPECT_EQ(pf_msg_make(&m, 500, payload.empty() ? nullptr : payload.data(), static_cast<uint32_t>(payload.size()),
                          mts_node_for_vdc(1, 0), 9, 0),
              0u);
    const uint32_t rc = sdb_get_context(&m, &o->entries, &o->count, &o->len);
    pf_msg_free(&m);
    return rc;
}

using AreaTest = SdbTest;

TEST_F(AreaTest, ReadsEveryEntryFromMessageAndBuffer) {
    const Bytes a = two_entry_area();
    Bytes payload = a;
    // Four bytes follow the area, while the length stated in its header covers the area alone.
    // Both forms must accept that and report a.size(), not payload.size().
    payload.insert(payload.end(), {'d', 'a', 't', 'a'});

    for (int form = 0; form < 2; ++form) {
        Outputs o;
        ASSERT_EQ(form == 0 ? parse_message(payload, &o) : parse_exact(payload, &o), 0u) << form;
        EXPECT_EQ(o.len, a.size()) << "the service's data begins behind the area";
        ASSERT_EQ(o.count, 2u);
        EXPECT_STREQ(o.entries[0].uri, kUriA.c_str());
        EXPECT_EQ(Bytes(o.entries[0].token->bytes, o.entries[0].token->bytes + o.entries[0].token->len), token(0x1111, 3));
        EXPECT_STREQ(o.entries[1].uri, kUriB.c_str());
        EXPECT_EQ(Bytes(o.entries[1].token->bytes, o.entries[1].token->bytes + o.entries[1].token->len), (Bytes{1, 2, 3}));
        EXPECT_EQ(o.entries[0].reserved, SDB_AREA_HEADER);
    }
}

// A list without entries is good input: the count is 0 but the pointer is not null, which tells it
// from a refused read.
TEST_F(AreaTest, EmptyListIsAHeaderOnly) {
    Outputs o;
    ASSERT_EQ(parse_exact(area({}), &o), 0u);
    EXPECT_NE(o.entries, nullptr);
    EXPECT_EQ(o.count, 0u);
    EXPECT_EQ(o.len, SDB_AREA_HEADER);
}

TEST_F(AreaTest, EveryTruncationIsRefusedWithZeroedOutputs) {
    const Bytes a = two_entry_area();
    // Stops one short of the whole area, which would be accepted. From n = 8 on the stated length
    // is readable and larger than n; below that even this field is cut. At n = 0 the message has
    // no payload and the refresh gets a null pointer, and both count as a bad area, not as
    // SDB_ERR_INVALID.
    for (size_t n = 0; n < a.size(); ++n) {
        const Bytes cut(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
        Outputs ob, om;
        EXPECT_EQ(parse_exact(cut, &ob), SDB_ERR_BAD_AREA) << "buffer of " << n;
        ob.expect_zero("buffer of " + std::to_string(n));
        EXPECT_EQ(parse_message(cut, &om), SDB_ERR_BAD_AREA) << "payload of " << n;
        om.expect_zero("payload of " + std::to_string(n));
        EXPECT_EQ(sdb_refresh_context_buf_n(cut.empty() ? nullptr : cut.data(), static_cast<uint32_t>(n)),
                  SDB_ERR_BAD_AREA)
            << n;
    }
}

TEST_F(AreaTest, HostileAreasAreRefused) {
    struct Case {
        const char *what;
        std::function<void(Bytes &)> spoil;
    };
    // A count of 1 leaves the second entry unread inside the stated length; a count of 3 looks for
    // an entry where the area ends. A token length one too long swallows the high byte of the next
    // URI length, which is then read from 0x17 and 'p' as 0x1770, or 6000, far past the end.
    const Case cases[] = {
        {"bad magic", [](Bytes &b) { b[0] ^= 0x80; }},
        {"stated length beyond the payload", [](Bytes &b) { put32(b, 4, static_cast<uint32_t>(b.size() + 1)); }},
        {"stated length 0xFFFFFFFF", [](Bytes &b) { put32(b, 4, 0xFFFFFFFFu); }},
        {"stated length below the header", [](Bytes &b) { put32(b, 4, SDB_AREA_HEADER - 1); }},
        {"count beyond the entries", [](Bytes &b) { put32(b, 8, 3); }},
        {"count beyond the limit", [](Bytes &b) { put32(b, 8, SDB_AREA_MAX_ENTRIES + 1); }},
        {"count 0xFFFFFFFF", [](Bytes &b) { put32(b, 8, 0xFFFFFFFFu); }},
        {"count below the entries", [](Bytes &b) { put32(b, 8, 1); }},
        {"URI without NUL", [](Bytes &b) { b[kFirstUri + kUriA.size()] = 'x'; }},
        {"URI with an early NUL", [](Bytes &b) { b[kFirstUri + 3] = 0; }},
        {"URI length 0", [](Bytes &b) { put16(b, kFirstUriLen, 0); }},
        {"URI length 1", [](Bytes &b) { put16(b, kFirstUriLen, 1); }},
        {"URI length 0xFFFF", [](Bytes &b) { put16(b, kFirstUriLen, 0xFFFF); }},
        {"URI length over the limit", [](Bytes &b) { put16(b, kFirstUriLen, SDB_AREA_MAX_URI + 1); }},
        {"token length 0xFFFF", [](Bytes &b) { put16(b, kFirstTokLen, 0xFFFF); }},
        {"token length one too long", [](Bytes &b) { put16(b, kFirstTokLen, SDB_TOKEN_LEN + 1); }},
        {"trailing byte inside the area", [](Bytes &b) {
             b.push_back(0);
             // Set after push_back, so that the stated length counts the extra byte. Behind the
             // stated length the same byte would pass as the service's data.
             put32(b, 4, static_cast<uint32_t>(b.size()));
         }},
    };
    for (const Case &c : cases) {
        Bytes b = two_entry_area();
        c.spoil(b);
        Outputs ob, om;
        EXPECT_EQ(parse_exact(b, &ob), SDB_ERR_BAD_AREA) << c.what;
        ob.expect_zero(c.what);
        EXPECT_EQ(parse_message(b, &om), SDB_ERR_BAD_AREA) << c.what;
        om.expect_zero(c.what);
        // The unspoiled area gets SDB_ERR_CONTEXT_STALE from a refresh, as the next test shows, so
        // this answer means that a fault in the format is reported ahead of stale contexts.
        EXPECT_EQ(sdb_refresh_context_buf_n(b.data(), static_cast<uint32_t>(b.size())), SDB_ERR_BAD_AREA) << c.what;
    }
}

TEST_F(AreaTest, BufferFormTakesTheStatedLengthAsItsBound) {
    // Exactly the area's bytes on the heap: the form without a length
    // must read no further than the area says.
    const Bytes a = two_entry_area();
    Outputs o;
    std::unique_ptr<uint8_t[]> block(new uint8_t[a.size()]);
    memcpy(block.get(), a.data(), a.size());
    ASSERT_EQ(sdb_get_context_buf(block.get(), &o.entries, &o.count, &o.len), 0u);
    EXPECT_EQ(o.count, 2u);
    EXPECT_EQ(sdb_refresh_context_buf(block.get()), SDB_ERR_CONTEXT_STALE);

    Bytes big(64, 0);
    // This form has no real size to compare the stated length with, so SDB_AREA_MAX is its only
    // bound. The block has just 64 bytes: the refusal must come from the header, before the stated
    // length is used for reading.
    put32(big, 0, SDB_AREA_MAGIC);
    put32(big, 4, SDB_AREA_MAX + 1);
    Outputs ob;
    EXPECT_EQ(sdb_get_context_buf(big.data(), &ob.entries, &ob.count, &ob.len), SDB_ERR_BAD_AREA);
    ob.expect_zero("stated length over SDB_AREA_MAX");
}

TEST_F(AreaTest, NullArgumentsAreRefused) {
    const Bytes a = two_entry_area();
    Outputs o;
    EXPECT_EQ(sdb_get_context(nullptr, &o.entries, &o.count, &o.len), SDB_ERR_INVALID);
    o.expect_zero("null message");
    EXPECT_EQ(sdb_get_context_buf(nullptr, &o.entries, &o.count, &o.len), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_get_context_buf_n(nullptr, 4, &o.entries, &o.count, &o.len), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_get_context_buf_n(a.data(), static_cast<uint32_t>(a.size()), nullptr, &o.count, &o.len), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_get_context_buf_n(a.data(), static_cast<uint32_t>(a.size()), &o.entries, nullptr, &o.len), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_get_context_buf_n(a.data(), static_cast<uint32_t>(a.size()), &o.entries, &o.count, nullptr), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_refresh_context(nullptr), SDB_ERR_INVALID);
    EXPECT_EQ(sdb_refresh_context_buf(nullptr), SDB_ERR_INVALID);

    mts_msg_t m{};
    // A message without a payload is a valid argument that holds no area, hence SDB_ERR_BAD_AREA
    // here and SDB_ERR_INVALID for the null message above.
    ASSERT_EQ(pf_msg_make(&m, 500, nullptr, 0, mts_node_for_vdc(1, 0), 9, 0), 0u);
    Outputs on;
    EXPECT_EQ(sdb_get_context(&m, &on.entries, &on.count, &on.len), SDB_ERR_BAD_AREA) << "no payload";
    on.expect_zero("no payload");
    pf_msg_free(&m);
}

TEST_F(AreaTest, EntriesOutliveTheMessageUntilTheNextListCall) {
    Bytes payload = two_entry_area();
    mts_msg_t m{};
    ASSERT_EQ(pf_msg_make(&m, 500, payload.data(), static_cast<uint32_t>(payload.size()), mts_node_for_vdc(1, 0), 9, 0), 0u);
    Outputs o;
    ASSERT_EQ(sdb_get_context(&m, &o.entries, &o.count, &o.len), 0u);
    pf_msg_free(&m);

    // Calls that are not list calls leave the list alone.
    sdb_refresh_context_buf_n(payload.data(), static_cast<uint32_t>(payload.size()));
    sdb_open(kUriA.c_str(), SDB_OPEN_SUBSCRIBE, 0, nullptr, 0);
    uint32_t len = 0;
    sdb_get_context_len(kUriB.c_str(), &len);
    // Another thread's list is its own.
    std::thread([] {
        const Bytes other = area({{"volatile:/other", Bytes{9}}});
        // These entries belong to the new thread's copy and are not used after it ends. join()
        // makes sure that its list call is over before o is checked.
        Outputs t;
        EXPECT_EQ(sdb_get_context_buf_n(other.data(), static_cast<uint32_t>(other.size()), &t.entries, &t.count, &t.len), 0u);
    }).join();

    ASSERT_EQ(o.count, 2u);
    EXPECT_STREQ(o.entries[0].uri, kUriA.c_str());
    EXPECT_STREQ(o.entries[1].uri, kUriB.c_str());
    EXPECT_EQ(o.entries[1].token->len, 3u);
    EXPECT_EQ(o.entries[1].token->bytes[2], 3);
}

// A list call may be handed the bytes of the list it replaces (the area
// behind the entries it handed out), and lists of other sizes follow one
// another through the same per-thread copy.
TEST_F(AreaTest, AListReadFromTheLastListsOwnBytesIsWhole) {
    const Bytes two = two_entry_area();
    const Bytes one = area({{"volatile:/s", Bytes{7}}});
    const Bytes many = area({{kUriA, token(1, 1)}, {kUriB, token(2, 2)}, {"volatile:/third/one", Bytes(40, 0x5A)}});
    Outputs o;
    ASSERT_EQ(parse_exact(two, &o), 0u);
    for (int round = 0; round < 3; ++round) {
        // The area starts its first entry's URI field before that URI.
        const auto *held = reinterpret_cast<const uint8_t *>(o.entries[0].uri) - kFirstUri;
        Outputs again;
        // held points to the start of the very copy that this call replaces. The old bytes must be
        // read before they are overwritten or freed, or the new entries come out damaged.
        ASSERT_EQ(sdb_get_context_buf_n(held, o.len, &again.entries, &again.count, &again.len), 0u) << round;
        ASSERT_EQ(again.count, 2u) << round;
        EXPECT_EQ(again.len, two.size()) << round;
        EXPECT_STREQ(again.entries[0].uri, kUriA.c_str()) << round;
        EXPECT_STREQ(again.entries[1].uri, kUriB.c_str()) << round;
        EXPECT_EQ(Bytes(again.entries[0].token->bytes, again.entries[0].token->bytes + again.entries[0].token->len),
                  token(0x1111, 3))
            << round;
        // The copy behind the old o has been replaced, so the next round must start from the new
        // pointers.
        o = again;
    }
    // The sizes go down, up, down and up again: `one` takes 12 + 2 + 12 + 2 + 1 = 29 bytes, while
    // `many` has three entries. A copy that failed to grow, or kept the tail of a longer list as
    // its own, would show here.
    for (const Bytes *b : {&one, &many, &one, &two}) {
        Outputs next;
        ASSERT_EQ(parse_exact(*b, &next), 0u);
        EXPECT_EQ(next.len, b->size());
        const Bytes copied(reinterpret_cast<const uint8_t *>(next.entries[0].uri) - kFirstUri,
                           reinterpret_cast<const uint8_t *>(next.entries[0].uri) - kFirstUri + next.len);
        EXPECT_EQ(copied, *b) << "the entries point into a whole copy of the area read last";
    }
}

TEST_F(AreaTest, BuilderKeepsTheLimits) {
    // SDB_AREA_MAX_URI counts the NUL, so a URI of one character less fills it exactly and one of
    // that many characters is a byte over.
    const std::string longest(SDB_AREA_MAX_URI - 1, 'u');
    const std::string too_long(SDB_AREA_MAX_URI, 'u');
    const Bytes max_token(SDB_AREA_MAX_TOKEN, 7), big_token(SDB_AREA_MAX_TOKEN + 1, 7);
    struct Case {
        const char *what;
        sdb_area_item_t item;
        uint32_t rc;
    };
    const Case cases[] = {
        {"longest URI", {longest.c_str(), nullptr, 0}, 0},
        {"URI too long", {too_long.c_str(), nullptr, 0}, SDB_ERR_INVALID},
        {"empty URI", {"", nullptr, 0}, SDB_ERR_INVALID},
        {"null URI", {nullptr, nullptr, 0}, SDB_ERR_INVALID},
        {"longest token", {"x", max_token.data(), SDB_AREA_MAX_TOKEN}, 0},
        {"token too long", {"x", big_token.data(), SDB_AREA_MAX_TOKEN + 1}, SDB_ERR_INVALID},
        {"null token with a length", {"x", nullptr, 4}, SDB_ERR_INVALID},
    };
    for (const Case &c : cases) {
        Bytes buf(4096);
        uint32_t len = 0;
        EXPECT_EQ(sdb_area_build(&c.item, 1, buf.data(), static_cast<uint32_t>(buf.size()), &len), c.rc) << c.what;
        if (c.rc != 0) continue;
        Outputs o;
        EXPECT_EQ(sdb_get_context_buf_n(buf.data(), len, &o.entries, &o.count, &o.len), 0u) << c.what;
    }

    std::vector<sdb_area_item_t> many(SDB_AREA_MAX_ENTRIES + 1, sdb_area_item_t{"x", nullptr, 0});
    uint32_t len = 0;
    EXPECT_EQ(sdb_area_build(many.data(), SDB_AREA_MAX_ENTRIES + 1, nullptr, 0, &len), SDB_ERR_INVALID);
    // Without a buffer the builder answers SDB_ERR_TOO_BIG and leaves the needed size in len: the
    // 12 bytes of the header and 2 + 2 + 2 + 0 = 6 for each "x" entry. One entry more is
    // SDB_ERR_INVALID instead, as no buffer could be large enough.
    EXPECT_EQ(sdb_area_build(many.data(), SDB_AREA_MAX_ENTRIES, nullptr, 0, &len), SDB_ERR_TOO_BIG);
    Bytes exact(len);
    // Even when one byte is missing, len must hold the full size afterwards, since the next call
    // passes it as the buffer's size.
    EXPECT_EQ(sdb_area_build(many.data(), SDB_AREA_MAX_ENTRIES, exact.data(), len - 1, &len), SDB_ERR_TOO_BIG);
    EXPECT_EQ(sdb_area_build(many.data(), SDB_AREA_MAX_ENTRIES, exact.data(), len, &len), 0u);
    Outputs o;
    EXPECT_EQ(sdb_get_context_buf_n(exact.data(), len, &o.entries, &o.count, &o.len), 0u);
    EXPECT_EQ(o.count, SDB_AREA_MAX_ENTRIES);
}

}  // namespace
