// SPDX-License-Identifier: Apache-2.0
// Records to TLV and back: wire format, round trips, sizes, malformed and
// truncated input, converter faults, table checks.
#include <cstddef>
#include <memory>

#include "tlvu_fixture.h"

namespace tt {
namespace {

// ---- wire format ----

TEST_F(Tlvu, WireFormatIsBigEndianWithEightByteHeaders) {
    // Every byte of 0x01020304 differs, so a swapped byte order shows at once, and 0xFFFFFFFF
    // shows that a value equal to the closing type is ordinary data.
    const hdr_rec h{0x01020304u, 44, 0xFFFFFFFFu};
    // Three integer fields take 3 * (8 + 4) = 36 bytes. The length word of a header counts what
    // follows it and not the header itself, so the whole encoding is 44 bytes while the record
    // says 36.
    EXPECT_EQ(encode(HDR, &h), (Bytes{0, 0, 0, 0, 0, 0, 0, 36,                      // record, 36 field bytes
                                      0, 0, 0, 1, 0, 0, 0, 4, 1, 2, 3, 4,            // type 1
                                      0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 44,           // type 2
                                      0, 0, 0, 3, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF}));

    // Two characters and their NUL make 3 data bytes, so the record length is 12 + (8 + 3) = 23.
    // The odd total also pins that fields are not padded to a word boundary.
    char uri[] = "ab";
    const cd_rec c{2, uri};
    EXPECT_EQ(encode(CD, &c), (Bytes{0, 0, 0, 0, 0, 0, 0, 23,                       //
                                     0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 2,             //
                                     0, 0, 0, 5, 0, 0, 0, 3, 'a', 'b', 0}));
}

// ---- round trips and sizes ----

TEST_F(Tlvu, RoundTripsAndSizeEqualsEncodedBytes) {
    const std::string long_uri(5000, 'u');
    struct Case {
        uint32_t action;
        std::string uri;
    };
    const Case cases[] = {{1, "sdb://vdc1/x"}, {2, ""}, {0, "a"}, {0xFFFFFFFFu, long_uri}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.uri.size());
        std::string uri = k.uri;
        const cd_rec c{k.action, uri.data()};
        const uint32_t n = tlvu_table_size(CD, &c);
        // A URI of n characters takes n + 1 data bytes.
        EXPECT_EQ(n, 8u + 12u + 8u + uri.size() + 1u);

        const Bytes alloc = encode(CD, &c);
        EXPECT_EQ(alloc.size(), n);

        // The buffer is 16 bytes longer than the capacity passed in. A write past n therefore
        // lands in the 0xAA filler, where the check on supplied[n] sees it, instead of outside the
        // vector.
        Bytes supplied(n + 16, 0xAA);
        void *buf = supplied.data();
        uint32_t len = 0;
        ASSERT_EQ(tlvu_table_convert_struct_to_tlv(&buf, n, CD, &c, &len, nullptr, TLVU_OPT_SUPPLIED), TLVU_OK);
        EXPECT_EQ(len, n);
        EXPECT_EQ(Bytes(supplied.begin(), supplied.begin() + n), alloc);
        EXPECT_EQ(supplied[n], 0xAA) << "wrote past the encoding";

        Guarded g(alloc);
        uint32_t rc;
        cd_rec *d = decode_cd(g.data(), g.size(), &rc);
        ASSERT_EQ(rc, TLVU_OK) << tlvu_strerror(rc);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->action, k.action);
        ASSERT_NE(d->uri, nullptr);
        EXPECT_NE(d->uri, uri.data()) << "the decoded string must be a private copy";
        EXPECT_EQ(std::string(d->uri), k.uri);
        // Sizing the decoded record must give the encoded length again, because callers use that
        // size to find what follows the encoding. It has to happen before the record is freed.
        EXPECT_EQ(tlvu_table_size(CD, d), n);
        tlvu_table_free_struct(CD, d);
    }
}

TEST_F(Tlvu, DecodedAllocatedRecordIsZeroedBeyondItsFields) {
    // A record with bytes the table does not describe: they come zeroed.
    struct wide_rec {
        // The table describes only these first 4 bytes of a 64-byte record.
        uint32_t v;
        uint8_t untouched[60];
    };
    typedef TLVU_TABLE(1) wide_tbl_t;
    // The record size in the table header is what the decoder allocates, so it must be the full
    // sizeof and not the sum of the fields. With no init function in the third slot, nothing but
    // the decoder itself can have zeroed the rest.
    static const wide_tbl_t wide = {{sizeof(wide_rec), "wide_rec", nullptr, 0},
                                    {TLVU_FIELD_U32(9, wide_rec, v), TLVU_FIELD_END}};
    const Bytes b = record({field(9, be32(5))});
    void *r = nullptr;
    ASSERT_EQ(tlvu_table_convert_tlv_to_struct(&r, b.data(), (uint32_t)b.size(), &wide.hdr, TLVU_OPT_ALLOC), TLVU_OK);
    const auto *w = static_cast<const wide_rec *>(r);
    EXPECT_EQ(w->v, 5u);
    for (uint8_t x : w->untouched) EXPECT_EQ(x, 0);
    tlvu_table_free_struct(&wide.hdr, r);
}

