// SPDX-License-Identifier: Apache-2.0
// Opening SDBs again after their first open failed: all of them, or a list.
#include <gtest/gtest.h>

#include "platform/sdb.h"
#include "platform/testkit.h"
#include "subscriber/subscriber_fixture.h"

namespace sub {
namespace {

// Checks how a retry opens SDBs whose first open failed, and where each result ends up. SetUp
// files two records and initialises before either SDB exists, so every test starts with both
// closed; a test then publishes the ones that should open and calls the retry. Results come back
// in three places: the return value, the argument's rcode and the rcode of a list entry. Marker
// values such as 0x1234 and 0x5555, put in beforehand, show whether a field was written or left
// alone.
class Retry : public SubscriberTest {
  protected:
    void SetUp() override {
        SubscriberTest::SetUp();
        file({{"alpha", 1001}, {"beta", 1002}});
        qorm_sdb_sbcr_init_arg_t a = arg(QORM_SBCR_READ_LATEST);
        ASSERT_EQ(qorm_sdb_subscriber_init(&a), 0u);  // neither SDB exists yet: both stay closed
    }
    bool opened(const std::string &uri) { return (record(uri)->db_flags & QORM_SDB_FLAG_OPENED) != 0; }

    const std::string alpha_ = full("alpha");
    const std::string beta_ = full("beta");
};

TEST_F(Retry, AllKeepsTheLastFailureButReturnsTheWalksResult) {
    qorm_sdb_sbcr_retry_arg_t retry{QORM_SBCR_RETRY_ALL, 0, 0x1234, nullptr};
    EXPECT_EQ(qorm_sdb_subscriber_retry_sharedb_init(&retry), 0u);
    EXPECT_EQ(retry.rcode, SDB_ERR_NOT_EXIST);

    make_live(alpha_);
    make_live(beta_);
    retry.rcode = 0x1234;  // not cleared when every open works
    EXPECT_EQ(qorm_sdb_subscriber_retry_sharedb_init(&retry), 0u);
    EXPECT_EQ(retry.rcode, 0x1234u);
    EXPECT_TRUE(opened(alpha_));
    EXPECT_TRUE(opened(beta_));
}

TEST_F(Retry, ListResultIsTheLastEntrysAndOnlyFailuresAreWrittenToEntries) {
    make_live(beta_);
    qorm_sdb_retry_uri_t list[] = {{const_cast<char *>(alpha_.c_str()), 0x5555},
                                   {const_cast<char *>(beta_.c_str()), 0x5555}};
    // rcode ends as 0 because beta, the last of the two entries, opens; alpha's earlier failure
    // shows only in its own entry.
    qorm_sdb_sbcr_retry_arg_t retry{0, 2, 0x1234, list};
    EXPECT_EQ(qorm_sdb_subscriber_retry_sharedb_init(&retry), 0u);
    EXPECT_EQ(retry.rcode, 0u);
    EXPECT_EQ(list[0].rcode, SDB_ERR_NOT_EXIST);
    EXPECT_EQ(list[1].rcode, 0x5555u);
    EXPECT_TRUE(opened(beta_));
}

TEST_F(Retry, UnknownMissingOrAbsentUrisAreRefused) {
    std::string unknown = full("unknown");
    qorm_sdb_retry_uri_t list[] = {{const_cast<char *>(alpha_.c_str()), 0}, {nullptr, 0}};
    qorm_sdb_sbcr_retry_arg_t retry{0, 2, 0, list};
    EXPECT_EQ(qorm_sdb_subscriber_retry_sharedb_init(&retry), QORM_SYSERR_NOT_MAINTAINED);
    EXPECT_EQ(list[1].rcode, QORM_SYSERR_NOT_MAINTAINED);

    list[1].uri = unknown.data();
    EXPECT_EQ(qorm_sdb_subscriber_retry_sharedb_init(&retry), QORM_SYSERR_NOT_MAINTAINED);

    // A count of 2 with no array is refused, while the count of 0 further down needs no array.
    qorm_sdb_sbcr_retry_arg_t no_list{0, 2, 0, nullptr};
    qt::capture_stdout([&] { EXPECT_EQ(qorm_sdb_subscriber_retry_sharedb_init(&no_list), QORM_SYSERR_FAILURE); });
    EXPECT_EQ(qorm_sdb_subscriber_retry_sharedb_init(nullptr), QORM_SYSERR_FAILURE);

    qorm_sdb_sbcr_retry_arg_t empty{0, 0, 0x77, nullptr};
    EXPECT_EQ(qorm_sdb_subscriber_retry_sharedb_init(&empty), 0u);
}

}  // namespace
}  // namespace sub
