/* SPDX-License-Identifier: Apache-2.0 */
// What must hold of the library's own state after any operation, whatever
// failed inside it: every filed record complete and reachable under its
// own key, every tracked block accounted for by something that holds it,
// and nothing left once the state is torn down.
#ifndef QORM_TESTS_RELIABILITY_STATE_CHECKS_H
#define QORM_TESTS_RELIABILITY_STATE_CHECKS_H

#include <cstdint>
#include <string>
#include <vector>

#include "qorm/qorm.h"

namespace rel {

using Faults = std::vector<std::string>;

// Every record of the shared-database registry, in walk order.
std::vector<qorm_sdb_info_t *> filed_records();

// Records of the shared-database registry that are incomplete or not
// reachable under their own full URI.
Faults registry_faults();

// Handler records that do not match the opcode they are filed under.
Faults handler_registry_faults();

// Per-VDC records whose owned fields contradict each other.
Faults vdc_faults();

// Live tracker blocks, per memory type, that no reachable record holds
// (or records that claim blocks the tracker does not have).
Faults accounting_faults();

// Debug records and event-history texts in which a null reached "%s".
Faults null_text_faults();

// Close, unfile and destroy every record and clear every VDC record, as a
// service does when every VDC goes away.
void teardown_library_state();

// After teardown_library_state: tracked blocks still live beyond the
// handler records (kept for the life of the process) and the VDC array.
Faults leak_faults_after_teardown();

// All of the above that do not need a teardown.
Faults state_faults();

std::string join(const Faults &faults);

}  // namespace rel

#endif