TEST_F(Tlvu, SuppliedRecordDecodeLeavesUndescribedBytesAndAcceptsAnyFieldOrder) {
    // The word after the header record is a canary: a decoder that writes more than the table's
    // record size changes 0x5A5A5A5A. The 9s make a field that was never stored visible.
    struct padded {
        hdr_rec h;
        uint32_t after;
    } p{{9, 9, 9}, 0x5A5A5A5Au};
    // The fields arrive as 3, 1, 2 and each value is ten times its type, so storing by position
    // instead of by type would put 30 into the first member.
    const Bytes b = record({field(3, be32(30)), field(1, be32(10)), field(2, be32(20))});
    // With TLVU_OPT_SUPPLIED the pointer is an input: it must name the caller's record before the
    // call, and it comes back unchanged.
    void *r = &p.h;
    ASSERT_EQ(tlvu_table_convert_tlv_to_struct(&r, b.data(), (uint32_t)b.size(), HDR, TLVU_OPT_SUPPLIED), TLVU_OK);
    EXPECT_EQ(r, &p.h);
    EXPECT_EQ(p.h.first, 10u);
    EXPECT_EQ(p.h.fsm_offset, 20u);
    EXPECT_EQ(p.h.third, 30u);
    EXPECT_EQ(p.after, 0x5A5A5A5Au);
}

TEST_F(Tlvu, BytesAfterTheRecordAreNeitherReadNorCounted) {
    // A create/delete payload: the encoding, then a context area.
    const Bytes tlv = cd_bytes(1, "sdb://a");
    // The encoding is 8 + 12 + 8 + 8 = 36 bytes and the payload 76. The bound passed to the
    // decoder covers all 76, so it has to stop by the record's own length word.
    const Bytes payload = cat({tlv, Bytes(40, 0xEE)});
    Guarded g(payload);
    uint32_t rc;
    cd_rec *d = decode_cd(g.data(), g.size(), &rc);
    ASSERT_EQ(rc, TLVU_OK);
    // The size of the decoded record locates the context area.
    EXPECT_EQ(tlvu_table_size(CD, d), tlv.size());
    tlvu_table_free_struct(CD, d);

    // An update header followed by the service's data.
    hdr_rec h{};
    void *r = &h;
    // Here 44 bytes of record are followed by 12 bytes of text. Read as a field header, that text
    // would give an unknown type and fail the decode.
    const Bytes up = cat({record({field(1, be32(0)), field(2, be32(99)), field(3, be32(0))}), raw("service data")});
    Guarded gu(up);
    ASSERT_EQ(tlvu_table_convert_tlv_to_struct(&r, gu.data(), gu.size(), HDR, TLVU_OPT_SUPPLIED), TLVU_OK);
    EXPECT_EQ(h.fsm_offset, 99u);
}

TEST_F(Tlvu, MostFieldsATableMayHaveRoundTrip) {
    struct many_rec {
        uint32_t v[TLVU_MAX_FIELDS];
    };
    // TLVU_TABLE(n) leaves room for n fields plus the closing entry, which is why the closing
    // entry can be stored at index TLVU_MAX_FIELDS.
    typedef TLVU_TABLE(TLVU_MAX_FIELDS) many_tbl_t;
    auto tbl = std::make_unique<many_tbl_t>();
    tbl->hdr = {sizeof(many_rec), "many_rec", nullptr, 0};
    // Types start at 1 because a table entry of type 0 is refused. Each field sits 4 bytes after
    // the previous one, so together they fill the record exactly.
    for (uint32_t i = 0; i < TLVU_MAX_FIELDS; ++i)
        tbl->field[i] = {i + 1, 4, (uint32_t)(offsetof(many_rec, v) + 4 * i), TLVU_KIND_U32, nullptr, nullptr,
                         nullptr, 0, 0, 4, 0xFFFFFFFFu, 0};
    tbl->field[TLVU_MAX_FIELDS] = TLVU_FIELD_END;
    many_rec in;
    // Distinct values make two exchanged fields show up in the comparison; equal ones would hide
    // the mistake.
    for (uint32_t i = 0; i < TLVU_MAX_FIELDS; ++i) in.v[i] = i * 7919u;
    const Bytes b = encode(&tbl->hdr, &in);
    EXPECT_EQ(b.size(), 8u + 12u * TLVU_MAX_FIELDS);
    many_rec out{};
    void *r = &out;
    ASSERT_EQ(tlvu_table_convert_tlv_to_struct(&r, b.data(), (uint32_t)b.size(), &tbl->hdr, TLVU_OPT_SUPPLIED),
              TLVU_OK);
    // Comparing raw memory is valid here because the record is one array of 32-bit integers and
    // has no padding bytes.
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0);
}

