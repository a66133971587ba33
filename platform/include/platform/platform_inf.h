/* SPDX-License-Identifier: Apache-2.0 */
/*
 * platform_inf.h - per-process integer settings of the platform.
 *
 * The stand-in reads PLATFORM_SETTINGS from the environment at first use:
 * a list of "key=value" or "process:key=value" items separated by ';'
 * (a process-qualified item wins over a plain one). Tests add settings
 * with pf_set_setting (testkit.h).
 */
#ifndef PLATFORM_PLATFORM_INF_H
#define PLATFORM_PLATFORM_INF_H

#include <stdint.h>
#include "platform/platform_export.h"

PF_BEGIN_DECLS

/* Integer of `key` for process `proc_name`; 0 when unset or either is null. */
PF_API int32_t get_integer_from_platform_inf(const char *proc_name, const char *key);

PF_END_DECLS

#endif
