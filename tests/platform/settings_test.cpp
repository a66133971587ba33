// SPDX-License-Identifier: Apache-2.0
// Platform settings: the PLATFORM_SETTINGS form and test-set values.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_inf.h"
#include "platform/testkit.h"

namespace {

class Settings : public ::testing::Test {
protected:
    void TearDown() override { pf_reset(); }
};

TEST_F(Settings, TextForm) {
    struct Case {
        const char *text;
        const char *proc;
        const char *key;
        int32_t expected;
    };
    const Case cases[] = {
        {"k=1", "svc", "k", 1},
        {"k=1", "", "k", 1},                           // a process not named yet sees plain items
        {"k=1;svc:k=2", "svc", "k", 2},
        {"svc:k=2;k=1", "svc", "k", 2},                // qualified wins whatever the order
        {"k=1;svc:k=2", "other", "k", 1},
        {"svc:k=2", "other", "k", 0},
        {"svc:k=2", "", "k", 0},
        {"k=1;k=5", "svc", "k", 5},                    // the later item replaces the earlier
        {" k = 3 ; j=4 ", "svc", "k", 3},
        {" k = 3 ; j=4 ", "svc", "j", 4},
        {" svc : k = 6", "svc", "k", 6},
        {":k=7", "svc", "k", 7},                       // empty process: every process
        {"k=0x1F", "svc", "k", 31},
        {"k=-5", "svc", "k", -5},
        {"k=-2147483648", "svc", "k", INT32_MIN},
        {"k=2147483647", "svc", "k", INT32_MAX},
        {"k=2147483648", "svc", "k", 0},               // out of range: skipped
        {"k=010", "svc", "k", 10},                     // decimal, not octal
        {"k", "svc", "k", 0},
        {"=1", "svc", "", 0},
        {"k=", "svc", "k", 0},
        {"k=1x", "svc", "k", 0},
        {"k=1=2", "svc", "k", 0},
        {"k=9;k=bad", "svc", "k", 9},                  // a bad item does not undo a good one
        {";;k=8;;", "svc", "k", 8},
        {"enable_qorm_trc=1", "svc", "enable_qorm_trc", 1},
        {"k=1", "svc", "K", 0},                        // names are case-sensitive
        {"", "svc", "k", 0},
        {nullptr, "svc", "k", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "\"" << (c.text ? c.text : "(null)") << "\" " << c.proc << ":" << c.key);
        pf_settings_load(c.text);
        EXPECT_EQ(get_integer_from_platform_inf(c.proc, c.key), c.expected);
    }
}

TEST_F(Settings, NullProcessOrKeyIsZero) {
    pf_settings_load("k=1");
    EXPECT_EQ(get_integer_from_platform_inf(nullptr, "k"), 0);
    EXPECT_EQ(get_integer_from_platform_inf("svc", nullptr), 0);
}

TEST_F(Settings, TestSetValuesJoinTheLoadedOnes) {
    pf_settings_load("k=1;svc:j=2");
    pf_set_setting(nullptr, "k", 10);  // replaces the plain item
    pf_set_setting("svc", "k", 11);    // qualified: wins for svc only
    pf_set_setting("", "m", 12);       // "" is every process, like null
    pf_set_setting("svc", nullptr, 13);
    EXPECT_EQ(get_integer_from_platform_inf("svc", "k"), 11);
    EXPECT_EQ(get_integer_from_platform_inf("other", "k"), 10);
    EXPECT_EQ(get_integer_from_platform_inf("svc", "j"), 2);
    EXPECT_EQ(get_integer_from_platform_inf("other", "m"), 12);

    pf_settings_load(nullptr);  // forgets test-set values too
    EXPECT_EQ(get_integer_from_platform_inf("svc", "k"), 0);
}

// The stand-in's own threads (peers answering token queries, receivers)
// read settings while the service or a test sets them: every reader sees
// a key either unset or at its value, never a map half changed.
TEST_F(Settings, SetWhileOtherThreadsRead) {
    constexpr int kKeys = 2000;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&, t] {
            for (int i = t; !stop.load(std::memory_order_relaxed); i = (i + 7) % kKeys) {
                const std::string key = "key" + std::to_string(i);
                const int32_t v = get_integer_from_platform_inf("svc", key.c_str());
                if (v != 0 && v != i + 1) wrong.fetch_add(1);
            }
        });
    for (int i = 0; i < kKeys; ++i)
        pf_set_setting(i % 2 != 0 ? "svc" : nullptr, ("key" + std::to_string(i)).c_str(), i + 1);
    stop = true;
    for (std::thread &r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int i = 0; i < kKeys; ++i) EXPECT_EQ(get_integer_from_platform_inf("svc", ("key" + std::to_string(i)).c_str()), i + 1);
}

}  // namespace