// ---- malformed input: every reader rejects it the same way ----

struct Bad {
    const char *what;
    Bytes bytes;
    // The result each reader must return for these bytes, not merely some failure.
    uint32_t code;
};

// Each entry starts from a valid action and URI pair and breaks it in one way, so the expected
// code names that fault. The last entry holds several faults on purpose, to fix which one is
// reported.
std::vector<Bad> bad_cd_encodings() {
    const Bytes action = field(4, be32(1));
    const Bytes uri = field(5, str("sdb://x"));  // 16 bytes
    // The action field takes 12 bytes and the URI field 16, so body is 28 and a complete encoding
    // 36. A record length of 29 already reaches one byte past the bound.
    const uint32_t body = (uint32_t)(action.size() + uri.size());
    // Cutting the record at 12 + 4 leaves half a header and gives TRUNCATED; cutting at 12 + 8 + 3
    // leaves a whole header that claims 8 bytes where 3 remain, and gives LENGTH. A length of
    // 0xFFFFFFF8 plus 8 is 0 in 32 bits, so a check that adds before comparing would let it
    // through. The byte count given with "sdb\0x\0" keeps the string from ending at its first NUL.
    return {
        {"record type not 0", cat({be32(1), be32(body), action, uri}), TLVU_ERR_RECORD},
        {"record length one past the bound", record_len(body + 1, {action, uri}), TLVU_ERR_LENGTH},
        {"record length 0xFFFFFFFF", record_len(0xFFFFFFFFu, {action, uri}), TLVU_ERR_LENGTH},
        {"record length wrapping 8 + L", record_len(0xFFFFFFF8u, {action, uri}), TLVU_ERR_LENGTH},
        {"record ends inside a field header", record_len(12 + 4, {action, uri}), TLVU_ERR_TRUNCATED},
        {"record ends inside field data", record_len(12 + 8 + 3, {action, uri}), TLVU_ERR_LENGTH},
        {"field length 0xFFFFFFFF", record({action, field_len(5, 0xFFFFFFFFu, str("sdb://x"))}), TLVU_ERR_LENGTH},
        {"field length wrapping", record({action, field_len(5, 0xFFFFFFF8u, str("sdb://x"))}), TLVU_ERR_LENGTH},
        {"integer of 3 bytes", record({field(4, Bytes{0, 0, 1}), uri}), TLVU_ERR_WIDTH},
        {"integer of 8 bytes", record({field(4, cat({be32(0), be32(1)})), uri}), TLVU_ERR_WIDTH},
        {"integer of 0 bytes", record({field(4, {}), uri}), TLVU_ERR_WIDTH},
        {"string without NUL", record({action, field(5, raw("sdb://x"))}), TLVU_ERR_STRING},
        {"string with a NUL before its end", record({action, field(5, raw(std::string("sdb\0x\0", 6)))}),
         TLVU_ERR_STRING},
        {"string of 0 bytes", record({action, field(5, {})}), TLVU_ERR_STRING},
        {"unknown type", record({action, uri, field(6, be32(0))}), TLVU_ERR_UNKNOWN},
        {"field of the record type", record({field(0, be32(0)), action, uri}), TLVU_ERR_UNKNOWN},
        {"field of the closing type", record({action, field(0xFFFFFFFFu, be32(0)), uri}), TLVU_ERR_UNKNOWN},
        {"integer twice", record({action, uri, action}), TLVU_ERR_DUPLICATE},
        {"string twice", record({uri, action, uri}), TLVU_ERR_DUPLICATE},
        {"string missing", record({action}), TLVU_ERR_MISSING},
        {"no fields", record({}), TLVU_ERR_MISSING},
        {"seven bytes", Bytes(7, 0), TLVU_ERR_TRUNCATED},
        {"first fault in wire order wins", record({field(9, {}), field(4, {})}), TLVU_ERR_UNKNOWN},
    };
}

