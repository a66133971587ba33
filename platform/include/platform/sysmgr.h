/* SPDX-License-Identifier: Apache-2.0 */
/*
 * sysmgr.h - system manager: who and where the calling service is.
 *
 * All answers are process-wide. The stand-in takes its first values from
 * the environment (PLATFORM_VDC, PLATFORM_SRV_TYPE, PLATFORM_SUPSTATE,
 * PLATFORM_STATELESS_RESTART, PLATFORM_HEARTBEAT_DISABLED,
 * PLATFORM_FILE_PREFIX) and tests change them through testkit.h.
 * Every returned text is non-null and NUL-terminated.
 */
#ifndef PLATFORM_SYSMGR_H
#define PLATFORM_SYSMGR_H

#include <stdint.h>
#include "platform/platform_export.h"

PF_BEGIN_DECLS

/* Service types of sysmgr_vdc_srv_type_get. */
#define SYSMGR_VDC_SRV_TYPE_POLICY_AWARE_GLOBAL 1u /* serves all VDCs from the default VDC */
#define SYSMGR_VDC_SRV_TYPE_LOCAL 2u               /* one instance per VDC */

/* Supervisor states of sysmgr_supstate_get. */
#define SYSMGR_SUPSTATE_ACTIVE 1u
#define SYSMGR_SUPSTATE_STANDBY 2u

/* VDC id the calling service runs in (1 = default VDC). Stand-in default 1. */
PF_API uint16_t sysmgr_vdc_get(void);

/* Service type of the calling service; 0 = not known yet. Stand-in default 2. */
PF_API uint32_t sysmgr_vdc_srv_type_get(void);

/* 1 when this supervisor is the active one. Stand-in default 1. */
PF_API uint32_t sysmgr_supstate_get(void);

/* Non-zero when the service was restarted without its state. Default 0. */
PF_API uint32_t sysmgr_is_stateless_restart(void);

/* Liveness heartbeat to the system manager; returns 0. Counted by the test kit. */
PF_API uint32_t sysmgr_heartbeat(uint32_t flags);

/* Non-zero when heartbeats are not expected. Default 0. */
PF_API uint32_t sysmgr_is_heartbeat_disabled(void);

/*
 * Prefix of this service's persistent file names, without scheme or directory.
 * Default: the program name (argv[0] without directories; bytes other than
 * letters, digits, '-' and '_' become '_'; at most 64), "qorm_svc" without one.
 */
PF_API const char *sysmgr_file_prefix_get(void);

/*
 * Base URI of the running configuration of the VDC context the calling
 * thread is in (sysmgr_set_vdc_ctxt, else the current VDC).
 * The text lives in a thread-local buffer until the next call.
 */
PF_API const char *sysmgr_running_cfg_uri_get(void);

/*
 * Completed URI: base, middle and uri joined. The text lives in a
 * thread-local buffer until the next call; null parts count as "".
 */
PF_API const char *sysmgr_uri_complete(const char *base, const char *middle, const char *uri);

/* Switch the calling thread into a VDC's context, and back. Return 0. */
PF_API uint32_t sysmgr_set_vdc_ctxt(uint16_t vdc);
PF_API uint32_t sysmgr_reset_vdc_ctxt(uint16_t vdc);

PF_END_DECLS

#endif
