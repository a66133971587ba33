// SPDX-License-Identifier: Apache-2.0
// Store names: where each lands below the root, and which are refused.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pss_fixture.h"

namespace fs = std::filesystem;

namespace {

using Names = PssTest;

TEST_F(Names, NamesMapBelowTheRoot) {
    const std::string c240(240, 'c');
    // The length adds up to 5 for "pss:/", 4 * 241 for the long components with their slashes and
    // 54 for the last one: 1023 bytes, exactly the limit, with each component short enough to be a
    // file name.
    const std::string longest = "pss:/" + c240 + "/" + c240 + "/" + c240 + "/" + c240 + "/" + std::string(54, 'l');
    ASSERT_EQ(longest.size(), PSS2_NAME_MAX);
    struct Case {
        std::string name;
        std::string file;  // below the root
    };
    // "volatile:/" and "pss:/" each have a directory of their own and all other names go under
    // "plain", so no two groups can meet. One leading slash on a plain name is dropped. A colon
    // counts as a scheme only in the first component; further down it is an ordinary character.
    const Case cases[] = {
        {"volatile:/dev/shm/x", "volatile/dev/shm/x.mdb"},
        {"volatile:/dev/shm/2/x", "volatile/dev/shm/2/x.mdb"},
        {"pss:/running/vdc2/x", "pss/running/vdc2/x.mdb"},
        {"name", "plain/name.mdb"},
        {"/d/p_sdb_tokens", "plain/d/p_sdb_tokens.mdb"},
        {"d/p_sdb_tokens", "plain/d/p_sdb_tokens.mdb"},
        // Plain names never alias a scheme's files.
        {"volatile/dev/shm/x", "plain/volatile/dev/shm/x.mdb"},
        // The library's own shapes: a completed running-configuration URI
        // around a volatile prefix, and a transfer file in a directory.
        {"pss:/running/vdc1/volatile:/dev/shm/qorm_svc_sdb_tokens",
         "pss/running/vdc1/volatile:/dev/shm/qorm_svc_sdb_tokens.mdb"},
        {"volatile:/dev/shm/gsync/volatile:/dev/shm/qorm_svc_sdb_tokens",
         "volatile/dev/shm/gsync/volatile:/dev/shm/qorm_svc_sdb_tokens.mdb"},
        {"a..b", "plain/a..b.mdb"},
        {"...", "plain/....mdb"},
        {".hidden/x", "plain/.hidden/x.mdb"},
        {"with space", "plain/with space.mdb"},
        {"volatile", "plain/volatile.mdb"},
        // A C string ends at its NUL: what follows cannot steer the path.
        {std::string("volatile:/dev/shm/x\0/../../etc/passwd", 37), "volatile/dev/shm/x.mdb"},
        {"pss:/" + c240, "pss/" + c240 + ".mdb"},
        {longest, "pss/" + c240 + "/" + c240 + "/" + c240 + "/" + c240 + "/" + std::string(54, 'l') + ".mdb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The computed path is compared first, then the open has to put the file at that same
        // place, so the two ways of mapping a name cannot drift apart unnoticed.
        EXPECT_EQ(file(c.name), root_ + "/" + c.file);
        const uint32_t h = open(c.name.c_str(), PSS2_MODE_CREATE);
        EXPECT_TRUE(fs::is_regular_file(root_ + "/" + c.file));
        pss2_close(h);
        // Removing the file lets the next case prove that it made its own. "/d/p_sdb_tokens" and
        // "d/p_sdb_tokens" share one file, so the second would otherwise find the first's.
        EXPECT_EQ(pss2_destroy(c.name.c_str()), 0u);
        EXPECT_FALSE(fs::exists(root_ + "/" + c.file));
    }
}

TEST_F(Names, RefusedNamesTouchNothing) {
    // Scheme names are case-sensitive, and a first component with an unknown scheme is refused
    // instead of being taken as a plain name: "Volatile:/x" and "c:x" do not end up under "plain".
    const std::string refused[] = {
        "",
        ".",
        "..",
        "../x",
        "x/..",
        "a/../../b",
        "/../x",
        "volatile:/dev/shm/../../../etc/passwd",
        "pss:/running/./x",
        "pss:/..",
        // empty components, absolute tricks
        "volatile://etc/passwd",
        "volatile:/dev/shm//x",
        "volatile:/dev/shm/",
        "//x",
        "x/",
        "/",
        "volatile:/",
        // schemes
        "volatile:",
        "volatile:x",
        "volatile:../x",
        "file:/etc/passwd",
        "http://host/x",
        "Volatile:/x",
        "PSS:/x",
        ":x",
        ":/x",
        "c:x",
        // control characters
        "x\x01y",
        "tab\there",
        "new\nline",
        "del\x7f",
        // lengths
        std::string(PSS2_NAME_MAX + 1, 'n'),
        "pss:/" + std::string(PSS2_COMPONENT_MAX + 1, 'c'),
        std::string(PSS2_COMPONENT_MAX + 1, 'c') + "/x",
    };
    for (const std::string &name : refused) {
        // PrintToString escapes control characters, so names with a newline or a tab stay readable
        // in a failure message.
        SCOPED_TRACE(testing::PrintToString(name));
        // The modes that expect an existing file must also answer PSS_ERR_BAD_NAME and not
        // PSS_ERR_NO_FILE, which shows that the name is judged before any file is looked for.
        for (uint32_t mode : {PSS2_MODE_CREATE, PSS2_MODE_TRANSFER, PSS2_MODE_EXISTING, PSS2_MODE_RECEIVED})
            EXPECT_EQ(open_error(name.c_str(), mode), PSS_ERR_BAD_NAME) << "mode " << mode;
        EXPECT_EQ(pss2_destroy(name.c_str()), PSS_ERR_BAD_NAME);
        char path[64];
        EXPECT_EQ(pf_pss_path(name.c_str(), path, sizeof path), PSS_ERR_BAD_NAME);
    }
    EXPECT_EQ(open_error(nullptr, PSS2_MODE_CREATE), PSS_ERR_BAD_NAME);
    EXPECT_EQ(pss2_destroy(nullptr), PSS_ERR_BAD_NAME);
    EXPECT_TRUE(tree().empty()) << tree().front();
}

TEST_F(Names, AFileThatWouldNotFitAPathIsRefused) {
    const std::string deep = base_ + "/" + std::string(200, 'r') + "/" + std::string(200, 'r');
    // Each component is 200 characters and fine by itself; only the sum is too long. The loop
    // stops between 3800 and 4000 characters, and "/pss", the two components and ".mdb" add 410,
    // which passes Linux's path limit of 4096.
    std::string root = deep;
    while (root.size() < 3800) root += "/" + std::string(200, 'r');
    // The root itself still fits and is accepted, so the refusal has to come later, when a name is
    // joined to it.
    ASSERT_EQ(pf_set_root(root.c_str()), 0);
    const std::string name = "pss:/" + std::string(200, 'a') + "/" + std::string(200, 'b');
    EXPECT_EQ(open_error(name.c_str(), PSS2_MODE_CREATE), PSS_ERR_BAD_NAME);
    EXPECT_TRUE(tree().empty());
}

TEST_F(Names, LinksBelowTheRootAreNotFollowed) {
    const std::string outside = base_ + "/outside";
    fs::create_directories(outside);
    fs::create_directories(root_ + "/plain");
    // Two places are covered: here a directory on the way is a link, and below it is the store
    // file itself.
    fs::create_directory_symlink(outside, root_ + "/volatile");
    std::ofstream(outside + "/target.mdb") << "keep";
    fs::create_symlink(outside + "/target.mdb", root_ + "/plain/leaf.mdb");

    EXPECT_EQ(open_error("volatile:/dev/shm/x", PSS2_MODE_CREATE), PSS_ERR_FAILURE);
    // target.mdb does exist behind the link, so PSS_ERR_FAILURE in place of PSS_ERR_NO_FILE or
    // PSS_ERR_BAD_FILE tells that the link was refused and not followed to the file.
    EXPECT_EQ(open_error("volatile:/target", PSS2_MODE_EXISTING), PSS_ERR_FAILURE);
    EXPECT_EQ(pss2_destroy("volatile:/target"), PSS_ERR_FAILURE);
    for (uint32_t mode : {PSS2_MODE_CREATE, PSS2_MODE_EXISTING, PSS2_MODE_RECEIVED})
        EXPECT_EQ(open_error("leaf", mode), PSS_ERR_FAILURE) << mode;
    EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "target.mdb");
    // Together with the name check above, a count of one means that nothing was created outside
    // the root and that the destroy did not remove the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    std::string kept;
    std::ifstream(outside + "/target.mdb") >> kept;
    EXPECT_EQ(kept, "keep");
}

TEST_F(Names, RootComesFromTheSetterThenTheEnvironment) {
    EXPECT_STREQ(pf_root(), root_.c_str());
    ASSERT_EQ(pf_set_root((root_ + "//").c_str()), 0);
    EXPECT_STREQ(pf_root(), root_.c_str()) << "trailing slashes dropped";
    EXPECT_EQ(pf_set_root(std::string(5000, 'r').c_str()), -1);
    EXPECT_STREQ(pf_root(), root_.c_str()) << "a root that does not fit leaves the old one";

    const char *saved = getenv("PLATFORM_ROOT");
    // The value is copied because the pointer from getenv may no longer be valid once setenv or
    // unsetenv has changed the variable.
    const std::string keep = saved != nullptr ? saved : "";
    setenv("PLATFORM_ROOT", (base_ + "/from-env").c_str(), 1);
    // A null root, like the empty one further down, drops the root set before, and PLATFORM_ROOT
    // then decides.
    ASSERT_EQ(pf_set_root(nullptr), 0);
    EXPECT_EQ(std::string(pf_root()), base_ + "/from-env");
    // PLATFORM_ROOT has to be out of the way before the defaults can be seen, since it takes
    // precedence over them.
    unsetenv("PLATFORM_ROOT");
    // The default is the user's own: the session's runtime directory when
    // there is one, else a name of the user's id.
    const char *saved_xdg = getenv("XDG_RUNTIME_DIR");
    const std::string keep_xdg = saved_xdg != nullptr ? saved_xdg : "";
    setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
    ASSERT_EQ(pf_set_root(""), 0);
    EXPECT_EQ(std::string(pf_root()), base_ + "/qorm_platform_root");
    // A runtime directory that is not an absolute path is ignored, and the result is the same as
    // with the variable unset: a name in /tmp ending in the effective user id.
    setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    ASSERT_EQ(pf_set_root(""), 0);
    EXPECT_EQ(std::string(pf_root()), "/tmp/qorm_platform_root." + std::to_string(geteuid()));
    unsetenv("XDG_RUNTIME_DIR");
    ASSERT_EQ(pf_set_root(""), 0);
    EXPECT_EQ(std::string(pf_root()), "/tmp/qorm_platform_root." + std::to_string(geteuid()));
    // Only variables that were set before are put back. The others have already been unset above,
    // which is how they were found.
    if (saved_xdg != nullptr) setenv("XDG_RUNTIME_DIR", keep_xdg.c_str(), 1);
    if (saved != nullptr) setenv("PLATFORM_ROOT", keep.c_str(), 1);
    ASSERT_EQ(pf_set_root(root_.c_str()), 0);

    // Opens follow the root in use; an open handle keeps its file.
    const uint32_t h = open("x", PSS2_MODE_CREATE);
    ASSERT_EQ(pf_set_root((base_ + "/second").c_str()), 0);
    // The same name under the second root is another file, which does not exist, although a handle
    // on the first root's "x" is open at this moment.
    EXPECT_EQ(open_error("x", PSS2_MODE_EXISTING), PSS_ERR_NO_FILE);
    EXPECT_EQ(put(h, "k", "v"), 0u);
    ASSERT_EQ(pf_set_root(root_.c_str()), 0);
    pss2_close(h);
    // The record was written while the second root was in use. Finding it under the first root
    // shows that the write followed the handle and not the root.
    const uint32_t again = open("x", PSS2_MODE_EXISTING);
    EXPECT_EQ(get(again, "k"), "v");
}

}  // namespace
