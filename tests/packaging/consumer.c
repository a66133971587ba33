/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A service outside the source tree, built against the installed package:
 * it calls only qorm_* functions and reads the library's state, which the
 * library's load hook sets up before main.
 */
#include <stdio.h>
#include <string.h>

#include "qorm/qorm.h"

#ifndef QORM_EXPECTED_VERSION
#error "QORM_EXPECTED_VERSION: the version of the package built against"
#endif

int main(void) {
    int failures = 0;
    char name[256];
    if (strcmp(QORM_VERSION_STRING, QORM_EXPECTED_VERSION) != 0) {
        printf("headers say %s, the package %s\n", QORM_VERSION_STRING, QORM_EXPECTED_VERSION);
        ++failures;
    }
    if (strcmp(qorm_version(), QORM_VERSION_STRING) != 0) {
        printf("library %s, headers %s\n", qorm_version(), QORM_VERSION_STRING);
        ++failures;
    }
    if (QORM_VERSION != QORM_VERSION_MAJOR * 10000 + QORM_VERSION_MINOR * 100 + QORM_VERSION_PATCH) ++failures;
    /* The load hook ran: the library is initialised and its VDC array is there. */
    if (qorm_sdb_lib_init_done != 1 || qorm_global_info == NULL || qorm_sdb_sharedb == NULL) {
        printf("library not initialised at start (init done %u)\n", (unsigned)qorm_sdb_lib_init_done);
        ++failures;
    }
    if (strcmp(qorm_event2str(QORM_INFO_EVENT), "QORM-INFO") != 0) ++failures;
    memset(name, 0, sizeof name);
    if (qorm_sdb_get_name_w_buf(1, "volatile:/sdb/consumer", name) != 0 || name[0] == '\0') {
        printf("no full name for an SDB URI\n");
        ++failures;
    }
    printf("%s %s\n", failures == 0 ? "ok" : "FAILED", qorm_version());
    return failures == 0 ? 0 : 1;
}