TEST_F(Tlvu, MalformedEncodingsAreRejectedByEveryReader) {
    for (const Bad &b : bad_cd_encodings()) {
        SCOPED_TRACE(b.what);
        Guarded g(b.bytes);
        uint32_t rc;
        cd_rec *d = decode_cd(g.data(), g.size(), &rc);
        EXPECT_EQ(rc, b.code) << tlvu_strerror(rc);
        EXPECT_EQ(d, nullptr);

        // A supplied record is left exactly as it was.
        char keep[] = "keep";
        // The URI is compared by address below, so a decoder that released or replaced the string
        // before it met the fault would be caught. Faults must therefore be found before the
        // caller's record is touched.
        cd_rec mine{77, keep};
        void *r = &mine;
        EXPECT_EQ(tlvu_table_convert_tlv_to_struct(&r, g.data(), g.size(), CD, TLVU_OPT_SUPPLIED), b.code);
        EXPECT_EQ(mine.action, 77u);
        EXPECT_EQ(mine.uri, keep);

        // Starting from 1 shows that a failure resets the output to 0 and does not just leave it
        // alone.
        uint32_t size = 1;
        EXPECT_EQ(tlvu_table_get_struct_size_from_tlv(&size, g.data(), g.size(), CD), b.code);
        EXPECT_EQ(size, 0u);

        // A failed init must leave the iterator in a state that get_next refuses, since a caller
        // may ignore the result and go on to walk it.
        tlvu_field_itr_t itr;
        EXPECT_EQ(tlvu_field_itr_init(&itr, g.data(), g.size(), CD, 0, 0), b.code);
        tlvu_field_t f;
        EXPECT_EQ(tlvu_field_itr_get_next(&itr, &f), TLVU_ERR_ARG);

        // Several of these encodings hold an intact action field, for example the one whose string
        // is missing. Asking for that field still fails, because the whole encoding is checked
        // before anything is copied out.
        uint32_t action = 0, len = sizeof action;
        EXPECT_EQ(tlvu_get_field(g.data(), g.size(), 4, &action, &len, CD), b.code);
        EXPECT_EQ(len, 0u);
    }
}

TEST_F(Tlvu, EveryTruncationOfAValidEncodingIsRejected) {
    const Bytes whole = cd_bytes(1, "sdb://vdc1/some/uri");
    // The whole encoding is 8 + 12 + 8 + 20 = 48 bytes. Up to k = 7 the record header itself is
    // cut; from 8 to 47 the header is readable, but its length of 40 exceeds the k - 8 bytes left.
    for (size_t k = 0; k < whole.size(); ++k) {
        SCOPED_TRACE(k);
        Guarded g(whole, k);  // only k bytes exist
        uint32_t rc;
        cd_rec *d = decode_cd(g.data(), g.size(), &rc);
        EXPECT_EQ(rc, k < TLVU_HDR_SIZE ? TLVU_ERR_TRUNCATED : TLVU_ERR_LENGTH);
        EXPECT_EQ(d, nullptr);
        // The size needs no bytes; given some, it checks them.
        uint32_t size;
        EXPECT_EQ(tlvu_table_get_struct_size_from_tlv(&size, g.data(), g.size(), CD), k == 0 ? TLVU_OK : rc);
        tlvu_field_itr_t itr;
        // Framing mode relaxes the checks on field contents only. A record that overruns its bound
        // is refused there with the same code as in a decode.
        EXPECT_EQ(tlvu_field_itr_init(&itr, g.data(), g.size(), CD, TLVU_ITR_FRAMING, 0), rc);
        uint32_t v = 0, len = 4;
        EXPECT_EQ(tlvu_get_field(g.data(), g.size(), 4, &v, &len, CD), rc);
    }
}

TEST_F(Tlvu, ZeroBoundReadsNothing) {
    const Bytes b = cd_bytes(1, "sdb://x");
    uint32_t rc;
    // A bound of 0 is no bytes, not "as many as the encoding says".
    EXPECT_EQ(decode_cd(b.data(), 0, &rc), nullptr);
    EXPECT_EQ(rc, TLVU_ERR_TRUNCATED);
    // A null pointer with a bound of 0 counts as empty input and gives TRUNCATED. With a non-zero
    // bound the same pointer is an argument error.
    EXPECT_EQ(decode_cd(nullptr, 0, &rc), nullptr);
    EXPECT_EQ(rc, TLVU_ERR_TRUNCATED);
    uint32_t v = 0, len = 4;
    EXPECT_EQ(tlvu_get_field(b.data(), 0, 4, &v, &len, CD), TLVU_ERR_TRUNCATED);
    tlvu_field_itr_t itr;
    EXPECT_EQ(tlvu_field_itr_init(&itr, b.data(), 0, CD, TLVU_ITR_FRAMING, 0), TLVU_ERR_TRUNCATED);
}

// ---- converters ----

// A record with two strings; the second one's converters do what the
// current case says.
struct rig_rec {
    uint32_t n;
    char *s;
    char *t;
};

// The defaults describe a converter that behaves, so a case sets only the members for the fault it
// wants.
struct Rig {
    uint32_t to_tlv_rc = 0;
    uint32_t copy = 1;       // copy flag the second to_tlv reports
    int len_delta = 0;       // added to the length it reports
    bool null_data = false;
    // This takes effect only while copy is not 0; without a copy the converter hands over the
    // record's own string whatever `bytes` holds.
    bool own_bytes = false;  // hand over `bytes` (copied) instead of the string
    std::string bytes;
    bool size_set = false;   // data_sz answers `size` instead
    uint32_t size = 0;
    int size_delta = 0;      // added to data_sz's answer
    uint32_t to_struct_rc = 0;
    uint32_t init_rc = 0;
};
// The switches are global because data_sz and to_struct receive no user argument through which a
// case could pass them.
Rig g_rig;

