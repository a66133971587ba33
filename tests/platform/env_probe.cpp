// SPDX-License-Identifier: Apache-2.0
// Prints the stand-in's first answers, read before main as the client
// library's ELF constructor reads them, then sends one buginf text. With
// the argument "root" it also prints the platform root it would use.
#include <cstdio>

#include <cstring>

#include "platform/platform_inf.h"
#include "platform/pss_testkit.h"
#include "platform/sdwrap.h"
#include "platform/sysmgr.h"
#include "platform/vdcmgr.h"

static char g_seen[2048];

// The probe also runs set-user-ID, where a sanitizer build's leak check
// cannot work (the process may not be traced) nor read ASAN_OPTIONS.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

__attribute__((constructor)) static void read_before_main() {
    snprintf(g_seen, sizeof g_seen, "vdc=%u srv=%u sup=%u stateless=%u hb=%u max=%u set=%d prefix=%s",
             sysmgr_vdc_get(), sysmgr_vdc_srv_type_get(), sysmgr_supstate_get(), sysmgr_is_stateless_restart(),
             sysmgr_is_heartbeat_disabled(), get_max_allowed_vdc(), get_integer_from_platform_inf("probe", "k"),
             sysmgr_file_prefix_get());
}

int main(int argc, char **argv) {
    printf("%s\n", g_seen);
    if (argc > 1 && strcmp(argv[1], "root") == 0) printf("root=%s\n", pf_root());
    fflush(stdout);
    buginf(1, &sdwrap_dbg_modname, 0, "buginf %d\n", 7);
    return 0;
}
