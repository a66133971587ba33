// SPDX-License-Identifier: Apache-2.0
// qorm_sdb_process_msg in a publisher: its token-query responder, and the
// handlers of its own VDC's subscriber (LATEST); other VDCs' messages only
// reach the SDB library.
//
// Input: [opcode choice] [VDC byte] [flags] [payload ...]
//   opcode choice: the responder's opcode, an update, create/delete,
//                  share/unshare, an SDB-library opcode, an unknown one
//   VDC byte:      below 0xC0 the publisher's own VDC, else the byte itself
//   flags:         bit 0 debug output on
// Queries come from a node of the publisher's VDC and SAP kAskerSap, where
// an open queue takes (and drops) the responses.
#include <cstdint>
#include <cstdlib>

#include "fuzz_world.h"
#include "platform/mts_service.h"
#include "platform/sdb.h"
#include "platform/sdb_publisher.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"

namespace {

const uint32_t kOpcodes[] = {fz::kResponderOpc, 5001, fz::kCrDelOpc, MTS_OPC_VDC_SHARE_UNSHARE,
                             MTS_OPC_SYSMGR_VDC_GSYNC_DONE_SHARE, SDB_OPC_RESYNC, 4242};
uint32_t g_pub_q = 0;
uint32_t g_asker_q = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fz::init_process();
    fu_sdb_set_publisher(1);
    g_pub_q = mts_queue_open(fz::kSap + 1, fz::kVdc, 0);
    g_asker_q = mts_queue_open(fz::kAskerSap, fz::kVdc, 0);
    fz::file_records(QORM_PBLR_REG_OPC, g_pub_q);
    for (const char *u : {"alpha", "beta", "gamma"}) fz::make_live(fz::full(u));
    // As in the subscriber's world: epsilon taken down, VDC 3 all live, VDC 1 none.
    fz::make_live(fz::full("epsilon"));
    sdb_pub_destroy(fz::full("epsilon").c_str());
    for (const fz::Sdb &s : fz::kSdbs) fz::make_live(fz::full(s.uri, 3));
    if (qorm_register_token_query_opc(g_pub_q, fz::kResponderOpc) != 0) abort();
    if (fz::subscribe(QORM_SBCR_READ_LATEST) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint32_t opcode = kOpcodes[data[0] % (sizeof kOpcodes / sizeof kOpcodes[0])];
    const uint8_t vdc_byte = data[1] < 0xC0 ? fz::kVdc - 1 : data[1];
    const uint8_t flags = data[2];
    if (flags & 1) fz::debug(true);

    mts_msg_t msg = fz::make_msg(opcode, data + 3, size - 3, vdc_byte, fz::kVdc, fz::kAskerSap);
    qorm_sdb_process_msg(g_pub_q, &msg);
    pf_msg_free(&msg);

    fz::check_library_state();
    fz::reset_other_vdcs();
    fz::drain(g_asker_q);
    fz::drain(fz::g_sdbq);
    fz::drain(fz::g_other_q);
    if (flags & 1) fz::debug(false);
    return 0;
}
