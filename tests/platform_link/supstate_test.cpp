// SPDX-License-Identifier: Apache-2.0
// On a supervisor pair the system manager answers the state the link keeps
// (<root>/link/supstate), so a switchover reaches sysmgr_supstate_get()
// at once; off a pair, or from a file it cannot read, the platform's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/pss_testkit.h"
#include "platform/sysmgr.h"
#include "platform/testkit.h"

namespace fs = std::filesystem;

TEST(LinkSupstate, TheSystemManagerAnswersTheStateTheLinkKeeps) {
    std::string tmpl = (fs::temp_directory_path() / "supstate_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string root = tmpl + "/root";
    ASSERT_EQ(pf_set_root(root.c_str()), 0);
    pf_set_supstate(SYSMGR_SUPSTATE_STANDBY);
    ASSERT_EQ(sysmgr_supstate_get(), SYSMGR_SUPSTATE_STANDBY);  // no link: the platform's answer
    fs::create_directories(root + "/link");
    struct Case {
        const char *text;
        uint32_t want;
    };
    const Case cases[] = {
        {"1\n", SYSMGR_SUPSTATE_ACTIVE},
        {"2\n", SYSMGR_SUPSTATE_STANDBY},
        {"1", SYSMGR_SUPSTATE_ACTIVE},
        {"", SYSMGR_SUPSTATE_STANDBY},      // unreadable: the platform's
        {"x\n", SYSMGR_SUPSTATE_STANDBY},
    };
    for (const Case &c : cases) {
        { std::ofstream(root + "/link/supstate") << c.text; }
        EXPECT_EQ(sysmgr_supstate_get(), c.want) << '"' << c.text << '"';
    }
    // A symbolic link in its place is not followed.
    fs::remove(root + "/link/supstate");
    { std::ofstream(tmpl + "/elsewhere") << "1\n"; }
    fs::create_symlink(tmpl + "/elsewhere", root + "/link/supstate");
    EXPECT_EQ(sysmgr_supstate_get(), SYSMGR_SUPSTATE_STANDBY);
    pf_set_root(nullptr);
    pf_reset();
    std::error_code ec;
    fs::remove_all(tmpl, ec);
}
