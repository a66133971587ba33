// Every platform call each flow makes fails in turn, at each of its calls,
// once and from then on.
#include <gtest/gtest.h>

#include "reliability/sweep.h"

namespace {

TEST(PlatformFailureSweep, SubscriberInit) { rel::platform_sweep("subscriber_init"); }
TEST(PlatformFailureSweep, PublisherInit) { rel::platform_sweep("publisher_init"); }
TEST(PlatformFailureSweep, UpdateNotification) { rel::platform_sweep("update"); }
TEST(PlatformFailureSweep, CreateAndDeleteNotifications) { rel::platform_sweep("create_delete"); }
TEST(PlatformFailureSweep, TokenQueryToAPublisher) { rel::platform_sweep("token_query"); }
TEST(PlatformFailureSweep, ShareThenUnshare) { rel::platform_sweep("share_unshare"); }
TEST(PlatformFailureSweep, StandbySync) { rel::platform_sweep("standby_sync"); }
TEST(PlatformFailureSweep, Dump) { rel::platform_sweep("dump"); }

}  // namespace
