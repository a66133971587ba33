/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A memory tracker for tests: defines the fourteen mtrack_int_* functions
 * the library binds at load time, charges every block to (uuid, type),
 * and can fail allocations on demand (the allocation-failure hook).
 *
 * Link it into a test executable with exported symbols (TRACKER full in
 * qorm_add_test). It is plain static data so it works before main, when
 * the library's constructor binds it.
 *
 * Failure injection, in the manner of SQLite's malloc tests: arm a
 * countdown so that the Nth allocation from now fails, once or from then
 * on. TEST_TRACKER_FAIL_TYPE=<type> in the environment fails every
 * allocation of that memory type from the first one (for failures that
 * happen at load time).
 */
#ifndef QORM_TESTS_TEST_TRACKER_H
#define QORM_TESTS_TEST_TRACKER_H

#include <cstddef>
#include <cstdint>

namespace test_tracker {

constexpr uint32_t kMaxTypes = 16;

struct Stats {
    uint32_t init_calls;
    uint32_t allocs;         // successful allocations and reallocations
    uint32_t frees;          // blocks released
    uint32_t failed;         // allocations refused by injection
    uint32_t live_blocks;    // blocks not yet released
    uint64_t live_bytes;     // block bytes not yet released (as asked of the tracker)
    uint32_t live_by_type[kMaxTypes];
    uint32_t allocs_by_type[kMaxTypes];
    uint32_t foreign_uuid_allocs;  // allocations charged to a uuid other than 404
    uint32_t last_size;            // block size asked by the latest allocation
    uint32_t last_type;
    uint32_t last_uuid;
};

// Everything counted so far.
const Stats &stats();

// Name of memory type i as handed to mtrack_int_init (null past the count).
const char *type_name(uint32_t type);
const char *client_name();
uint32_t init_uuid();

// The nth allocation from now (1 = next) fails; with `persistent` every
// later one fails too. fail_nth(0, ...) disarms.
void fail_nth(uint32_t nth, bool persistent);
// Allocations that would have been made since arming, failed or not.
uint32_t attempts_since_armed();

}  // namespace test_tracker

#endif
