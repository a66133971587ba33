/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_plugin.h - plugin application callbacks.
 *
 * When the platform loads plugin applications it calls
 * plugincb_apps_load_init; the library then calls every handler of the
 * plugin map kept from subscriber initialisation, for the current VDC or,
 * for a service serving all VDCs, for every VDC in order. Each entry
 * leaves two event-history lines.
 */
#ifndef QORM_PLUGIN_H
#define QORM_PLUGIN_H

#include <stdint.h>

#include "qorm/qorm_types.h"

QORM_BEGIN_DECLS

/* The platform's entry point: qorm_plugincb_apps_load_init with the same arguments. */
QORM_API uint32_t plugincb_apps_load_init(uint32_t plugin_id, uint32_t a, uint32_t b);

/* Run the plugin handlers; the plugin id is only logged. Returns 0 (no status). */
QORM_API uint32_t qorm_plugincb_apps_load_init(uint32_t plugin_id, uint32_t a, uint32_t b);

QORM_END_DECLS

#endif
