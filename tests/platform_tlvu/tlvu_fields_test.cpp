// SPDX-License-Identifier: Apache-2.0
// Reading single fields of an encoding, sizes from TLV, the error printer
// and scripted answers.
#include <fcntl.h>

#include <cstdio>
#include <set>

#include "tlvu_fixture.h"

namespace tt {
namespace {

// ---- field iterator ----

struct Seen {
    // A copy of what the iterator reported, kept so that fields can be compared after the walk has
    // reused its tlvu_field_t.
    uint32_t type, len, value, index;
    const tlvu_field_desc_t *desc;
    std::string data;
};

// The iterator must have been initialised successfully. The loop stops at the first result other
// than TLVU_OK, and a walk that ends for another reason than TLVU_ERR_END fails the test.
std::vector<Seen> walk(tlvu_field_itr_t &itr) {
    std::vector<Seen> out;
    tlvu_field_t f;
    uint32_t rc;
    while ((rc = tlvu_field_itr_get_next(&itr, &f)) == TLVU_OK)
        out.push_back({f.type, f.len, f.value, f.index, f.desc,
                       std::string(static_cast<const char *>(f.data), f.len)});
    EXPECT_EQ(rc, TLVU_ERR_END);
    EXPECT_EQ(tlvu_field_itr_get_next(&itr, &f), TLVU_ERR_END) << "the end stays the end";
    // At the end the field is cleared, so a caller who ignores the result does not go on using the
    // last field's data pointer.
    EXPECT_EQ(f.data, nullptr);
    return out;
}

TEST_F(Tlvu, IteratorYieldsFieldsInWireOrder) {
    // The wire order is the reverse of the table order, so the checks below can tell position in
    // the encoding from position in the table: type 5 has index 0 but descriptor field[1].
    Guarded g(record({field(5, str("sdb://x")), field(4, be32(0x01020304u))}));
    tlvu_field_itr_t itr;
    ASSERT_EQ(tlvu_field_itr_init(&itr, g.data(), g.size(), CD, 0, 0), TLVU_OK);
    const std::vector<Seen> all = walk(itr);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].type, 5u);
    EXPECT_EQ(all[0].index, 0u);
    EXPECT_EQ(all[0].desc, &cd_tbl.field[1]);
    // The explicit count of 8 keeps the NUL in the expected string, since the field's data
    // includes it.
    EXPECT_EQ(all[0].data, std::string("sdb://x\0", 8));
    // The value member is filled for integers only; for a string it is 0.
    EXPECT_EQ(all[0].value, 0u);
    EXPECT_EQ(all[1].type, 4u);
    EXPECT_EQ(all[1].index, 1u);
    EXPECT_EQ(all[1].desc, &cd_tbl.field[0]);
    EXPECT_EQ(all[1].value, 0x01020304u);

    // Only the type asked for; its position still counts every field.
    ASSERT_EQ(tlvu_field_itr_init(&itr, g.data(), g.size(), CD, 0, 4), TLVU_OK);
    const std::vector<Seen> only = walk(itr);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].type, 4u);
    EXPECT_EQ(only[0].index, 1u);
}

TEST_F(Tlvu, FramingModeListsWhatADecodeWouldRefuse) {
    // Three of the four fields break a rule: an unknown type, a repeated integer of 1 byte, and a
    // string without NUL. The strict init reports the first of them in wire order.
    Guarded g(record({field(4, be32(1)), field(9, be32(2)), field(4, Bytes{7}), field(5, raw("no nul"))}));
    tlvu_field_itr_t itr;
    EXPECT_EQ(tlvu_field_itr_init(&itr, g.data(), g.size(), CD, 0, 0), TLVU_ERR_UNKNOWN);
    ASSERT_EQ(tlvu_field_itr_init(&itr, g.data(), g.size(), CD, TLVU_ITR_FRAMING, 0), TLVU_OK);
    const std::vector<Seen> all = walk(itr);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].value, 1u);
    EXPECT_EQ(all[1].type, 9u);
    EXPECT_EQ(all[1].desc, nullptr);
    EXPECT_EQ(all[1].value, 0u) << "no value for a type the table lacks";
    EXPECT_EQ(all[2].len, 1u);
    EXPECT_EQ(all[2].value, 0u) << "no value from a 1-byte integer";
    EXPECT_EQ(all[3].data, "no nul");

    // Framing faults are still faults.
    Guarded cut(record_len(12 + 4, {field(4, be32(1)), field(5, str("x"))}));
    // The record holds 16 bytes: 12 for the first field and 4 of the next header, which needs 8.
    // Without a whole header there is no next field to list, so framing mode cannot skip this
    // check.
    EXPECT_EQ(tlvu_field_itr_init(&itr, cut.data(), cut.size(), CD, TLVU_ITR_FRAMING, 0), TLVU_ERR_TRUNCATED);
}

