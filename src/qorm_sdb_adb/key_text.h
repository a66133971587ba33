/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Printable key texts shared by both registries' key printers: a 513-byte
 * zeroed text holding the chain's parts joined by "|", at most 512
 * characters. The table releases the text.
 */
#ifndef QORM_INTERNAL_KEY_TEXT_H
#define QORM_INTERNAL_KEY_TEXT_H

#include <stdint.h>

#include "platform/adb.h"

namespace qorm::registry {

// Writes one part at `out` with at most `room` characters (plus NUL); returns what it stored.
using PartWriter = int32_t (*)(char *out, int32_t room, const void *part);

char *build_key_text(const adb_key_part_t *parts, const char *delim, PartWriter write_part, const char *function,
                     int line);

}  // namespace qorm::registry

#endif
