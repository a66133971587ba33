// SPDX-License-Identifier: Apache-2.0
// Message payloads built the way the library and the SDB library build them.
#include "support/payloads.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/sdb_publisher.h"
#include "qorm/qorm.h"

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Shifting fixes the byte order whatever the host's own is: 0x01020304 becomes 01 02 03 04.
Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// Copies the word as it lies in memory, so on a little-endian host 1 becomes 01 00 00 00.
Bytes host32(uint32_t v) {
    Bytes b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

Bytes text(const std::string &s, bool nul) {
    Bytes b(s.begin(), s.end());
    if (nul) b.push_back(0);
    return b;
}

// The length word counts the data alone, not the eight bytes of type and length: three data bytes
// make an 11-byte field whose length word is 3. No padding is added.
Bytes tlv_field(uint32_t type, const Bytes &data) { return be32(type) + be32(static_cast<uint32_t>(data.size())) + data; }
// The outer type word is 0 and the length covers the fields with their own headers, so one 11-byte
// field gives a 19-byte record with length 11.
Bytes tlv_record(const Bytes &fields) { return be32(0) + be32(static_cast<uint32_t>(fields.size())) + fields; }

Bytes create_del_tlv(uint32_t action, const std::string &uri) {
    fu_sdb_create_del_msg_t record{action, const_cast<char *>(uri.c_str())};
    void *tlv = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(fu_sdb_create_del_msg_to_tlv(&record, &tlv, 0, &len, nullptr, TLVU_OPT_ALLOC), 0u);
    Bytes out(static_cast<uint8_t *>(tlv), static_cast<uint8_t *>(tlv) + len);
    free(tlv);
    return out;
}

Bytes update_header(uint32_t fsm_offset) {
    fu_sdb_update_msg_hdr_t header{0xA1, fsm_offset, 0xA3};
    void *tlv = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(fu_sdb_update_msg_hdr_to_tlv(&header, &tlv, 0, &len, nullptr, TLVU_OPT_ALLOC), 0u);
    // Flag field: bit 0 of its first byte says a header follows.
    Bytes out(4 + len, 0);
    // Set as a byte rather than as a word, so the bit lands in the first byte on either byte
    // order.
    out[0] = 0x01;
    if (tlv != nullptr) memcpy(out.data() + 4, tlv, len);
    free(tlv);
    return out;
}

Bytes area(const std::vector<std::pair<std::string, Bytes>> &entries) {
    std::vector<sdb_area_item_t> items;
    // The items only borrow pointers into `entries`, so the loop must bind by reference; copies
    // would die with each iteration and leave them dangling.
    for (const auto &[uri, token] : entries)
        items.push_back({uri.c_str(), token.data(), static_cast<uint32_t>(token.size())});
    uint32_t len = 0;
    // A first pass without a buffer only measures; the second writes into exactly that many bytes.
    sdb_area_build(items.data(), static_cast<uint32_t>(items.size()), nullptr, 0, &len);
    Bytes out(len);
    EXPECT_EQ(sdb_area_build(items.data(), static_cast<uint32_t>(items.size()), out.data(), len, &len), 0u);
    return out;
}

Bytes share_payload(uint32_t oper, uint32_t count, const std::vector<uint16_t> &ids) {
    // The size follows `ids`, not `count`: a count of 5 with two ids still gives 12 bytes.
    Bytes p(8 + 2 * ids.size());
    memcpy(p.data(), &oper, 4);
    memcpy(p.data() + 4, &count, 4);
    if (!ids.empty()) memcpy(p.data() + 8, ids.data(), 2 * ids.size());
    return p;
}
