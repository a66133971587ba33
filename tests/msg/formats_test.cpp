// SPDX-License-Identifier: Apache-2.0
// The update header and the create/delete record over the TLV utility:
// the tables the utility reads, encodings that round-trip, and untrusted
// encodings refused without reading past their bytes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "msg/msg_fixture.h"
#include "platform/testkit.h"
#include "qorm/qorm_formats.h"
#include "support/testkit_helpers.h"

namespace {

// Checks the descriptor tables and the generated-style functions that turn the update header and
// the create/delete record into TLV bytes and back. Encodings come from the shared builders
// update_header and create_del_tlv; tests decode them, read single fields, walk them with an
// iterator, or damage them and expect a precise error. Functions that allocate hand ownership to
// the caller, so the tests free what they get. Failures are also checked by the line printed on
// standard error, which names the function and the code.
struct FieldCase {
    const tlvu_field_desc_t *entry;
    uint32_t type, width, offset, kind;
    tlvu_to_tlv_fn to_tlv;
    tlvu_to_struct_fn to_struct;
    tlvu_data_sz_fn data_sz;
};

// Every word of a table's last entry is compared, since this entry is what marks the end of the
// field list. The words are listed in the same order as the expected values, and the index in the
// failure text tells which one differs.
void expect_closing(const tlvu_field_desc_t &e) {
    const uint32_t words[] = {e.type, e.width, e.offset, e.kind, e.reserved0, e.reserved1,
                              e.reserved2, e.reserved3, e.reserved4};
    const uint32_t expected[] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0};
    for (size_t i = 0; i < std::size(words); ++i) EXPECT_EQ(words[i], expected[i]) << "word " << i;
    EXPECT_EQ(e.to_tlv, nullptr);
    EXPECT_EQ(e.to_struct, nullptr);
    EXPECT_EQ(e.data_sz, nullptr);
}

// Pins down both tables word by word. A wrong width or offset here would make the utility read or
// write the wrong part of the struct.
TEST(Formats, TablesDescribeEveryFieldAtItsRealPlace) {
    const auto &u = fu_sdb_update_msg_hdr_tbl;
    const auto &c = fu_sdb_create_del_msg_tbl;
    // The header is three 32-bit words, 3 * 4 = 12 bytes, at offsets 0, 4 and 8 in the rows below.
    EXPECT_EQ(u.hdr.struct_size, 12u);
    EXPECT_STREQ(u.hdr.type_name, "fu_sdb_update_msg_hdr_t");
    EXPECT_EQ(u.hdr.default_init, &fu_sdb_update_msg_hdr_default_init);
    EXPECT_EQ(c.hdr.struct_size, sizeof(fu_sdb_create_del_msg_t));
    EXPECT_STREQ(c.hdr.type_name, "fu_sdb_create_del_msg_t");
    EXPECT_EQ(c.hdr.default_init, &fu_sdb_create_del_msg_default_init);
    EXPECT_EQ(u.hdr.reserved + c.hdr.reserved, 0u);

    // Type numbers run on across the two tables: 1 to 3 for the header, 4 and 5 for the record.
    // The uri row takes its width and offset from the compiler, because pointer size and padding
    // depend on the platform; being a pointer, it is also the only row with conversion functions.
    const FieldCase cases[] = {
        {&u.field[0], 1, 4, 0, TLVU_KIND_U32, nullptr, nullptr, nullptr},
        {&u.field[1], 2, 4, 4, TLVU_KIND_U32, nullptr, nullptr, nullptr},
        {&u.field[2], 3, 4, 8, TLVU_KIND_U32, nullptr, nullptr, nullptr},
        {&c.field[0], 4, 4, 0, TLVU_KIND_U32, nullptr, nullptr, nullptr},
        {&c.field[1], 5, sizeof(char *), offsetof(fu_sdb_create_del_msg_t, uri), TLVU_KIND_CONV,
         fu_sdb_create_del_uri_to_tlv, fu_sdb_create_del_uri_to_struct, fu_sdb_create_del_uri_get_tlv_data_sz},
    };
    for (const FieldCase &f : cases) {
        SCOPED_TRACE(f.type);
        EXPECT_EQ(f.entry->type, f.type);
        EXPECT_EQ(f.entry->width, f.width);
        EXPECT_EQ(f.entry->offset, f.offset);
        EXPECT_EQ(f.entry->kind, f.kind);
        EXPECT_EQ(f.entry->to_tlv, f.to_tlv);
        EXPECT_EQ(f.entry->to_struct, f.to_struct);
        EXPECT_EQ(f.entry->data_sz, f.data_sz);
        EXPECT_EQ(f.entry->reserved0, 0u);
        EXPECT_EQ(f.entry->reserved1, 0u);
        EXPECT_EQ(f.entry->reserved2, 4u);
        EXPECT_EQ(f.entry->reserved3, 0xFFFFFFFFu);
        EXPECT_EQ(f.entry->reserved4, 0u);
    }
    // The closing entry sits right after the last real field: index 3 after three fields, index 2
    // after two.
    expect_closing(u.field[3]);
    expect_closing(c.field[2]);
}

