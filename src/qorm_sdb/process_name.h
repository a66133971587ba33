/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The process name, read once from /proc/self/cmdline by whichever of
 * library initialisation and the trace file needs it first.
 */
#ifndef QORM_INTERNAL_PROCESS_NAME_H
#define QORM_INTERNAL_PROCESS_NAME_H

#ifdef __cplusplus
extern "C" {
#endif

/* Fill qorm_proc_name unless it was read already; a failure is retried next time. */
void qorm_internal_read_proc_name(void);

#ifdef __cplusplus
}
#endif

#endif
