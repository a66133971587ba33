// SPDX-License-Identifier: Apache-2.0
// Printable opcode names for logs and table displays.
#include <cstdio>

#include "core/callsite.h"
#include "platform/mts.h"

namespace {

struct OpcodeName {
    uint32_t opcode;
    const char *name;
};

// The same two numbers are kVdcShareOpc and kVdcGsyncShareOpc in mts_xproc.h, so a change must be
// made in both.
constexpr OpcodeName kNamedOpcodes[] = {
    {20511u, "MTS_OPC_VDC_SHARE_UNSHARE"},
    {10263u, "MTS_OPC_SYSMGR_VDC_GSYNC_DONE_SHARE"},
};

}  // namespace

extern "C" PF_API const char *mts_opc_name_get(uint32_t opcode) {
    PF_CALL_SITE site("mts_opc_name_get");
    site.record("opc=%u", opcode);
    if (auto a = site.enter()) return pf::scripted_text(*a);
    for (const OpcodeName &row : kNamedOpcodes)
        if (row.opcode == opcode) return row.name;
    // One buffer per thread: the next unnamed opcode on this thread overwrites the text returned
    // here. The longest, "MTS_OPC_4294967295", takes 19 bytes with its terminator.
    thread_local char text[32];
    snprintf(text, sizeof(text), "MTS_OPC_%u", opcode);
    return text;
}
