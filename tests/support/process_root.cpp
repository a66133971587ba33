// SPDX-License-Identifier: Apache-2.0
// Every test process gets a platform root of its own, so cases that ctest
// runs side by side never share stores. A process started with
// PLATFORM_ROOT (a child of qt::run_self) keeps the one it was given.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/pss_testkit.h"

namespace {

struct ProcessRoot {
    std::string made;
    pid_t owner = 0;
    ProcessRoot() {
        if (getenv("PLATFORM_ROOT") != nullptr) return;
        char templ[] = "/tmp/qorm_test_root.XXXXXX";
        if (mkdtemp(templ) == nullptr) return;
        made = templ;
        owner = getpid();
        pf_set_root(made.c_str());
    }
    ~ProcessRoot() {
        // Forked children leave the parent's root alone.
        if (made.empty() || getpid() != owner) return;
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
    }
};

ProcessRoot process_root;

}  // namespace
