/* SPDX-License-Identifier: Apache-2.0 */
// Reading a fuzz input field by field: each read takes the next bytes, or
// fails once the input is used up, so a target stops where its input ends.
#ifndef QORM_FUZZ_INPUT_H
#define QORM_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fz {

struct Input {
    const uint8_t *p, *end;
    template <class T>
    bool get(T *v) {
        return bytes(v, sizeof *v);
    }
    bool bytes(void *v, size_t n) {
        if (static_cast<size_t>(end - p) < n) return false;
        memcpy(v, p, n);
        p += n;
        return true;
    }
    // Small values collide often; 0xFF brings any 32-bit one.
    bool word(uint32_t *v) {
        uint8_t b = 0;
        if (!get(&b)) return false;
        *v = b;
        return b != 0xFF || get(v);
    }
};

}  // namespace fz

#endif
