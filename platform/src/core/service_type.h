/* SPDX-License-Identifier: Apache-2.0 */
// The calling process's service type as the system manager answers it,
// read by other stand-in services without passing through a call site.
#ifndef PLATFORM_SRC_SERVICE_TYPE_H
#define PLATFORM_SRC_SERVICE_TYPE_H

#include <cstdint>

namespace pf {

/* 1 = a global service, serving every VDC from the default VDC. */
constexpr uint32_t kSrvTypeGlobal = 1;

uint32_t service_type() noexcept;

}  // namespace pf

#endif
