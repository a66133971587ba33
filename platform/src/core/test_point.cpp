// SPDX-License-Identifier: Apache-2.0
// Named places where a test runs code of its own (test_point.h, testkit.h).
#include "core/test_point.h"

#include <cstring>

#include "platform/testkit.h"

namespace pf {

// Lets a test hang a function on a named step: pf_set_test_point finds the name in kNames and
// fills the hook at that index, which test_point() then calls. The names must follow the order of
// Point.
PointHook g_points[static_cast<uint32_t>(Point::count)];

namespace {

constexpr const char *kNames[] = {"sdb_open_looked", "sdb_commit", "sdb_committed", "sdb_dirs_walked",
                                  "sdb_read_begun"};
// A Point added without its name does not build.
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(Point::count));

}  // namespace

void reset_test_points() noexcept {
    for (PointHook &h : g_points) h.fn.store(nullptr, std::memory_order_relaxed);
}

}  // namespace pf

// A null fn clears the point; a null or unknown name changes nothing.
extern "C" uint32_t pf_set_test_point(const char *point, void (*fn)(void *ctx), void *ctx) {
    if (point == nullptr) return PF_ERR_UNKNOWN_CALL;
    for (size_t i = 0; i < static_cast<size_t>(pf::Point::count); ++i) {
        if (strcmp(point, pf::kNames[i]) != 0) continue;
        pf::PointHook &h = pf::g_points[i];
        h.fn.store(nullptr, std::memory_order_relaxed);
        h.ctx.store(ctx, std::memory_order_relaxed);
        h.fn.store(fn, std::memory_order_release);
        return 0;
    }
    return PF_ERR_UNKNOWN_CALL;
}
