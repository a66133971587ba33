/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vdcmgr.h - VDC manager queries.
 */
#ifndef PLATFORM_VDCMGR_H
#define PLATFORM_VDCMGR_H

#include <stdint.h>
#include "platform/platform_export.h"

PF_BEGIN_DECLS

/*
 * Highest VDC id the device allows (0 to 0xFFFF). Stable for the life of
 * the process unless a test changes it. Stand-in default 8, or
 * PLATFORM_MAX_VDC from the environment.
 */
PF_API uint32_t get_max_allowed_vdc(void);

PF_END_DECLS

#endif
