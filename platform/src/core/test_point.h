/* SPDX-License-Identifier: Apache-2.0 */
/*
 * test_point.h - named places inside the stand-in where a test may run
 * code of its own (pf_set_test_point, testkit.h), to put another process's
 * work exactly between two steps instead of hoping a race lands there.
 *
 *     pf::test_point(pf::Point::open_looked);
 *
 * costs one relaxed load while no test has set the point.
 */
#ifndef PLATFORM_SRC_TEST_POINT_H
#define PLATFORM_SRC_TEST_POINT_H

#include <atomic>
#include <cstdint>

namespace pf {

enum class Point : uint32_t {
    /* An SDB open without the write lock: after its first look at the
       file, before its queue goes into the subscriptions. */
    open_looked,
    /* An SDB change: the transaction done and marked under way, just
       before LMDB commits it. */
    commit,
    /* The same change just after LMDB committed it, before the writer
       records it finished and clears its marks. */
    committed,
    /* An SDB open's walk down to its directory: every level opened and
       checked, before the levels are watched. */
    dirs_walked,
    /* An SDB read: its snapshot taken, before anything is read in it. */
    read_begun,
    count
};

using PointFn = void (*)(void *ctx);

struct PointHook {
    std::atomic<PointFn> fn{nullptr};
    std::atomic<void *> ctx{nullptr};
};

extern PointHook g_points[static_cast<uint32_t>(Point::count)];

inline void test_point(Point p) noexcept {
    PointHook &h = g_points[static_cast<uint32_t>(p)];
    if (PointFn fn = h.fn.load(std::memory_order_relaxed)) [[unlikely]]
        fn(h.ctx.load(std::memory_order_relaxed));
}

void reset_test_points() noexcept;

}  // namespace pf

#endif