TEST_F(Tlvu, IteratorStaysInsideBytesChangedUnderIt) {
    const Bytes b = cd_bytes(1, "sdb://x");
    Guarded g(b);
    tlvu_field_itr_t itr;
    // Init has checked every length by now, so the change that follows tests whether get_next
    // relies on that earlier check. Offset 8 + 12 + 4 skips the record header, the first field and
    // the type word of the second.
    ASSERT_EQ(tlvu_field_itr_init(&itr, g.data(), g.size(), CD, 0, 0), TLVU_OK);
    // The length word of the second field now claims far more than exists.
    memcpy(g.data() + 8 + 12 + 4, be32(0x00FFFFFFu).data(), 4);
    tlvu_field_t f;
    EXPECT_EQ(tlvu_field_itr_get_next(&itr, &f), TLVU_OK);
    // The length is compared again with the bytes that remain, and no pointer to the overlong data
    // is handed out.
    EXPECT_EQ(tlvu_field_itr_get_next(&itr, &f), TLVU_ERR_LENGTH);
    EXPECT_EQ(f.data, nullptr);
}

TEST_F(Tlvu, IteratorArgumentsAreChecked) {
    const Bytes b = cd_bytes(1, "x");
    tlvu_field_itr_t itr;
    tlvu_field_t f;
    EXPECT_EQ(tlvu_field_itr_init(nullptr, b.data(), (uint32_t)b.size(), CD, 0, 0), TLVU_ERR_ARG);
    EXPECT_EQ(tlvu_field_itr_init(&itr, b.data(), (uint32_t)b.size(), nullptr, 0, 0), TLVU_ERR_ARG);
    EXPECT_EQ(tlvu_field_itr_init(&itr, nullptr, 4, CD, 0, 0), TLVU_ERR_ARG);
    EXPECT_EQ(tlvu_field_itr_init(&itr, b.data(), (uint32_t)b.size(), CD, 0x2, 0), TLVU_ERR_ARG);
    // A zeroed iterator counts as uninitialised, so get_next can refuse it without following a
    // null pointer.
    itr = {};
    EXPECT_EQ(tlvu_field_itr_get_next(&itr, &f), TLVU_ERR_ARG) << "never initialised";
    ASSERT_EQ(tlvu_field_itr_init(&itr, b.data(), (uint32_t)b.size(), CD, 0, 0), TLVU_OK);
    EXPECT_EQ(tlvu_field_itr_get_next(&itr, nullptr), TLVU_ERR_ARG);
    EXPECT_EQ(tlvu_field_itr_get_next(nullptr, &f), TLVU_ERR_ARG);
}

// ---- get_field ----

TEST_F(Tlvu, GetFieldCopiesOneFieldOrSaysWhatItNeeds) {
    Guarded g(cd_bytes(0xA1B2C3D4u, "sdb://x"));
    struct Case {
        const char *what;
        uint32_t type;
        bool with_buf;
        // Passed in through *buf_len as the room in the buffer. The same variable returns the
        // field's size, also when the room was too small.
        uint32_t cap;
        uint32_t code;
        uint32_t len;  // *buf_len afterwards
        Bytes out;     // first len bytes of the buffer (on success)
    };
    uint32_t host = 0xA1B2C3D4u;
    // The expected bytes come from the memory of a native integer, so the test holds on
    // little-endian and big-endian machines.
    const Bytes host_bytes(reinterpret_cast<uint8_t *>(&host), reinterpret_cast<uint8_t *>(&host) + 4);
    const Case cases[] = {
        {"integer in host order", 4, true, 4, TLVU_OK, 4, host_bytes},
        {"string with its NUL", 5, true, 32, TLVU_OK, 8, str("sdb://x")},
        {"string exactly fitting", 5, true, 8, TLVU_OK, 8, str("sdb://x")},
        {"string too big", 5, true, 7, TLVU_ERR_SPACE, 8, {}},
        {"size query", 5, false, 0, TLVU_ERR_SPACE, 8, {}},
        {"integer too big", 4, true, 3, TLVU_ERR_SPACE, 4, {}},
        {"type not in the table", 6, true, 32, TLVU_ERR_UNKNOWN, 0, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Bytes buf(32, 0xAA);
        // It has to be set anew for each case because the call overwrites it. For the string of 8
        // bytes a capacity of 7 comes back as 8.
        uint32_t len = k.cap;
        EXPECT_EQ(tlvu_get_field(g.data(), g.size(), k.type, k.with_buf ? buf.data() : nullptr, &len, CD), k.code);
        EXPECT_EQ(len, k.len);
        if (k.code == TLVU_OK)
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + k.len), k.out);
        else
            EXPECT_EQ(buf, Bytes(32, 0xAA)) << "buffer touched on failure";
    }
    uint32_t v;
    EXPECT_EQ(tlvu_get_field(g.data(), g.size(), 4, &v, nullptr, CD), TLVU_ERR_ARG);
    uint32_t len = 4;
    EXPECT_EQ(tlvu_get_field(nullptr, 8, 4, &v, &len, CD), TLVU_ERR_ARG);
}

