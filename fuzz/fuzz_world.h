/* SPDX-License-Identifier: Apache-2.0 */
// What the fuzz targets share: a platform root of their own, a quiet
// process on a device of three VDCs, a subscribing service in VDC 2
// (service type 3, so SDB names read volatile:/dev/shm/<vdc>/<uri>), and
// the checks every input ends with.
#ifndef QORM_FUZZ_WORLD_H
#define QORM_FUZZ_WORLD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mts.h"
#include "qorm/qorm.h"

namespace fz {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kVdc = 2;
constexpr uint32_t kMaxVdc = 3;
constexpr uint32_t kSap = 500;       // the subscribing (and publishing) service
constexpr uint32_t kPeerSap = 300;   // senders of notifications
constexpr uint32_t kAskerSap = 800;  // a subscriber asking for tokens
constexpr uint32_t kCrDelOpc = 6000;
constexpr uint32_t kQueryOpc = 7000;
constexpr uint32_t kResponderOpc = 7100;

struct Sdb {
    const char *uri;
    uint32_t up_opc;  // 0: a global SDB
    uint32_t query_opc;
};
// alpha and beta are read with tokens, gamma is global, epsilon is not live at first.
extern const Sdb kSdbs[4];

// A platform root below /dev/shm (PLATFORM_ROOT when set), removed at exit;
// stdout and the TLV utility's messages go nowhere; service type 3 in VDC 2.
void init_process();

std::string full(const char *uri, uint16_t vdc = kVdc);
void make_live(const std::string &full_uri);
Bytes pub_context(const std::string &full_uri);
qorm_sdb_info_t *record(const std::string &full_uri);

// File kSdbs for `vdc` through publisher initialisation (`flags`, `pblr_q` as given).
void file_records(uint32_t flags = 0, uint32_t pblr_q = 0, uint16_t vdc = kVdc);
// Store `token` as the SDB's saved context in the VDC's tokens store (before the subscriber opens it).
void save_token(const std::string &full_uri, const Bytes &token, uint16_t vdc = kVdc);

// The subscriber's queues.
extern uint32_t g_sdbq;
extern uint32_t g_other_q;
uint32_t subscribe(uint32_t flags, uint16_t vdc = kVdc);

// A message held by the transport, from node `sender_vdc` with VDC byte `vdc_byte`.
mts_msg_t make_msg(uint32_t opcode, const uint8_t *payload, size_t size, uint8_t vdc_byte, uint16_t sender_vdc,
                   uint32_t sap = kPeerSap);

// Receive and drop whatever waits on `queue`.
void drain(uint32_t queue);

// Back to one VDC: every other VDC's copies closed and its record cleared.
void reset_other_vdcs(uint16_t own = kVdc);

// Turn the debug channel on or off (formatting paths run only when on).
void debug(bool on);

// Abort on state that no input may leave: records incomplete or filed
// under another key, a context length without a context, queue counts
// without queues.
void check_library_state();

// Abort unless `p` lies in [begin, begin + size].
void check_inside(const void *p, const void *begin, size_t size);

}  // namespace fz

#endif