// Works on a blank record and on a partly built one, since free does nothing with null. Clearing
// the members afterwards keeps a second call from freeing the same strings twice. It must not be
// run on rec_ of the fixture, whose strings are arrays and not heap memory.
uint32_t rig_init(void *r) {
    auto *x = static_cast<rig_rec *>(r);
    free(x->s);
    free(x->t);
    *x = {};
    return g_rig.init_rc;
}
// The answer includes the NUL and has to match the length s_to_tlv reports, or the encoder refuses
// the field.
uint32_t s_sz(const void *r) { return (uint32_t)strlen(static_cast<const rig_rec *>(r)->s) + 1; }
// A copy flag of 1 passes ownership of the strdup result to the encoder, which then has to free
// it.
uint32_t s_to_tlv(const void *r, void *, const void **data, uint32_t *len, uint32_t *copy) {
    const char *s = static_cast<const rig_rec *>(r)->s;
    *data = strdup(s);
    *len = (uint32_t)strlen(s) + 1;
    *copy = 1;
    return 0;
}
uint32_t s_to_struct(void *r, const void *data) {
    static_cast<rig_rec *>(r)->s = strdup(static_cast<const char *>(data));
    return 0;
}
uint32_t t_sz(const void *r) {
    if (g_rig.size_set) return g_rig.size;
    // The sum is done in signed arithmetic so that a delta may also be negative.
    return (uint32_t)((int)strlen(static_cast<const rig_rec *>(r)->t) + 1 + g_rig.size_delta);
}
uint32_t t_to_tlv(const void *r, void *arg, const void **data, uint32_t *len, uint32_t *copy) {
    // The argument is the pointer given to the encode call, used here as a call counter. It is
    // null in the tests that do not count.
    if (arg != nullptr) *static_cast<int *>(arg) += 1;
    const char *t = static_cast<const rig_rec *>(r)->t;
    // Passing the length explicitly keeps the terminating NUL inside src, so that "second" becomes
    // 7 bytes.
    std::string src = g_rig.own_bytes ? g_rig.bytes : std::string(t, strlen(t) + 1);
    *len = (uint32_t)((int)src.size() + g_rig.len_delta);
    *copy = g_rig.copy;
    if (g_rig.null_data) {
        *data = nullptr;
    } else if (g_rig.copy != 0) {
        void *c = malloc(src.size());
        memcpy(c, src.data(), src.size());
        *data = c;
    } else {
        *data = t;  // the record's own bytes: not to be freed
    }
    // The result is returned only after data and copy are set. A failing call can thus still hand
    // over heap memory, and the encoder has to release it on that path too.
    return g_rig.to_tlv_rc;
}
uint32_t t_to_struct(void *r, const void *data) {
    // The fault comes before the strdup, so a failed call adds nothing to the record that would
    // need freeing.
    if (g_rig.to_struct_rc != 0) return g_rig.to_struct_rc;
    static_cast<rig_rec *>(r)->t = strdup(static_cast<const char *>(data));
    return 0;
}

typedef TLVU_TABLE(3) rig_tbl_t;
// The field with the switchable converters comes last. By the time it fails, the string of field 2
// has been handled, which is what gives the fault tests something to clean up.
const rig_tbl_t rig_tbl = {{sizeof(rig_rec), "rig_rec", rig_init, 0},
                           {TLVU_FIELD_U32(1, rig_rec, n), TLVU_FIELD_CONV(2, rig_rec, s, s_to_tlv, s_to_struct, s_sz),
                            TLVU_FIELD_CONV(3, rig_rec, t, t_to_tlv, t_to_struct, t_sz), TLVU_FIELD_END}};
const tlvu_table_hdr_t *RIG = &rig_tbl.hdr;

class TlvuConverters : public Tlvu {
protected:
    void SetUp() override {
        Tlvu::SetUp();
        // Tests share the global, so each one has to start from the well-behaved defaults and not
        // from the last case of the test before.
        g_rig = {};
    }
    char s_[8] = "first";
    char t_[8] = "second";
    rig_rec rec_{3, s_, t_};
};

TEST_F(TlvuConverters, ArgumentReachesToTlvAndCopiesAreReleased) {
    int calls = 0;
    const Bytes b = encode(RIG, &rec_, &calls);
    // One encode runs to_tlv once. Sizing goes through data_sz, so a to_tlv with side effects is
    // not run a second time just to measure. Only the converter of field 3 counts.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(b, record({field(1, be32(3)), field(2, str("first")), field(3, str("second"))}));
    // Both copies were handed over with the flag set: LeakSanitizer checks they were freed.
}

