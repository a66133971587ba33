// SPDX-License-Identifier: Apache-2.0
// The context area's bytes: writing, and checking what comes from outside.
#include "sdb/sdb_area.h"

#include <cstring>

namespace pf::sdb {

uint32_t area_size(const AreaItem *items, uint32_t n) noexcept {
    if (n > SDB_AREA_MAX_ENTRIES || (n != 0 && items == nullptr)) return 0;
    uint64_t size = SDB_AREA_HEADER;
    for (uint32_t i = 0; i < n; ++i) {
        const AreaItem &it = items[i];
        if (it.uri.empty() || it.uri.size() + 1 > SDB_AREA_MAX_URI || it.uri.find('\0') != std::string_view::npos)
            return 0;
        if (it.token_len > SDB_AREA_MAX_TOKEN || (it.token == nullptr && it.token_len != 0)) return 0;
        size += 2 + it.uri.size() + 1 + 2 + it.token_len;
    }
    // 256 entries of at most 2 KiB each stay far below 4 GiB.
    return static_cast<uint32_t>(size);
}

void area_write(const AreaItem *items, uint32_t n, uint8_t *out) noexcept {
    const uint32_t total = area_size(items, n);
    put32(out, SDB_AREA_MAGIC);
    put32(out + 4, total);
    put32(out + 8, n);
    uint8_t *w = out + SDB_AREA_HEADER;
    for (uint32_t i = 0; i < n; ++i) {
        const AreaItem &it = items[i];
        put16(w, static_cast<uint16_t>(it.uri.size() + 1));
        memcpy(w + 2, it.uri.data(), it.uri.size());
        w[2 + it.uri.size()] = '\0';
        w += 2 + it.uri.size() + 1;
        put16(w, static_cast<uint16_t>(it.token_len));
        if (it.token_len != 0) memcpy(w + 2, it.token, it.token_len);
        w += 2 + it.token_len;
    }
}

uint32_t area_check(const uint8_t *p, uint32_t bound, uint32_t *total, uint32_t *count) noexcept {
    *total = 0;
    *count = 0;
    if (p == nullptr || bound < SDB_AREA_HEADER) return SDB_ERR_BAD_AREA;
    if (get32(p) != SDB_AREA_MAGIC) return SDB_ERR_BAD_AREA;
    const uint32_t len = get32(p + 4);
    const uint32_t n = get32(p + 8);
    // From here on the area's own length is the bound: nothing past it is
    // read even when the caller's bound is larger.
    if (len < SDB_AREA_HEADER || len > bound || n > SDB_AREA_MAX_ENTRIES) return SDB_ERR_BAD_AREA;
    uint32_t at = SDB_AREA_HEADER;
    for (uint32_t i = 0; i < n; ++i) {
        if (len - at < 2) return SDB_ERR_BAD_AREA;
        const uint32_t ulen = get16(p + at);
        at += 2;
        if (ulen < 2 || ulen > SDB_AREA_MAX_URI || len - at < ulen) return SDB_ERR_BAD_AREA;
        // NUL last, and nowhere before: the URI is exactly one C string.
        if (p[at + ulen - 1] != '\0' || memchr(p + at, '\0', ulen - 1) != nullptr) return SDB_ERR_BAD_AREA;
        at += ulen;
        if (len - at < 2) return SDB_ERR_BAD_AREA;
        const uint32_t tlen = get16(p + at);
        at += 2;
        if (tlen > SDB_AREA_MAX_TOKEN || len - at < tlen) return SDB_ERR_BAD_AREA;
        at += tlen;
    }
    if (at != len) return SDB_ERR_BAD_AREA;
    *total = len;
    *count = n;
    return 0;
}

AreaEntry AreaWalk::next() noexcept {
    AreaEntry e{};
    e.offset = at_;
    e.uri_len = get16(p_ + at_);
    e.uri = at_ + 2;
    at_ = e.uri + e.uri_len;
    e.token_len = get16(p_ + at_);
    e.token = at_ + 2;
    at_ = e.token + e.token_len;
    return e;
}

}  // namespace pf::sdb
