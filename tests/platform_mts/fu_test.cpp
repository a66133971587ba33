// SPDX-License-Identifier: Apache-2.0
// The framework's process record and SDB steps.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fu.h"
#include "platform/testkit.h"

namespace {

// Checks the process record fu_global and the SDB calls, first with their default answers and then
// with values set through the testkit, a script or the environment. The fixture removes
// PLATFORM_UUID before it calls pf_reset, since the reset is what reads the variable; in the other
// order a value set by one case would carry over into the next.
class Framework : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("PLATFORM_UUID");
        pf_reset();
    }
    void TearDown() override {
        unsetenv("PLATFORM_UUID");
        pf_reset();
    }
};

TEST_F(Framework, UuidIsTheSecondWordFromTheEnvironmentOrTheTest) {
    EXPECT_EQ(fu_global.uuid, 0x1234u);
    EXPECT_EQ(reinterpret_cast<const uint32_t *>(&fu_global)[1], 0x1234u);  // where the library reads it
    pf_set_uuid(0xCAFE);
    EXPECT_EQ(fu_global.uuid, 0xCAFEu);

    struct Case {
        const char *env;
        uint32_t uuid;
    };
    // 4000000000 is above INT32_MAX but still fits in 32 unsigned bits, so it is taken.
    // 0x100000000 is 2^32, one past the largest, and falls back to the default 0x1234 just as text
    // that is no number does.
    for (const Case c : {Case{"0x99", 0x99}, Case{"4000000000", 4000000000u}, Case{"nine", 0x1234},
                         Case{"0x100000000", 0x1234}}) {
        setenv("PLATFORM_UUID", c.env, 1);
        pf_reset();
        EXPECT_EQ(fu_global.uuid, c.uuid) << c.env;
    }
}

TEST_F(Framework, CreatedByPublisherAnswersTheMarkedUris) {
    EXPECT_EQ(fu_is_sdb_created_by_pblr("volatile:/dev/shm/a"), 0u);
    EXPECT_EQ(fu_is_sdb_created_by_pblr(nullptr), 0u);
    pf_set_created_by_pblr("volatile:/dev/shm/a", 1);
    pf_set_created_by_pblr("volatile:/dev/shm/b", 1);
    pf_set_created_by_pblr(nullptr, 1);
    EXPECT_EQ(fu_is_sdb_created_by_pblr("volatile:/dev/shm/a"), 1u);
    EXPECT_EQ(fu_is_sdb_created_by_pblr("volatile:/dev/shm/a/"), 0u);  // exact names only
    pf_set_created_by_pblr("volatile:/dev/shm/a", 0);
    EXPECT_EQ(fu_is_sdb_created_by_pblr("volatile:/dev/shm/a"), 0u);
    EXPECT_EQ(fu_is_sdb_created_by_pblr("volatile:/dev/shm/b"), 1u);
    pf_reset();
    EXPECT_EQ(fu_is_sdb_created_by_pblr("volatile:/dev/shm/b"), 0u);
}

TEST_F(Framework, CreateSdbsSucceedsAndCanBeScripted) {
    EXPECT_EQ(fu_create_sdbs(1), 0u);
    // Script positions count from the moment of scripting: position 1 is fu_create_sdbs(2),
    // although one call came before. pf_calls does count that earlier call, hence 3 at the end.
    pf_script("fu_create_sdbs", 1, 1, 0x41270001u);
    pf_script("fu_is_sdb_created_by_pblr", 1, 1, 1);
    EXPECT_EQ(fu_create_sdbs(2), 0x41270001u);
    EXPECT_EQ(fu_create_sdbs(3), 0u);
    EXPECT_EQ(fu_is_sdb_created_by_pblr("x"), 1u);
    EXPECT_EQ(pf_calls("fu_create_sdbs"), 3u);
}

}  // namespace