TEST_F(TlvuConverters, DataHandedOverWithoutCopyFlagIsNotFreed) {
    g_rig.copy = 0;
    const Bytes b = encode(RIG, &rec_);
    EXPECT_EQ(b.size(), tlvu_table_size(RIG, &rec_));
    EXPECT_STREQ(rec_.t, "second");  // freeing the record's own bytes would abort here or at exit
}

TEST_F(TlvuConverters, EncodingFaultsFailAndLeaveNoBuffer) {
    struct Case {
        const char *what;
        Rig rig;
        uint32_t code;
        // Sizing asks data_sz and never to_tlv, so a fault that exists only in to_tlv does not
        // stop tlvu_table_size from answering.
        bool sizes;  // tlvu_table_size still answers
    };
    Rig fail, longer, nul, unterminated, inner_nul, invalid, zero, huge, fail_no_copy;
    fail.to_tlv_rc = 1;
    fail_no_copy.to_tlv_rc = 15;
    fail_no_copy.copy = 0;
    // The converter reports 8 bytes for a 7-byte buffer. The encoder has to compare with data_sz
    // before it copies, or it would read one byte too many.
    longer.len_delta = 1;
    nul.null_data = true;
    nul.copy = 0;
    unterminated.own_bytes = true;
    // Seven bytes, the same as "second" with its NUL, so the length check passes and the string
    // check is the one that fails. The inner-NUL bytes below are 7 long for the same reason.
    unterminated.bytes = "second!";
    inner_nul.own_bytes = true;
    inner_nul.bytes = std::string("sec\0nd", 7);
    invalid.size_set = true;
    invalid.size = TLVU_SIZE_INVALID;
    zero.size_set = true;
    zero.size = 0;
    huge.size_set = true;
    // The rest of the encoding takes 8 + 12 + 14 + 8 = 42 bytes. Added to 0xFFFFFFF0 in 32 bits
    // this wraps to 26, so the total has to be checked for overflow before a buffer is allocated.
    huge.size = 0xFFFFFFF0u;
    const Case cases[] = {
        {"to_tlv result passes through", fail, 1, true},
        {"to_tlv result without a copy", fail_no_copy, 15, true},
        {"length other than data_sz", longer, TLVU_ERR_CONVERTER, true},
        {"null data", nul, TLVU_ERR_CONVERTER, true},
        {"data without NUL", unterminated, TLVU_ERR_STRING, true},
        {"data with an inner NUL", inner_nul, TLVU_ERR_STRING, true},
        {"data_sz has no size", invalid, TLVU_ERR_CONVERTER, false},
        {"data_sz of 0", zero, TLVU_ERR_CONVERTER, false},
        {"encoding beyond 32-bit lengths", huge, TLVU_ERR_TOO_BIG, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        g_rig = k.rig;
        void *buf = nullptr;
        // A start value other than 0 shows that the length is cleared on failure.
        uint32_t len = 99;
        EXPECT_EQ(tlvu_table_convert_struct_to_tlv(&buf, 0, RIG, &rec_, &len, nullptr, TLVU_OPT_ALLOC), k.code);
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(tlvu_table_size(RIG, &rec_) != TLVU_SIZE_INVALID, k.sizes);
        if (k.code == TLVU_ERR_STRING) {
            // Nothing the decoder would refuse is ever written.
            Bytes out(256);
            void *p = out.data();
            EXPECT_EQ(tlvu_table_convert_struct_to_tlv(&p, 256, RIG, &rec_, &len, nullptr, TLVU_OPT_SUPPLIED), k.code);
        }
    }
}

TEST_F(TlvuConverters, DecodingFaultsReleaseWhatWasBuilt) {
    struct Case {
        const char *what;
        Rig rig;
        uint32_t code;
    };
    Rig to_struct, size, init;
    to_struct.to_struct_rc = 15;
    // The wire field has 7 bytes but data_sz now answers 8 for the decoded string. The decoder
    // must notice, because otherwise the size of the record would no longer equal the length of
    // the encoding it came from.
    size.size_delta = 1;
    init.init_rc = 7;
    const Case cases[] = {
        {"to_struct result passes through", to_struct, 15},
        {"decoded field sizes differently", size, TLVU_ERR_CONVERTER},
        {"default_init result passes through", init, 7},
    };
    // The bytes are put together by hand, so the decode cases do not depend on the converters that
    // write.
    const Bytes b = record({field(1, be32(3)), field(2, str("first")), field(3, str("second"))});
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        g_rig = k.rig;
        void *r = nullptr;
        EXPECT_EQ(tlvu_table_convert_tlv_to_struct(&r, b.data(), (uint32_t)b.size(), RIG, TLVU_OPT_ALLOC), k.code);
        EXPECT_EQ(r, nullptr);  // the string of field 2, decoded first, is freed: LeakSanitizer checks
    }
}

