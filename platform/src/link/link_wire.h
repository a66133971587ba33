// SPDX-License-Identifier: Apache-2.0
/*
 * link_wire.h - the frames the supervisor link sends (one ZeroMQ message
 * each, a kind byte first, big-endian), and the clocks its figures use.
 */
#ifndef PLATFORM_SRC_LINK_LINK_WIRE_H
#define PLATFORM_SRC_LINK_LINK_WIRE_H

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pf::link {

constexpr uint8_t kHeartbeat = 'H';  // u8 state, u64 epoch
constexpr uint8_t kStatus = 'S';     // standby -> active: u32 n, {u32 state, u64 instance, u64 seq, u16 len, uri}
constexpr uint8_t kRepl = 'R';       // an sdb_replica frame
constexpr uint8_t kAck = 'K';        // standby -> active: u8 applied, u32 state, u64 instance, u64 seq, uri
constexpr uint8_t kNotify = 'T';     // u16 vdc, u32 opcode, payload
constexpr uint8_t kFileBegin = 'F';  // u64 size, u32 crc, name
constexpr uint8_t kFileData = 'D';   // u64 offset, bytes
constexpr uint8_t kFileEnd = 'E';    // name
constexpr uint8_t kCaughtUp = 'Y';   // active -> standby: the status was taken, the catch-up runs
constexpr uint8_t kAskStatus = 'Q';  // active -> standby: say where your copies stand

struct Out {
    std::vector<uint8_t> b;
    Out &u8(uint8_t v) { return b.push_back(v), *this; }
    Out &u16(uint16_t v) { return u8(v >> 8).u8(static_cast<uint8_t>(v)); }
    Out &u32(uint32_t v) { return u16(v >> 16).u16(static_cast<uint16_t>(v)); }
    Out &u64(uint64_t v) { return u32(v >> 32).u32(static_cast<uint32_t>(v)); }
    Out &raw(const void *p, size_t n) {
        b.insert(b.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
        return *this;
    }
    Out &str(const std::string &s) { return raw(s.data(), s.size()); }
};

struct In {
    const uint8_t *p;
    size_t n, at = 0;
    bool ok = true;
    uint64_t take(int k) {
        if (n - at < static_cast<size_t>(k)) return ok = false, 0;
        uint64_t v = 0;
        for (int i = 0; i < k; ++i) v = v << 8 | p[at++];
        return v;
    }
    uint8_t u8() { return static_cast<uint8_t>(take(1)); }
    uint16_t u16() { return static_cast<uint16_t>(take(2)); }
    uint32_t u32() { return static_cast<uint32_t>(take(4)); }
    uint64_t u64() { return take(8); }
    std::string str(size_t k) {
        if (n - at < k) return ok = false, std::string();
        std::string s(reinterpret_cast<const char *>(p + at), k);
        at += k;
        return s;
    }
    std::string rest() { return str(n - at); }
};

inline int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
inline double now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}
inline double wall() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
}  // namespace pf::link

#endif