// Covers the empty string too, which still takes one byte for its NUL and so differs from a null
// uri.
TEST(Formats, CreateDeleteRecordRoundTripsAndItsUriTakesLengthPlusOne) {
    for (const std::string &uri : {std::string(), std::string("a"), std::string("volatile:/dev/shm/2/routes")}) {
        SCOPED_TRACE(uri);
        // The record only borrows the string's buffer; the const_cast fits the field's type, and
        // this record is never freed.
        fu_sdb_create_del_msg_t record{FU_SDB_CREATE_DEL_ACTION_DELETE, const_cast<char *>(uri.c_str())};
        EXPECT_EQ(fu_sdb_create_del_uri_get_tlv_data_sz(&record), uri.size() + 1);
        // Record header, action field (header + 4), URI field (header + n + 1).
        const uint32_t expected_size = 8 + (8 + 4) + (8 + static_cast<uint32_t>(uri.size()) + 1);
        EXPECT_EQ(fu_sdb_create_del_msg_get_tlv_sz(&record), expected_size);

        const Bytes tlv = create_del_tlv(FU_SDB_CREATE_DEL_ACTION_DELETE, uri);
        EXPECT_EQ(tlv.size(), expected_size);

        char field[64] = {};
        // Holds the buffer's capacity going in and the field's length, NUL included, coming out.
        uint32_t field_len = sizeof(field);
        EXPECT_EQ(fu_sdb_create_del_msg_get_field(tlv.data(), static_cast<uint32_t>(tlv.size()), 5, field, &field_len),
                  0u);
        EXPECT_EQ(field_len, uri.size() + 1);
        EXPECT_EQ(std::string(field), uri);

        fu_sdb_create_del_msg_t *decoded = nullptr;
        ASSERT_EQ(fu_sdb_create_del_msg_to_struct(&decoded, tlv.data(), static_cast<uint32_t>(tlv.size()),
                                                  TLVU_OPT_ALLOC),
                  0u);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(decoded->action, FU_SDB_CREATE_DEL_ACTION_DELETE);
        ASSERT_NE(decoded->uri, nullptr);
        EXPECT_NE(decoded->uri, record.uri);  // a private copy
        EXPECT_EQ(std::string(decoded->uri), uri);
        EXPECT_EQ(fu_sdb_create_del_msg_get_tlv_sz(decoded), tlv.size());
        // Decoding with TLVU_OPT_ALLOC made two allocations. The uri must go first, since its
        // pointer is lost with the record.
        free(decoded->uri);
        free(decoded);
    }
}

