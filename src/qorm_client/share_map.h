/* SPDX-License-Identifier: Apache-2.0 */
// Reading the VDC share map that the VDC manager keeps in its own SDB.
#ifndef QORM_CLIENT_SHARE_MAP_H
#define QORM_CLIENT_SHARE_MAP_H

#include "qorm/qorm_subscriber.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Once per process (not for a global service, not without a uuid): read
 * the share map and hand the VDCs it lists on as one share notification
 * on arg->sdbq. Failures are reported and never stop initialisation.
 */
void qorm_process_shared_intf_state(const qorm_sdb_sbcr_init_arg_t *arg);

#ifdef __cplusplus
}
#endif

#endif
