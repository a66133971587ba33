/* SPDX-License-Identifier: Apache-2.0 */
/*
 * environment.h - what the stand-in reads from the environment: texts
 * (never in a privileged process) and numbers, also numbers of setting texts.
 *
 * A number is decimal or 0x-hexadecimal, with blanks allowed around it;
 * anything else in the text makes it invalid. Octal is not accepted, so
 * "010" is ten. Invalid or out-of-range values leave the caller's default.
 *
 * Every variable is read with secure_getenv: a process running with more
 * privilege than whoever started it (set-user-ID, file capabilities) takes
 * none of them from its caller, who could otherwise point it at another
 * root, another program or other settings.
 */
#ifndef PLATFORM_SRC_CORE_ENVIRONMENT_H
#define PLATFORM_SRC_CORE_ENVIRONMENT_H

#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace pf {

/* Magnitude and sign of the number in text[0..len); false when not a number. */
inline bool parse_number(const char *text, size_t len, bool allow_sign, bool *negative, uint64_t *magnitude) noexcept {
    size_t i = 0;
    while (i < len && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    while (len > i && std::isspace(static_cast<unsigned char>(text[len - 1]))) --len;
    *negative = false;
    if (allow_sign && i < len && (text[i] == '-' || text[i] == '+')) *negative = text[i++] == '-';
    unsigned base = 10;
    if (len - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= len) return false;
    uint64_t value = 0;
    for (; i < len; ++i) {
        const int c = std::tolower(static_cast<unsigned char>(text[i]));
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            return false;
        value = value * base + digit;
        if (value > 0xFFFFFFFFull) return false;  // nothing here needs more than 32 bits
    }
    *magnitude = value;
    return true;
}

inline bool parse_u32(const char *text, size_t len, uint32_t max, uint32_t *out) noexcept {
    bool negative;
    uint64_t v;
    if (text == nullptr || !parse_number(text, len, false, &negative, &v) || v > max) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

inline bool parse_i32(const char *text, size_t len, int32_t *out) noexcept {
    bool negative;
    uint64_t v;
    if (text == nullptr || !parse_number(text, len, true, &negative, &v)) return false;
    if (negative ? v > 0x80000000ull : v > 0x7FFFFFFFull) return false;
    *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    return true;
}

/* The text of variable `name`; null when unset or not to be trusted. */
inline const char *env_text(const char *name) noexcept { return secure_getenv(name); }

/* The variable `name` as a number up to `max`, else `fallback`. */
inline uint32_t env_u32(const char *name, uint32_t max, uint32_t fallback) noexcept {
    const char *text = env_text(name);
    uint32_t v;
    if (text == nullptr) return fallback;
    size_t len = 0;
    while (text[len] != '\0') ++len;
    return parse_u32(text, len, max, &v) ? v : fallback;
}

}  // namespace pf

#endif
