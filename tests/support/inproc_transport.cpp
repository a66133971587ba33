// SPDX-License-Identifier: Apache-2.0
// Unit tests run on the in-process transport: each test process is a
// device of its own, with no broker and nothing shared with the cases
// ctest runs beside it. The platform's default is the cross-process
// transport; a run that names one (PLATFORM_MTS=xproc for the transport
// suite's second pass) keeps it. Read at the first transport call, after
// this.
#include <cstdlib>

namespace {

struct InProcTransport {
    InProcTransport() { setenv("PLATFORM_MTS", "inproc", 0); }
};

InProcTransport in_proc_transport;

}  // namespace