TEST(Formats, UpdateHeaderDecodesIntoTheRecordSupplied) {
    const Bytes with_flag = update_header(4242);
    // update_header puts four bytes in front of the encoding; the decoder must start at the record
    // itself, so they are skipped.
    const Bytes tlv(with_flag.begin() + 4, with_flag.end());
    EXPECT_EQ(fu_sdb_update_msg_hdr_get_struct_sz(tlv.data()), 12);

    fu_sdb_update_msg_hdr_t header{};
    // The decoder takes a pointer to a pointer. With TLVU_OPT_SUPPLIED it must fill the record
    // already there and leave this pointer alone, which is checked after the call.
    fu_sdb_update_msg_hdr_t *into = &header;
    ASSERT_EQ(fu_sdb_update_msg_hdr_to_struct(&into, tlv.data(), static_cast<uint32_t>(tlv.size()), TLVU_OPT_SUPPLIED),
              0u);
    EXPECT_EQ(into, &header);
    // The record started out zeroed, so these values can only have come from the encoding.
    EXPECT_EQ(header.reserved0, 0xA1u);
    EXPECT_EQ(header.fsm_offset, 4242u);
    EXPECT_EQ(header.reserved1, 0xA3u);
    EXPECT_EQ(fu_sdb_update_msg_hdr_get_tlv_sz(&header), tlv.size());

    uint32_t value = 0;
    uint32_t value_len = sizeof(value);
    // Field type 2 is fsm_offset, the second row of the header's table.
    EXPECT_EQ(fu_sdb_update_msg_hdr_get_field(tlv.data(), static_cast<uint32_t>(tlv.size()), 2, &value, &value_len),
              0u);
    EXPECT_EQ(value, 4242u);

    // Encoding into a buffer that is too small says how much it needs.
    uint8_t small[8];
    void *out = small;
    uint32_t needed = 0;
    std::string printed = qt::capture_stderr([&] {
        EXPECT_EQ(fu_sdb_update_msg_hdr_to_tlv(&header, &out, sizeof(small), &needed, nullptr, TLVU_OPT_SUPPLIED),
                  TLVU_ERR_SPACE);
    });
    // The needed size is filled in although the call fails, so a caller can allocate that much and
    // try again.
    EXPECT_EQ(needed, tlv.size());
    EXPECT_EQ(printed, "fu_sdb_update_msg_hdr_to_tlv: ERR 0x4156000d\n");
}

// One damaged input: the bytes, how many of them the decoder is told about, and the error it must
// return.
struct MalformedCase {
    const char *name;
    Bytes bytes;
    uint32_t bound;  // bytes the decoder may read
    uint32_t expected;
};

// Each case must give its own error code, leave the output pointer null and print exactly one
// line.
TEST(Formats, MalformedCreateDeleteEncodingsAreRefusedWithoutARecord) {
    const Bytes good = create_del_tlv(FU_SDB_CREATE_DEL_ACTION_CREATE, "abc");
    const auto n = static_cast<uint32_t>(good.size());
    // 8 for the record header, 12 for the action field, and 8 + 4 for the uri field with "abc" and
    // its NUL. The byte positions changed below rely on this layout.
    ASSERT_EQ(n, 8u + 12u + 12u);
    Bytes no_nul = good;
    // Byte 31 is the uri's NUL; with 'x' there the field has no terminator within its length.
    no_nul[n - 1] = 'x';
    Bytes early_nul = good;
    // Byte 29 is the 'b' of "abc" (bytes 28 to 30), so the string now ends before the length its
    // field states.
    early_nul[n - 3] = '\0';
    Bytes unknown_type = good;
    // The type word follows the 8-byte record header. Its last byte is the low one, so type 4
    // becomes 9, which the table does not have.
    unknown_type[8 + 3] = 9;  // the action field's type word

    const MalformedCase cases[] = {
        {"truncated record", good, n - 1, TLVU_ERR_LENGTH},
        {"shorter than a header", good, 5, TLVU_ERR_TRUNCATED},
        {"nothing", good, 0, TLVU_ERR_TRUNCATED},
        {"uri without NUL", no_nul, n, TLVU_ERR_STRING},
        {"uri with an early NUL", early_nul, n, TLVU_ERR_STRING},
        {"unknown field", unknown_type, n, TLVU_ERR_UNKNOWN},
    };
    for (const MalformedCase &c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size copy: a read beyond the bound is a read beyond the buffer.
        auto *copy = static_cast<uint8_t *>(malloc(c.bound != 0 ? c.bound : 1));
        memcpy(copy, c.bytes.data(), c.bound);
        fu_sdb_create_del_msg_t *decoded = nullptr;
        uint32_t rc = 0;
        const std::string printed =
            qt::capture_stderr([&] { rc = fu_sdb_create_del_msg_to_struct(&decoded, copy, c.bound, TLVU_OPT_ALLOC); });
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(decoded, nullptr);
        char expected_line[80];
        snprintf(expected_line, sizeof(expected_line), "fu_sdb_create_del_msg_to_struct: ERR 0x%x\n", c.expected);
        EXPECT_EQ(printed, expected_line);
        free(copy);
    }
}

