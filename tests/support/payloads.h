/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Byte strings of the messages tests hand to the library: create/delete
 * records, update headers and context areas, built with the library's own
 * encoders and the stand-in's area builder.
 */
#ifndef QORM_TESTS_PAYLOADS_H
#define QORM_TESTS_PAYLOADS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes &b);

// A word big-endian, as the wire formats carry it, or in host order.
Bytes be32(uint32_t v);
Bytes host32(uint32_t v);
// A text's bytes, with its NUL unless `nul` is false.
Bytes text(const std::string &s, bool nul = true);
// One TLV field (type, length, data, big-endian words) and a record of fields.
Bytes tlv_field(uint32_t type, const Bytes &data);
Bytes tlv_record(const Bytes &fields);

// The create/delete record's TLV, as the library encodes it.
Bytes create_del_tlv(uint32_t action, const std::string &uri);
// Flag field (bit 0 set) followed by the update header's TLV.
Bytes update_header(uint32_t fsm_offset);
// A context area of (uri, token) entries, as the SDB library writes it.
Bytes area(const std::vector<std::pair<std::string, Bytes>> &entries);
// A share/unshare notification's payload in host order: oper, count, then
// the ids (count may differ from ids.size(), to build malformed ones).
Bytes share_payload(uint32_t oper, uint32_t count, const std::vector<uint16_t> &ids);
inline Bytes share_payload(uint32_t oper, const std::vector<uint16_t> &ids) {
    return share_payload(oper, static_cast<uint32_t>(ids.size()), ids);
}

#endif
