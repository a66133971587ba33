// SPDX-License-Identifier: Apache-2.0
// The run-time version: that of the library actually loaded, which may
// differ from the headers a service was built with.
#include "qorm/qorm_version.h"

extern "C" const char *qorm_version(void) { return QORM_VERSION_STRING; }
