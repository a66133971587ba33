/* SPDX-License-Identifier: Apache-2.0 */
/*
 * bytes_hash.h - a quick hash of a few dozen bytes (URIs, small keys), eight
 * at a time, for the stand-in's lookup tables that every message asks.
 * Lookups confirm each hit by comparing keys, so only spread matters; not
 * for anything an adversary chooses to collide.
 */
#ifndef PLATFORM_SRC_CORE_BYTES_HASH_H
#define PLATFORM_SRC_CORE_BYTES_HASH_H

#include <cstdint>
#include <cstring>
#include <string_view>

namespace pf {

inline uint64_t bytes_hash(std::string_view b) noexcept {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    uint64_t h = b.size() * kMul;
    size_t i = 0;
    for (; i + 8 <= b.size(); i += 8) {
        uint64_t w;
        memcpy(&w, b.data() + i, 8);
        h = (h ^ w) * kMul;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    if (i < b.size()) memcpy(&tail, b.data() + i, b.size() - i);
    h = (h ^ tail) * kMul;
    return h ^ (h >> 32);
}

}  // namespace pf

#endif
