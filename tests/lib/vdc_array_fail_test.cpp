// SPDX-License-Identifier: Apache-2.0
// The per-VDC array cannot be allocated: initialisation still completes
// and no VDC has a record.
#include <gtest/gtest.h>

#include "qorm/qorm.h"
#include "support/test_tracker.h"

namespace {

TEST(VdcArrayFailure, InitCompletesWithoutTheArray) {
    EXPECT_EQ(qorm_sdb_lib_init_done, 1u);
    EXPECT_EQ(qorm_global_info, nullptr);
    EXPECT_GE(test_tracker::stats().failed, 1u);
    EXPECT_NE(qorm_sdb_sharedb, nullptr);
    EXPECT_NE(qorm_msg_info_db, nullptr);
}

}  // namespace
