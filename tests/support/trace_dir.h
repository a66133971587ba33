/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The service trace file, kept inside the build tree for the test
 * programs that link trace_dir.cpp.
 */
#ifndef QORM_TESTS_TRACE_DIR_H
#define QORM_TESTS_TRACE_DIR_H

#include <string>

namespace qt {

// The directory of the system's trace files, as the library names it.
constexpr const char *kSystemTraceDir = "/vexa/tmp";

// Where this test program's calls put what the library opens, checks or
// removes under kSystemTraceDir (made when missing).
const std::string &trace_dir();

}  // namespace qt

#endif
