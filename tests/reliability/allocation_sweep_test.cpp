// SPDX-License-Identifier: Apache-2.0
// Every allocation of each flow fails in turn, once and from then on.
#include <gtest/gtest.h>

#include "reliability/sweep.h"

namespace {

// Runs one allocation-failure sweep per library flow: a test hands the flow's name to
// rel::allocation_sweep, which does the running and the checking, so the string selects the flow
// and a failure is reported under that flow's own test name.
TEST(AllocationFailureSweep, SubscriberInit) { rel::allocation_sweep("subscriber_init"); }
TEST(AllocationFailureSweep, PublisherInit) { rel::allocation_sweep("publisher_init"); }
TEST(AllocationFailureSweep, UpdateNotification) { rel::allocation_sweep("update"); }
TEST(AllocationFailureSweep, CreateAndDeleteNotifications) { rel::allocation_sweep("create_delete"); }
TEST(AllocationFailureSweep, TokenQueryToAPublisher) { rel::allocation_sweep("token_query"); }
TEST(AllocationFailureSweep, ShareThenUnshare) { rel::allocation_sweep("share_unshare"); }
TEST(AllocationFailureSweep, StandbySync) { rel::allocation_sweep("standby_sync"); }
TEST(AllocationFailureSweep, Dump) { rel::allocation_sweep("dump"); }

}  // namespace