TEST(Formats, FieldFunctionsRefuseMissingArgumentsAndOwnTheirCopies) {
    EXPECT_EQ(fu_sdb_create_del_uri_get_tlv_data_sz(nullptr), 0xFFFFFFFFu);
    // Action 7 is there so that the reset to 0 further down can be seen; the null uri makes the
    // field, and with it the whole record, impossible to size.
    fu_sdb_create_del_msg_t empty{7, nullptr};
    EXPECT_EQ(fu_sdb_create_del_uri_get_tlv_data_sz(&empty), 0xFFFFFFFFu);
    EXPECT_EQ(fu_sdb_create_del_msg_get_tlv_sz(&empty), TLVU_SIZE_INVALID);

    // Default init: action 0; a null uri stays null, a held one is released.
    EXPECT_EQ(fu_sdb_create_del_msg_default_init(&empty), 0u);
    EXPECT_EQ(empty.action, 0u);
    EXPECT_EQ(empty.uri, nullptr);
    // The uri must come from the heap, because default init frees it; a string literal here would
    // crash.
    fu_sdb_create_del_msg_t held{2, strdup("held")};
    EXPECT_EQ(fu_sdb_create_del_msg_default_init(&held), 0u);
    EXPECT_EQ(held.action, 0u);
    EXPECT_EQ(held.uri, nullptr);
    fu_sdb_update_msg_hdr_t header{1, 2, 3};
    EXPECT_EQ(fu_sdb_update_msg_hdr_default_init(&header), 0u);
    // The OR of the three words is zero only if each of them is.
    EXPECT_EQ(header.reserved0 | header.fsm_offset | header.reserved1, 0u);
    EXPECT_EQ(fu_sdb_update_msg_hdr_default_init(nullptr), 15u);
    EXPECT_EQ(fu_sdb_create_del_msg_default_init(nullptr), 15u);

    // To TLV: a fresh copy the utility is told to free.
    fu_sdb_create_del_msg_t record{1, const_cast<char *>("xyz")};
    const void *data = nullptr;
    uint32_t len = 0, copy = 0;
    // The second argument is null in all of these calls and is accepted; the refusals below come
    // from the other arguments or from a null uri.
    EXPECT_EQ(fu_sdb_create_del_uri_to_tlv(&record, nullptr, &data, &len, &copy), 0u);
    // Three characters and the NUL.
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(copy, 1u);
    ASSERT_NE(data, nullptr);
    EXPECT_NE(data, record.uri);
    EXPECT_STREQ(static_cast<const char *>(data), "xyz");
    // No utility is involved in this direct call, so the test does the freeing that copy = 1 asks
    // for.
    free(const_cast<void *>(data));
    EXPECT_EQ(fu_sdb_create_del_uri_to_tlv(nullptr, nullptr, &data, &len, &copy), 15u);
    EXPECT_EQ(fu_sdb_create_del_uri_to_tlv(&record, nullptr, nullptr, &len, &copy), 15u);
    EXPECT_EQ(fu_sdb_create_del_uri_to_tlv(&record, nullptr, &data, nullptr, &copy), 15u);
    EXPECT_EQ(fu_sdb_create_del_uri_to_tlv(&record, nullptr, &data, &len, nullptr), 15u);
    EXPECT_EQ(fu_sdb_create_del_uri_to_tlv(&empty, nullptr, &data, &len, &copy), 15u);

    // To struct: a fresh copy; one held already is replaced (the leak checker watches).
    fu_sdb_create_del_msg_t target{0, nullptr};
    EXPECT_EQ(fu_sdb_create_del_uri_to_struct(&target, "first"), 0u);
    // The second call must free "first" before storing its own copy, which leaves one string for
    // the test to free.
    EXPECT_EQ(fu_sdb_create_del_uri_to_struct(&target, "second"), 0u);
    EXPECT_STREQ(target.uri, "second");
    free(target.uri);
    EXPECT_EQ(fu_sdb_create_del_uri_to_struct(nullptr, "x"), 15u);
}

