// SPDX-License-Identifier: Apache-2.0
// Every platform call each flow makes fails in turn, at each of its calls,
// once and from then on. The two longest sweeps are split by service so
// their cases run side by side.
#include <gtest/gtest.h>

#include "reliability/sweep.h"

namespace {

TEST(PlatformFailureSweep, SubscriberInitRegistryCalls) { rel::platform_sweep("subscriber_init", {"adb_"}); }
TEST(PlatformFailureSweep, SubscriberInitTransportCalls) {
    rel::platform_sweep("subscriber_init", {"mts_", "fu_mts_"});
}
TEST(PlatformFailureSweep, SubscriberInitOtherCalls) {
    rel::platform_sweep("subscriber_init", {"sdb_", "pss2_", "sys", "fu_create", "get_", "tlvu_", "sdwrap_"});
}
TEST(PlatformFailureSweep, PublisherInit) { rel::platform_sweep("publisher_init"); }
TEST(PlatformFailureSweep, UpdateNotification) { rel::platform_sweep("update"); }
TEST(PlatformFailureSweep, CreateAndDeleteNotifications) { rel::platform_sweep("create_delete"); }
TEST(PlatformFailureSweep, TokenQueryToAPublisher) { rel::platform_sweep("token_query"); }
TEST(PlatformFailureSweep, ShareThenUnshareRegistryCalls) { rel::platform_sweep("share_unshare", {"adb_"}); }
TEST(PlatformFailureSweep, ShareThenUnshareOtherCalls) {
    rel::platform_sweep("share_unshare", {"mts_", "fu_", "sdb_", "pss2_", "sys", "get_", "tlvu_", "sdwrap_"});
}
TEST(PlatformFailureSweep, StandbySync) { rel::platform_sweep("standby_sync"); }
TEST(PlatformFailureSweep, Dump) { rel::platform_sweep("dump"); }

}  // namespace
