/* SPDX-License-Identifier: Apache-2.0 */
/*
 * sdb_area.h - the context area (layout in sdb.h) and the stand-in's
 * token, as bytes. Pure functions: no state, no allocation.
 */
#ifndef PLATFORM_SRC_SDB_AREA_H
#define PLATFORM_SRC_SDB_AREA_H

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/bytes_hash.h"
#include "platform/sdb.h"

namespace pf::sdb {

inline uint16_t get16(const uint8_t *p) noexcept { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t *p) noexcept {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t get64(const uint8_t *p) noexcept { return static_cast<uint64_t>(get32(p)) << 32 | get32(p + 4); }
inline void put16(uint8_t *p, uint16_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t *p, uint32_t v) noexcept {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}
inline void put64(uint8_t *p, uint64_t v) noexcept {
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p + 4, static_cast<uint32_t>(v));
}

/* Hashes a URI given as any string type, for lookups without a copy. */
struct UriHash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const noexcept { return pf::bytes_hash(v); }
};

/* The stand-in's context: SDB instance (never 0) and change sequence number. */
struct Token {
    uint64_t instance = 0;
    uint64_t seq = 0;
};

inline void token_write(const Token &t, uint8_t out[SDB_TOKEN_LEN]) noexcept {
    put64(out, t.instance);
    put64(out + 8, t.seq);
}

/* False for bytes that are no token of this format. */
inline bool token_read(const uint8_t *bytes, uint32_t len, Token *t) noexcept {
    if (len != SDB_TOKEN_LEN || bytes == nullptr) return false;
    t->instance = get64(bytes);
    t->seq = get64(bytes + 8);
    return t->instance != 0;
}

/* One entry to write. */
struct AreaItem {
    std::string_view uri; /* without NUL */
    const uint8_t *token;
    uint32_t token_len;
};

/*
 * Bytes an area of these items takes; 0 when an item breaks a limit (URI
 * empty, with a NUL, too long; token too long or null with a length; too
 * many items).
 */
uint32_t area_size(const AreaItem *items, uint32_t n) noexcept;

/* Write the area into out[0 .. area_size), which the caller has checked. */
void area_write(const AreaItem *items, uint32_t n, uint8_t *out) noexcept;

/* One parsed entry: offsets into the area. */
struct AreaEntry {
    uint32_t offset;    /* of the entry's first byte */
    uint32_t uri;       /* of the URI's first byte */
    uint32_t uri_len;   /* NUL included */
    uint32_t token;     /* of the token's first byte */
    uint32_t token_len;
};

/*
 * Check the area at p against `bound` (bytes readable at p). 0 and the
 * area's length and entry count; SDB_ERR_BAD_AREA. Reads nothing at or
 * beyond p + bound.
 */
uint32_t area_check(const uint8_t *p, uint32_t bound, uint32_t *total, uint32_t *count) noexcept;

/* Walks the entries of an area that area_check accepted. */
class AreaWalk {
public:
    explicit AreaWalk(const uint8_t *p) noexcept : p_(p), at_(SDB_AREA_HEADER) {}
    AreaEntry next() noexcept;

private:
    const uint8_t *p_;
    uint32_t at_;
};

}  // namespace pf::sdb

#endif