// ---- struct size from TLV ----

TEST_F(Tlvu, StructSizeComesFromTheTableAndChecksBytesWhenGiven) {
    uint32_t size = 0;
    EXPECT_EQ(tlvu_table_get_struct_size_from_tlv(&size, nullptr, 0, CD), TLVU_OK);
    EXPECT_EQ(size, sizeof(cd_rec));
    const Bytes b = cd_bytes(1, "x");
    // The header table knows types 1 to 3, and this encoding starts with type 4. Bytes that do not
    // fit the table therefore fail the call, although the size itself would come from the table
    // alone.
    EXPECT_EQ(tlvu_table_get_struct_size_from_tlv(&size, b.data(), (uint32_t)b.size(), HDR), TLVU_ERR_UNKNOWN);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(tlvu_table_get_struct_size_from_tlv(&size, b.data(), (uint32_t)b.size(), CD), TLVU_OK);
    EXPECT_EQ(size, sizeof(cd_rec));
    EXPECT_EQ(tlvu_table_get_struct_size_from_tlv(nullptr, b.data(), (uint32_t)b.size(), CD), TLVU_ERR_ARG);
}

// ---- messages ----

std::string read_all(FILE *f) {
    // Rewinding also lets the stream change from writing to reading, which C requires between the
    // two. It clears the end-of-file mark too, so the same stream can be read again later.
    rewind(f);
    std::string s;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

TEST_F(Tlvu, ErrorPrintGoesToTheStreamSetOrStandardError) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    tlvu_error_stream_set(f);
    const std::string want = "fu_x_to_struct: ERR 0x41560005\n";
    EXPECT_EQ(tlvu_error_print("%s: ERR 0x%x\n", "fu_x_to_struct", TLVU_ERR_LENGTH), (int)want.size());
    EXPECT_EQ(read_all(f), want);
    EXPECT_EQ(tlvu_error_print(nullptr), -1);

    // Back to standard error.
    tlvu_error_stream_set(nullptr);
    FILE *err = tmpfile();
    ASSERT_NE(err, nullptr);
    // Text still buffered for the real standard error has to leave before descriptor 2 is
    // redirected, or it would end up in the temporary file. The flush after the print does the
    // same in the other direction.
    fflush(stderr);
    // Keeps the real standard error open while descriptor 2 points at the temporary file, so that
    // it can be put back.
    const int saved = dup(2);
    dup2(fileno(err), 2);
    tlvu_error_print("%s: ERR 0x%x\n", "op", 1u);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(read_all(err), "op: ERR 0x1\n");
    EXPECT_EQ(read_all(f), want) << "the old stream is not used any more";
    fclose(err);
    fclose(f);
}

TEST_F(Tlvu, EveryResultHasItsOwnText) {
    std::set<std::string> texts;
    // Copied into a string first, so the comparisons in the loop use the text and not a pointer.
    const std::string unknown = tlvu_strerror(0x41560FFFu);
    EXPECT_EQ(unknown, "unknown TLV result");
    // The loop relies on the result codes being consecutive from TLVU_ERR_ARG to TLVU_ERR_END. A
    // gap in the range would give the unknown text and fail.
    for (uint32_t code = TLVU_ERR_ARG; code <= TLVU_ERR_END; ++code) {
        const std::string t = tlvu_strerror(code);
        EXPECT_NE(t, unknown) << std::hex << code;
        // The insert reports false for a text already in the set, which is how two codes with the
        // same message are found.
        EXPECT_TRUE(texts.insert(t).second) << t;
    }
    EXPECT_STREQ(tlvu_strerror(TLVU_OK), "success");
}