TEST_F(Tlvu, SuppliedBufferTooSmallReportsTheSizeNeededAndStaysInside) {
    char uri[] = "sdb://x";
    const cd_rec c{1, uri};
    const uint32_t n = tlvu_table_size(CD, &c);
    // n is 36 here. The capacities cover no room at all, part of a header, the record header
    // alone, and 35, one byte short.
    for (uint32_t cap : {0u, 1u, 8u, n - 1}) {
        SCOPED_TRACE(cap);
        Guarded g(Bytes(cap, 0), cap);
        void *p = g.data();
        uint32_t len = 0;
        EXPECT_EQ(tlvu_table_convert_struct_to_tlv(&p, cap, CD, &c, &len, nullptr, TLVU_OPT_SUPPLIED), TLVU_ERR_SPACE);
        // Lack of space is the failure that still reports a length, so the caller can allocate
        // that much and call again. Other encoding failures set it to 0.
        EXPECT_EQ(len, n);
    }
    Guarded g(Bytes(n, 0), n);
    void *p = g.data();
    uint32_t len = 0;
    EXPECT_EQ(tlvu_table_convert_struct_to_tlv(&p, n, CD, &c, &len, nullptr, TLVU_OPT_SUPPLIED), TLVU_OK);
    EXPECT_EQ(len, n);
}

TEST_F(Tlvu, ArgumentsAreChecked) {
    const Bytes b = cd_bytes(1, "x");
    const uint32_t n = (uint32_t)b.size();
    cd_rec mine{};
    void *r = nullptr;
    // Points at a live record, to be offered to an allocating decode further down.
    void *have = &mine;
    EXPECT_EQ(tlvu_table_convert_tlv_to_struct(nullptr, b.data(), n, CD, TLVU_OPT_ALLOC), TLVU_ERR_ARG);
    EXPECT_EQ(tlvu_table_convert_tlv_to_struct(&r, b.data(), n, nullptr, TLVU_OPT_ALLOC), TLVU_ERR_ARG);
    EXPECT_EQ(tlvu_table_convert_tlv_to_struct(&r, nullptr, n, CD, TLVU_OPT_ALLOC), TLVU_ERR_ARG);
    EXPECT_EQ(tlvu_table_convert_tlv_to_struct(&r, b.data(), n, CD, 2), TLVU_ERR_ARG);
    EXPECT_EQ(tlvu_table_convert_tlv_to_struct(&r, b.data(), n, CD, TLVU_OPT_SUPPLIED), TLVU_ERR_ARG);
    // Allocating over a record pointer that is set would lose that record.
    EXPECT_EQ(tlvu_table_convert_tlv_to_struct(&have, b.data(), n, CD, TLVU_OPT_ALLOC), TLVU_ERR_ARG);
    EXPECT_EQ(have, &mine);

    char uri[] = "x";
    const cd_rec c{1, uri};
    void *buf = nullptr;
    uint32_t len = 5;
    EXPECT_EQ(tlvu_table_convert_struct_to_tlv(nullptr, 0, CD, &c, &len, nullptr, TLVU_OPT_ALLOC), TLVU_ERR_ARG);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(tlvu_table_convert_struct_to_tlv(&buf, 0, CD, nullptr, &len, nullptr, TLVU_OPT_ALLOC), TLVU_ERR_ARG);
    EXPECT_EQ(tlvu_table_convert_struct_to_tlv(&buf, 0, CD, &c, nullptr, nullptr, TLVU_OPT_ALLOC), TLVU_ERR_ARG);
    EXPECT_EQ(tlvu_table_convert_struct_to_tlv(&buf, 0, nullptr, &c, &len, nullptr, TLVU_OPT_ALLOC), TLVU_ERR_ARG);
    // The capacity is 64 but buf is still null, and a supplied buffer has to exist.
    EXPECT_EQ(tlvu_table_convert_struct_to_tlv(&buf, 64, CD, &c, &len, nullptr, TLVU_OPT_SUPPLIED), TLVU_ERR_ARG);
    EXPECT_EQ(tlvu_table_convert_struct_to_tlv(&buf, 64, CD, &c, &len, nullptr, 7), TLVU_ERR_ARG);
    // Sizing has no result code, so TLVU_SIZE_INVALID is how it reports bad arguments, bad tables
    // and records that cannot be sized.
    EXPECT_EQ(tlvu_table_size(CD, nullptr), TLVU_SIZE_INVALID);
    EXPECT_EQ(tlvu_table_size(nullptr, &c), TLVU_SIZE_INVALID);
    // The client's converter has no size for a record without URI.
    const cd_rec none{1, nullptr};
    EXPECT_EQ(tlvu_table_size(CD, &none), TLVU_SIZE_INVALID);

    tlvu_table_free_struct(CD, nullptr);  // harmless
}

// ---- table checks ----

