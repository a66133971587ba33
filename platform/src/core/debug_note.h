/* SPDX-License-Identifier: Apache-2.0 */
/*
 * debug_note.h - the stand-in's own notes on the debug printer.
 *
 * A note explains a failure a service would otherwise meet in silence
 * (a delivery that reached nobody). It goes out like a buginf text, at
 * printer level SDWRAP_LEVEL_PLATFORM, only when that level is on
 * (PLATFORM_DEBUG=platform or all, or the test kit); nothing is formatted
 * otherwise. It is no call site: scripts and call counts never see it.
 */
#ifndef PLATFORM_SRC_DEBUG_NOTE_H
#define PLATFORM_SRC_DEBUG_NOTE_H

#include <cstdint>

namespace pf {

bool debug_note_wanted() noexcept;
void debug_note(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

/* The stand-in's own event-history records (uuid kPlatformHistUuid), kept
 * whatever the debug levels, for what a person must be able to find later
 * (a damaged store moved aside). No call site either. */
constexpr uint32_t kPlatformHistUuid = 0x504C4154u;  // "PLAT"
constexpr uint32_t kPlatformHistStoreDamaged = 1;
void platform_event(uint32_t code, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));

}  // namespace pf

#endif
