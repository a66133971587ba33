/* SPDX-License-Identifier: Apache-2.0 */
/*
 * reset.h - each module's part of pf_reset (testkit.h).
 *
 * Every function brings its module back to the state of a fresh process:
 * values from the environment again, no test-set values, nothing kept.
 * None of them throws.
 */
#ifndef PLATFORM_SRC_RESET_H
#define PLATFORM_SRC_RESET_H

namespace pf {

void reset_call_sites() noexcept;  // callsite.cpp: scripts dropped, counters zeroed, recording off, log cleared
void reset_sysmgr() noexcept;      // sysmgr.cpp: answers re-read, calling thread's VDC context left
void reset_vdcmgr() noexcept;      // vdcmgr.cpp: maximum VDC re-read
void reset_settings() noexcept;    // settings.cpp: PLATFORM_SETTINGS re-read, test settings dropped
void reset_sdwrap() noexcept;      // sdwrap.cpp: levels off, records dropped (registrations kept)
void reset_mts() noexcept;         // mts.cpp: queues closed, messages released, queue VDCs forgotten
void reset_fu() noexcept;          // fu.cpp: uuid re-read, created-by-publisher URIs forgotten

}  // namespace pf

#endif