// ---- scripted answers ----

TEST_F(Tlvu, ScriptedCallsAnswerWithoutWorkAndLeaveOutputsZeroed) {
    const Bytes b = cd_bytes(1, "sdb://x");
    const uint32_t n = (uint32_t)b.size();
    pf_script("tlvu_table_convert_tlv_to_struct", 1, 1, TLVU_ERR_NOMEM);
    uint32_t rc;
    EXPECT_EQ(decode_cd(b.data(), n, &rc), nullptr);
    EXPECT_EQ(rc, TLVU_ERR_NOMEM);
    cd_rec *d = decode_cd(b.data(), n, &rc);  // the next call works
    ASSERT_EQ(rc, TLVU_OK);
    // The scripted call is counted like the one that did the work.
    EXPECT_EQ(pf_calls("tlvu_table_convert_tlv_to_struct"), 2u);

    pf_script("tlvu_table_convert_struct_to_tlv", 1, 1, 0x41270001u);
    void *buf = nullptr;
    uint32_t len = 7;
    EXPECT_EQ(tlvu_table_convert_struct_to_tlv(&buf, 0, CD, d, &len, nullptr, TLVU_OPT_ALLOC), 0x41270001u);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);

    pf_script("tlvu_get_field", 1, 1, TLVU_ERR_STRING);
    char out[16] = "untouched";
    len = sizeof out;
    EXPECT_EQ(tlvu_get_field(b.data(), n, 5, out, &len, CD), TLVU_ERR_STRING);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(out, "untouched");

    pf_script("tlvu_table_get_struct_size_from_tlv", 1, 1, TLVU_ERR_TABLE);
    uint32_t size = 5;
    EXPECT_EQ(tlvu_table_get_struct_size_from_tlv(&size, b.data(), n, CD), TLVU_ERR_TABLE);
    EXPECT_EQ(size, 0u);

    pf_script("tlvu_field_itr_init", 1, 1, TLVU_ERR_LENGTH);
    tlvu_field_itr_t itr;
    EXPECT_EQ(tlvu_field_itr_init(&itr, b.data(), n, CD, 0, 0), TLVU_ERR_LENGTH);
    tlvu_field_t f;
    // The iterator was never initialised before the scripted init, so this result shows that even
    // a scripted failure clears it.
    EXPECT_EQ(tlvu_field_itr_get_next(&itr, &f), TLVU_ERR_ARG);

    pf_script("tlvu_error_print", 1, 1, 3);
    FILE *fs = tmpfile();
    tlvu_error_stream_set(fs);
    EXPECT_EQ(tlvu_error_print("%s\n", "hidden"), 3);
    EXPECT_EQ(read_all(fs), "");
    tlvu_error_stream_set(nullptr);
    fclose(fs);

    // The scripted answer is a 64-bit integer, so the pointer travels through uintptr_t. The
    // literal lives as long as the program, which keeps the returned pointer valid.
    pf_script("tlvu_strerror", 1, 1, (uint64_t)(uintptr_t) "scripted");
    EXPECT_STREQ(tlvu_strerror(TLVU_OK), "scripted");

    tlvu_table_free_struct(CD, d);
}

TEST_F(Tlvu, ScriptingOneCallLeavesTheOthersAlone) {
    // The conversions size and check through their own code, not through
    // the exported calls a test may be scripting.
    pf_script("tlvu_table_size", 1, 0, 0x1234u);
    pf_script("tlvu_table_get_struct_size_from_tlv", 1, 0, TLVU_ERR_NOMEM);
    char uri[] = "sdb://x";
    const cd_rec c{1, uri};
    // Shows that the script is active, so the encode and decode that follow are run while the
    // exported call gives a wrong size.
    EXPECT_EQ(tlvu_table_size(CD, &c), 0x1234u);
    const Bytes b = encode(CD, &c);
    EXPECT_EQ(b, cd_bytes(1, "sdb://x"));
    uint32_t rc;
    cd_rec *d = decode_cd(b.data(), (uint32_t)b.size(), &rc);
    ASSERT_EQ(rc, TLVU_OK);
    EXPECT_STREQ(d->uri, "sdb://x");
    pf_script_clear(nullptr);
    tlvu_table_free_struct(CD, d);
    // One call is the direct one above. A higher count would mean that a conversion had gone
    // through the exported function. The count outlives the clearing of the scripts.
    EXPECT_EQ(pf_calls("tlvu_table_size"), 1u);
}

}  // namespace
}  // namespace tt
