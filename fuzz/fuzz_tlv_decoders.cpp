// SPDX-License-Identifier: Apache-2.0
// The TLV decoders: the utility's conversions, sizes, field iterators and
// field reads with the library's two description tables, and the library's
// fu_sdb_*_to_struct operations, on any encoding. What decodes must encode
// back to a record that decodes the same.
//
// Input: [parameter byte] [encoding ...]; the parameter picks the iterators'
// type filter and the field buffer's size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_world.h"
#include "platform/tlvu.h"
#include "qorm/qorm_formats.h"

namespace {

[[noreturn]] void fault(const char *what) {
    fprintf(stderr, "TLV fault: %s\n", what);
    abort();
}

// An iterator that refuses to start is a valid outcome for arbitrary bytes; only the fields it
// does hand out are checked.
void walk(const uint8_t *tlv, uint32_t len, const tlvu_table_hdr_t *table, uint32_t flags, uint16_t type) {
    tlvu_field_itr_t itr;
    if (tlvu_field_itr_init(&itr, tlv, len, table, flags, type) != 0) return;
    tlvu_field_t field;
    // The limit of 1024 steps ends the walk even if the iterator never reports an end.
    for (int i = 0; i < 1024 && tlvu_field_itr_get_next(&itr, &field) == 0; ++i) {
        const auto *d = static_cast<const uint8_t *>(field.data);
        // A field may end exactly at tlv + len. An empty field's pointer isn't checked, as nothing
        // is read through it.
        if (field.len != 0 && (d < tlv || d + field.len > tlv + len)) fault("field outside the encoding");
        volatile uint8_t sum = 0;
        for (uint32_t k = 0; k < field.len; ++k) sum = sum + d[k];
    }
}

// got goes in as the buffer's capacity and comes back as a length, which on success must not
// exceed cap. With cap 0 the call receives a null buffer.
void read_fields(const uint8_t *tlv, uint32_t len, const tlvu_table_hdr_t *table, uint32_t cap) {
    std::vector<uint8_t> buf(cap != 0 ? cap : 1);
    for (uint32_t type = 0; type <= 6; ++type) {
        uint32_t got = cap;
        const uint32_t rc = tlvu_get_field(tlv, len, type, cap != 0 ? buf.data() : nullptr, &got, table);
        if (rc == 0 && got > cap) fault("field read past its buffer");
    }
}

void update_header(const uint8_t *tlv, uint32_t len) {
    fu_sdb_update_msg_hdr_t rec;
    // The 0xAA fill makes a partial write by a refused decode visible in the comparison with the
    // untouched copy.
    memset(&rec, 0xAA, sizeof rec);
    const fu_sdb_update_msg_hdr_t untouched = rec;
    fu_sdb_update_msg_hdr_t *into = &rec;
    if (fu_sdb_update_msg_hdr_to_struct(&into, tlv, len, TLVU_OPT_SUPPLIED) != 0) {
        if (memcmp(&rec, &untouched, sizeof rec) != 0) fault("refused header changed the record");
        return;
    }
    void *again = nullptr;
    uint32_t again_len = 0;
    // With TLVU_OPT_ALLOC the encoder allocates the output, which this function frees at its end.
    if (fu_sdb_update_msg_hdr_to_tlv(&rec, &again, 0, &again_len, nullptr, TLVU_OPT_ALLOC) != 0) fault("re-encode");
    if (again_len != fu_sdb_update_msg_hdr_get_tlv_sz(&rec)) fault("header size");
    fu_sdb_update_msg_hdr_t back{};
    fu_sdb_update_msg_hdr_t *back_into = &back;
    if (fu_sdb_update_msg_hdr_to_struct(&back_into, again, again_len, TLVU_OPT_SUPPLIED) != 0) fault("re-decode");
    // rec started as 0xAA and back as zeros, so a byte that both decodes leave unwritten differs
    // here and faults.
    if (memcmp(&back, &rec, sizeof rec) != 0) fault("header changed on the way back");
    free(again);
}

// Decodes into a new record, encodes that, decodes again and compares; then decodes the same bytes
// into a record that already owns a uri.
void create_delete(const uint8_t *tlv, uint32_t len) {
    fu_sdb_create_del_msg_t *rec = nullptr;
    // A refused decode must leave rec null, since this branch frees nothing.
    if (fu_sdb_create_del_msg_to_struct(&rec, tlv, len, TLVU_OPT_ALLOC) != 0) {
        if (rec != nullptr) fault("refused record handed out");
    } else {
        if (rec == nullptr || rec->uri == nullptr) fault("decoded record without uri");
        const uint32_t size = fu_sdb_create_del_msg_get_tlv_sz(rec);
        // The record may encode to fewer bytes than it was read from, but never to more.
        if (size == TLVU_SIZE_INVALID || size > len) fault("decoded record larger than its encoding");
        void *again = nullptr;
        uint32_t again_len = 0;
        if (fu_sdb_create_del_msg_to_tlv(rec, &again, 0, &again_len, nullptr, TLVU_OPT_ALLOC) != 0) fault("re-encode");
        if (again_len != size) fault("record size");
        fu_sdb_create_del_msg_t *back = nullptr;
        if (fu_sdb_create_del_msg_to_struct(&back, again, again_len, TLVU_OPT_ALLOC) != 0) fault("re-decode");
        // The uris are separate allocations, so comparing the raw records would compare pointers;
        // the fields are compared instead.
        if (back->action != rec->action || strcmp(back->uri, rec->uri) != 0) fault("record changed on the way back");
        free(again);
        // Each uri is freed before the record that holds the pointer to it.
        free(back->uri);
        free(back);
        free(rec->uri);
        free(rec);
    }
    // Into a record that holds a uri already: it is replaced, never leaked.
    fu_sdb_create_del_msg_t held{7, strdup("held")};
    fu_sdb_create_del_msg_t *into = &held;
    // The result is ignored: accepted or refused, held.uri must remain something free can take.
    fu_sdb_create_del_msg_to_struct(&into, tlv, len, TLVU_OPT_SUPPLIED);
    free(held.uri);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t param = data[0];
    // An exact copy: any read past the encoding's end is one past the block.
    const std::vector<uint8_t> bytes(data + 1, data + size);
    // A one-byte input leaves an empty encoding, passed on as null with length 0.
    const uint8_t *tlv = bytes.empty() ? nullptr : bytes.data();
    const auto len = static_cast<uint32_t>(bytes.size());

    update_header(tlv, len);
    create_delete(tlv, len);
    // Both tables read the same bytes, so each also meets encodings meant for the other record.
    for (const tlvu_table_hdr_t *table : {&fu_sdb_update_msg_hdr_tbl.hdr, &fu_sdb_create_del_msg_tbl.hdr}) {
        uint32_t struct_size = 0;
        tlvu_table_get_struct_size_from_tlv(&struct_size, tlv, len, table);
        // For example, param 0x25 is 37, so the type filter is 37 % 7 = 2; its high half is 2, so
        // read_fields gets caps[2] = 4.
        walk(tlv, len, table, 0, static_cast<uint16_t>(param % 7));
        walk(tlv, len, table, TLVU_ITR_FRAMING, 0);
        const uint32_t caps[] = {0, 3, 4, 1024};
        read_fields(tlv, len, table, caps[(param >> 4) % 4]);
    }
    tlvu_field_itr_t itr;
    if (fu_sdb_create_del_msg_field_itr_init(&itr, tlv, len, TLVU_ITR_FRAMING, 0) == 0) {
        tlvu_field_t f;
        // This loop has no step limit, unlike walk, so it relies on the iterator reporting an end.
        while (fu_sdb_create_del_msg_field_get_next(&itr, &f) == 0) {
        }
    }
    uint8_t buf[64];
    uint32_t buf_len = sizeof buf;
    fu_sdb_update_msg_hdr_get_field(tlv, len, 2, buf, &buf_len);
    // The previous call may have changed buf_len, so the capacity is set again before the next
    // read.
    buf_len = sizeof buf;
    fu_sdb_create_del_msg_get_field(tlv, len, 5, buf, &buf_len);
    // The struct size must be the same whatever the encoding holds, even for a null tlv.
    if (fu_sdb_update_msg_hdr_get_struct_sz(tlv) != static_cast<int32_t>(sizeof(fu_sdb_update_msg_hdr_t)))
        fault("update header struct size");
    if (fu_sdb_create_del_msg_get_struct_sz(tlv) != static_cast<int32_t>(sizeof(fu_sdb_create_del_msg_t)))
        fault("create/delete struct size");
    return 0;
}
