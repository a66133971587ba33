// SPDX-License-Identifier: Apache-2.0
// The load and unload hooks, watched from a process that loads the library
// with dlopen and unloads it with dlclose.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/testkit.h"
#include "qorm/qorm_lib.h"
#include "support/testkit_helpers.h"
#include "support/trace_dir.h"

namespace {

// Follows a single load and unload of the library from outside, through symbols looked up with
// dlsym, recorded debug texts and the trace file on disk. The trace setting and the debug channel
// are switched on before dlopen, since the load hook already depends on them. What is needed after
// dlclose is copied out first, because the library's variables are gone by then.
std::vector<std::string> dbg_texts(uint32_t level, const std::string &needle) {
    std::vector<std::string> out;
    for (size_t i = 0; i < pf_dbg_count(); ++i) {
        const pf_dbg_record_t *r = pf_dbg_at(i);
        if (r->level == level && std::string(r->text).find(needle) != std::string::npos) out.emplace_back(r->text);
    }
    return out;
}

TEST(Hooks, LoadInitialisesAndUnloadFreesTheArrayAndClosesTheTrace) {
    ASSERT_EQ(access(qt::trace_dir().c_str(), W_OK), 0) << qt::trace_dir();
    pf_set_setting(nullptr, "enable_qorm_trc", 1);
    pf_dbg_channel_enable(101, 1);

    // RTLD_LOCAL keeps the library's symbols out of the global scope, so they are reached through
    // dlsym only.
    void *lib = dlopen(QORM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto *init_done = static_cast<uint32_t *>(dlsym(lib, "qorm_sdb_lib_init_done"));
    // dlsym returns the address of a variable, so a pointer variable needs one more level;
    // qorm_proc_name is a character array and does not.
    auto **array = static_cast<qorm_vdc_info_t **>(dlsym(lib, "qorm_global_info"));
    auto **trace = static_cast<FILE **>(dlsym(lib, "qorm_trc_fstrm"));
    auto *proc_name = static_cast<char *>(dlsym(lib, "qorm_proc_name"));
    ASSERT_TRUE(init_done && array && trace && proc_name);
    EXPECT_EQ(*init_done, 1u);
    ASSERT_NE(*array, nullptr);
    char addr[32];
    // Kept as text to match the debug records, and to tie the free at unload to this allocation.
    snprintf(addr, sizeof(addr), "%p", static_cast<void *>(*array));
    const std::string path = qt::trace_dir() + "/qorm_trc_" + std::string(proc_name) + "." + std::to_string(getpid());
    EXPECT_NE(*trace, nullptr);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);

    // The array of 9 records was a typed allocation of the SDB module.
    const auto mallocs = dbg_texts(101, "Malloc in qorm_sdb_lib_init@utils/fsmutils/qorm_sdb[");
    ASSERT_EQ(mallocs.size(), 1u);
    EXPECT_NE(mallocs[0].find("]-ty[12]" + std::string(addr) + "[" + std::to_string(9 * sizeof(qorm_vdc_info_t)) +
                              "]\n"),
              std::string::npos)
        << mallocs[0];

    // The registries outlive the library by design; this process releases them.
    adb_table_t *registries[] = {*static_cast<adb_table_t **>(dlsym(lib, "qorm_sdb_sharedb")),
                                 *static_cast<adb_table_t **>(dlsym(lib, "qorm_msg_info_db"))};
    // Dropping the last reference runs the unload hook before dlclose returns.
    ASSERT_EQ(dlclose(lib), 0);
    for (adb_table_t *table : registries) adb_destroy(table);
    const auto frees = dbg_texts(101, "Free ptr in _fini@utils/fsmutils/qorm_client[");
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_NE(frees[0].find("] for addr " + std::string(addr) + "\n"), std::string::npos);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace
