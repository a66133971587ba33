/* SPDX-License-Identifier: Apache-2.0 */
/* A C service's view of the library: headers, types and a few calls. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>

#include "platform/adb.h"
#include "platform/mts.h"
#include "platform/sdwrap.h"
#include "platform/sysmgr.h"
#include "platform/syserr.h"
#include "platform/testkit.h"
#include "platform/vdcmgr.h"
#include "qorm/qorm.h"

/* CHECK counts a failure and carries on, so one run reports each failed check; main turns the
   count into its exit status. */
static int failures;

#define CHECK(cond)                                             \
    do {                                                        \
        if (!(cond)) {                                          \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                         \
        }                                                       \
    } while (0)

int main(void) {
    char buf[10];
    /* No initialisation call comes before this: loading the library must already have done it. */
    CHECK(qorm_sdb_lib_init_done == 1);
    CHECK(qorm_global_info != NULL);
    /* Ten bytes hold nine characters and the terminator. The result is what was stored, 9, not the
       15 characters of the full text. */
    CHECK(fu_scnprintf(buf, (int32_t)sizeof(buf), "%s", "fifteen chars!!") == 9);
    CHECK(strcmp(buf, "fifteen c") == 0);
    CHECK(strcmp(qorm_event2str(QORM_INFO_EVENT), "QORM-INFO") == 0);
    CHECK(strcmp(__qorm_sdb_mem_type_t_find(QORM_SDB_MEM_qorm_global_info), "QORM_SDB_MEM_qorm_global_info") == 0);
    CHECK(qorm_init_vdc_id(3) == 3);
    /* The hash takes a pointer to the opcode, hence the compound literal. 1 * 40503 fits in 16
       bits and comes back uncut. */
    CHECK(qorm_sdb_mts_msg_db_hash_fn(&(uint32_t){1}) == 40503u);

    qorm_sdb_info_t record;
    memset(&record, 0, sizeof(record));
    record.sdb_uri = "volatile:/dev/shm/c_sdb";
    /* The registry hands back this very pointer, so the record on the stack has to be removed
       before main returns. */
    CHECK(qorm_sdb_sharedb_insert(qorm_sdb_sharedb, record.sdb_uri, &record) == 0);
    qorm_sdb_info_t *found = NULL;
    CHECK(qorm_sdb_sharedb_find(qorm_sdb_sharedb, "volatile:/dev/shm/c_sdb", &found) == 0);
    CHECK(found == &record);
    CHECK(qorm_sdb_sharedb_remove(qorm_sdb_sharedb, record.sdb_uri, &found) == 0 && found == &record);

    qorm_vdc_info_t info;
    memset(&info, 0, sizeof(info));
    info.is_subscriber_init_done = 1;
    CHECK(info.is_subscriber_init_done == 1);
    if (failures == 0) printf("c api ok\n");
    return failures == 0 ? 0 : 1;
}
