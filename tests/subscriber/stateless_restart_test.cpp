// SPDX-License-Identifier: Apache-2.0
// Tokens kept from before a restart: kept across a stateful one, discarded
// once after a stateless one, and an open store is never discarded.
#include <gtest/gtest.h>

#include <string>

#include "platform/fu.h"
#include "platform/pss.h"
#include "platform/testkit.h"
#include "qorm/qorm_tokens.h"
#include "subscriber/subscriber_fixture.h"
#include "support/test_world.h"

namespace sub {
namespace {

class StatelessRestart : public SubscriberTest, public testing::WithParamInterface<bool> {
  protected:
    // What an earlier run of the service left: alpha's current token in the VDC's store.
    void leave_store_from_earlier_run() {
        ASSERT_TRUE(qt::save_token(kVdc, alpha_, current_context(alpha_)));
    }

    uint32_t init() {
        qorm_sdb_sbcr_init_arg_t a = arg();
        return qorm_sdb_subscriber_init(&a);
    }

    void SetUp() override {
        SubscriberTest::SetUp();
        file({{"alpha", 1001}});
        make_live(alpha_);
    }

    const std::string alpha_ = full("alpha");
};

TEST_P(StatelessRestart, EarlierTokensAreUsedOnlyAfterAStatefulRestart) {
    const bool stateless = GetParam();
    leave_store_from_earlier_run();
    pf_set_stateless_restart(stateless ? 1 : 0);
    start_publisher();

    ASSERT_EQ(init(), 0u);

    // The kept token opens alpha at once; without it the publisher is asked.
    EXPECT_EQ(sdb_fake_pub_wait(pub_, 1, stateless ? 5000 : 0), stateless ? 1u : 0u);
    const qorm_sdb_info_t *r = record(alpha_);
    EXPECT_NE(r->db_flags & QORM_SDB_FLAG_OPENED, 0u);
    EXPECT_EQ(stored_token(r), current_context(alpha_));
}

INSTANTIATE_TEST_SUITE_P(Restart, StatelessRestart, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "Stateless" : "Stateful"; });

class StatelessReinit : public StatelessRestart {};

TEST_P(StatelessReinit, AStoreAlreadyOpenIsNeverDiscarded) {
    const bool first_init_fails = GetParam();
    pf_set_stateless_restart(1);
    start_publisher();
    if (first_init_fails) pf_script("fu_create_sdbs", 1, 1, 0x99);
    qt::capture_stdout([&] { EXPECT_EQ(init(), first_init_fails ? 0x99u : 0u); });
    const uint32_t store = qorm_global_info[kVdc].tokens_pss;
    ASSERT_NE(store, 0u);
    ASSERT_EQ(stored_token(record(alpha_)), current_context(alpha_));
    const uint32_t destroyed = pf_calls("pss2_destroy");

    EXPECT_EQ(init(), 0u);

    EXPECT_EQ(pf_calls("pss2_destroy"), destroyed);
    EXPECT_EQ(qorm_global_info[kVdc].tokens_pss, store);
    EXPECT_EQ(stored_token(record(alpha_)), current_context(alpha_));
    EXPECT_EQ(sdb_fake_pub_wait(pub_, 2, 200), 1u);  // asked once, at the first init
}

INSTANTIATE_TEST_SUITE_P(Reinit, StatelessReinit, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) {
                             return i.param ? "AfterFailedInit" : "AfterDoneInit";
                         });

}  // namespace
}  // namespace sub