TEST_F(Tlvu, MalformedTablesAreRefused) {
    using Entry = tlvu_field_desc_t;
    const Entry u1 = TLVU_FIELD_U32(4, cd_rec, action);
    const Entry c2 = TLVU_FIELD_CONV(5, cd_rec, uri, cd_uri_to_tlv, cd_uri_to_struct, cd_uri_data_sz);
    const Entry end = TLVU_FIELD_END;
    // The entry is taken by value, so each case alters its own copy and u1, c2 and end stay valid
    // for the others.
    auto with = [](Entry e, auto change) {
        change(e);
        return e;
    };
    struct Case {
        const char *what;
        uint32_t struct_size;
        Entry a, b;
    };
    // Each table has one defect. An 8-byte pointer placed at sizeof(cd_rec) - 4 runs 4 bytes past
    // the record, and offset 0xFFFFFFFC plus 4 wraps to 0, so the bounds check must not rely on a
    // 32-bit sum. The last case has the closing type but a changed offset, which makes it neither
    // a field nor an end.
    const Case cases[] = {
        {"record size 0", 0, u1, c2},
        {"type 0", sizeof(cd_rec), with(u1, [](Entry &e) { e.type = 0; }), c2},
        {"type repeated", sizeof(cd_rec), u1, with(c2, [](Entry &e) { e.type = 4; })},
        {"unknown kind", sizeof(cd_rec), with(u1, [](Entry &e) { e.kind = 2; }), c2},
        {"kind 1 of 8 bytes", sizeof(cd_rec), u1, with(c2, [](Entry &e) { e.kind = TLVU_KIND_U32; })},
        {"kind 8 without to_tlv", sizeof(cd_rec), u1, with(c2, [](Entry &e) { e.to_tlv = nullptr; })},
        {"kind 8 without to_struct", sizeof(cd_rec), u1, with(c2, [](Entry &e) { e.to_struct = nullptr; })},
        {"kind 8 without data_sz", sizeof(cd_rec), u1, with(c2, [](Entry &e) { e.data_sz = nullptr; })},
        {"field past the record", sizeof(cd_rec), u1, with(c2, [](Entry &e) { e.offset = sizeof(cd_rec) - 4; })},
        {"offset past the record", sizeof(cd_rec), with(u1, [](Entry &e) { e.offset = 0xFFFFFFFCu; }), c2},
        {"width 0", sizeof(cd_rec), u1, with(c2, [](Entry &e) { e.width = 0; })},
        {"closing type without closing words", sizeof(cd_rec), u1, with(end, [](Entry &e) { e.offset = 0; })},
    };
    char uri[] = "x";
    const cd_rec c{1, uri};
    // Record and encoding are both valid, so a refusal below can come only from the table.
    const Bytes b = cd_bytes(1, "x");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TLVU_TABLE(2) t = {{k.struct_size, "bad", nullptr, 0}, {k.a, k.b, end}};
        void *r = nullptr;
        EXPECT_EQ(tlvu_table_convert_tlv_to_struct(&r, b.data(), (uint32_t)b.size(), &t.hdr, TLVU_OPT_ALLOC),
                  TLVU_ERR_TABLE);
        void *buf = nullptr;
        uint32_t len;
        EXPECT_EQ(tlvu_table_convert_struct_to_tlv(&buf, 0, &t.hdr, &c, &len, nullptr, TLVU_OPT_ALLOC),
                  TLVU_ERR_TABLE);
        EXPECT_EQ(tlvu_table_size(&t.hdr, &c), TLVU_SIZE_INVALID);
        uint32_t size;
        // A null pointer with length 0 is accepted for a good table, so the table has to be
        // checked even when there are no bytes to look at.
        EXPECT_EQ(tlvu_table_get_struct_size_from_tlv(&size, nullptr, 0, &t.hdr), TLVU_ERR_TABLE);
        tlvu_field_itr_t itr;
        EXPECT_EQ(tlvu_field_itr_init(&itr, b.data(), (uint32_t)b.size(), &t.hdr, TLVU_ITR_FRAMING, 0),
                  TLVU_ERR_TABLE);
    }

    // No closing entry within the most fields a table may have.
    typedef TLVU_TABLE(TLVU_MAX_FIELDS + 1) long_tbl_t;
    auto t = std::make_unique<long_tbl_t>();
    // The record size covers all TLVU_MAX_FIELDS + 1 integers. No field lies outside it, and the
    // number of fields is the only thing wrong.
    t->hdr = {4 * (TLVU_MAX_FIELDS + 1), "long", nullptr, 0};
    for (uint32_t i = 0; i <= TLVU_MAX_FIELDS; ++i)
        t->field[i] = {i + 1, 4, 4 * i, TLVU_KIND_U32, nullptr, nullptr, nullptr, 0, 0, 4, 0xFFFFFFFFu, 0};
    t->field[TLVU_MAX_FIELDS + 1] = TLVU_FIELD_END;
    EXPECT_EQ(tlvu_table_size(&t->hdr, Bytes(4 * (TLVU_MAX_FIELDS + 1)).data()), TLVU_SIZE_INVALID);
}

}  // namespace
}  // namespace tt
