// SPDX-License-Identifier: Apache-2.0
// qorm_sdb_process_msg on an initialised subscriber reading with tokens,
// then what the service does with the same message: qorm_sdb_msg_payload_get
// and the save before it is dropped.
//
// Input: [opcode choice] [VDC byte] [sender] [flags] [payload ...]
//   opcode choice: index into the opcodes the subscriber registered (update,
//                  create/delete, token-query answer, share/unshare) and a few
//                  the SDB library or nobody owns
//   VDC byte:      below 0xC0 the subscriber's own VDC, else the byte itself
//   sender:        below 0xC0 a node of the subscriber's VDC, else node of VDC byte + 1
//   flags:         bit 0 debug output on, bit 1 payload get, bit 2 save before drop
#include <cstdint>
#include <cstdlib>

#include "fuzz_world.h"
#include "platform/sdb.h"
#include "platform/sdb_publisher.h"
#include "platform/sdb_peers.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"

namespace {

const uint32_t kOpcodes[] = {5001,
                             5002,
                             5004,
                             fz::kCrDelOpc,
                             fz::kQueryOpc,
                             MTS_OPC_VDC_SHARE_UNSHARE,
                             MTS_OPC_SYSMGR_VDC_GSYNC_DONE_SHARE,
                             SDB_OPC_RESYNC,
                             SDB_OPC_PEER_WAKE,
                             SDB_OPC_FIRST + 5,
                             4242};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fz::init_process();
    fz::file_records();
    // Own VDC: epsilon not live (taken down by its publisher; a create
    // brings news of it). It is opened again at every share, and a file
    // that says "not live" is found cheaply where a missing one costs a
    // directory walk. VDC 3: all live; VDC 1: none, so a share of it opens
    // nothing.
    for (const char *u : {"alpha", "beta", "gamma"}) fz::make_live(fz::full(u));
    fz::make_live(fz::full("epsilon"));
    sdb_pub_destroy(fz::full("epsilon").c_str());
    for (const fz::Sdb &s : fz::kSdbs) fz::make_live(fz::full(s.uri, 3));
    // Saved tokens: alpha and beta open from the tokens store.
    for (const char *u : {"alpha", "beta"}) fz::save_token(fz::full(u), fz::pub_context(fz::full(u)));
    if (fz::subscribe(QORM_SBCR_READ_TOKENS) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const uint32_t opcode = kOpcodes[data[0] % (sizeof kOpcodes / sizeof kOpcodes[0])];
    const uint8_t vdc_byte = data[1] < 0xC0 ? fz::kVdc - 1 : data[1];
    const uint16_t sender = data[2] < 0xC0 ? fz::kVdc : static_cast<uint16_t>(data[2] + 1);
    const uint8_t flags = data[3];
    if (flags & 1) fz::debug(true);

    mts_msg_t msg = fz::make_msg(opcode, data + 4, size - 4, vdc_byte, sender);
    qorm_sdb_process_msg(fz::g_sdbq, &msg);
    if (flags & 2) {
        const uint8_t *at = qorm_sdb_msg_payload_get(&msg);
        if (at != nullptr) fz::check_inside(at, mts_payload_get(&msg), mts_payload_size(&msg));
    }
    if (flags & 4) qorm_pre_mts_drop(fz::g_sdbq, &msg);
    pf_msg_free(&msg);

    fz::check_library_state();
    fz::reset_other_vdcs();
    fz::drain(fz::g_sdbq);
    fz::drain(fz::g_other_q);
    if (flags & 1) fz::debug(false);
    return 0;
}
