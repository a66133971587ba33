// SPDX-License-Identifier: Apache-2.0
// A tracker missing one of its functions is not bound.
#include <gtest/gtest.h>

#include "qorm/qorm.h"
#include "support/test_tracker.h"

namespace {

TEST(TrackerWithoutFree, InitIsCalledOnceButTrackingStaysOff) {
    EXPECT_EQ(test_tracker::stats().init_calls, 1u);
    EXPECT_EQ(use_mtrack, 0u);
    EXPECT_NE(mtrack_init_fn, nullptr);
    EXPECT_NE(mtrack_realloc_fn, nullptr);  // found before the missing one
    EXPECT_EQ(mtrack_free_fn, nullptr);
    EXPECT_EQ(mtrack_ignr_alloc_abrt_fn, nullptr);  // after it: never looked up
    // Everything went to the C allocator.
    EXPECT_EQ(test_tracker::stats().allocs, 0u);
    void *block = mtrack_alloc(404, 5, 10);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(test_tracker::stats().allocs, 0u);
    mtrack_free(block);
    EXPECT_EQ(mtrack_print_stats(1, 2), 0u);
}

}  // namespace