TEST(Formats, FieldIteratorYieldsTheFieldsInWireOrder) {
    const Bytes tlv = create_del_tlv(FU_SDB_CREATE_DEL_ACTION_CREATE, "uri");
    tlvu_field_itr_t itr{};
    // The last argument selects a field type; 0 lets every field through, while the 2 used further
    // down yields fsm_offset alone.
    ASSERT_EQ(fu_sdb_create_del_msg_field_itr_init(&itr, tlv.data(), static_cast<uint32_t>(tlv.size()), 0, 0), 0u);
    tlvu_field_t field{};
    ASSERT_EQ(fu_sdb_create_del_msg_field_get_next(&itr, &field), 0u);
    EXPECT_EQ(field.type, 4u);
    EXPECT_EQ(field.value, FU_SDB_CREATE_DEL_ACTION_CREATE);
    ASSERT_EQ(fu_sdb_create_del_msg_field_get_next(&itr, &field), 0u);
    EXPECT_EQ(field.type, 5u);
    // Both strings are built with an explicit length, so the comparison includes the NUL: four
    // bytes, not three.
    EXPECT_EQ(std::string(static_cast<const char *>(field.data), field.len), std::string("uri", 4));
    EXPECT_EQ(fu_sdb_create_del_msg_field_get_next(&itr, &field), TLVU_ERR_END);

    // Only one type, through the update header's operations.
    const Bytes with_flag = update_header(99);
    const Bytes hdr(with_flag.begin() + 4, with_flag.end());
    ASSERT_EQ(fu_sdb_update_msg_hdr_field_itr_init(&itr, hdr.data(), static_cast<uint32_t>(hdr.size()), 0, 2), 0u);
    ASSERT_EQ(fu_sdb_update_msg_hdr_field_get_next(&itr, &field), 0u);
    EXPECT_EQ(field.type, 2u);
    EXPECT_EQ(field.value, 99u);
    // Field 3 is still there in the encoding, but the filter passes over it and reports the end.
    EXPECT_EQ(fu_sdb_update_msg_hdr_field_get_next(&itr, &field), TLVU_ERR_END);

    // An encoding of the other record is refused by this table.
    EXPECT_EQ(fu_sdb_update_msg_hdr_field_itr_init(&itr, tlv.data(), static_cast<uint32_t>(tlv.size()), 0, 0),
              TLVU_ERR_UNKNOWN);
}

TEST(Formats, StructSizeFailureIsPrintedAndGivesMinusOne) {
    // A null encoding is accepted here, so this size comes from the table and not from the bytes.
    EXPECT_EQ(fu_sdb_create_del_msg_get_struct_sz(nullptr), static_cast<int32_t>(sizeof(fu_sdb_create_del_msg_t)));
    // Makes the underlying size lookup fail with TLVU_ERR_TABLE, since the same call has just
    // succeeded without it.
    pf_script("tlvu_table_get_struct_size_from_tlv", 1, 1, TLVU_ERR_TABLE);
    int32_t size = 0;
    const std::string printed = qt::capture_stderr([&] { size = fu_sdb_create_del_msg_get_struct_sz(nullptr); });
    EXPECT_EQ(size, -1);
    EXPECT_EQ(printed, "fu_sdb_create_del_msg_get_struct_sz: ERR 0x41560002\n");
}

}  // namespace
