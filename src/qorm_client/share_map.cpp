// SPDX-License-Identifier: Apache-2.0
// The VDC share map: a big-endian record in the VDC manager's SDB listing
// the VDCs shared with this one, applied once per process as a share.
#include "qorm_client/share_map.h"

#include <cstdlib>
#include <cstring>

#include "platform/sdb.h"
#include "platform/sysmgr.h"
#include "qorm/qorm_vdc.h"
#include "qorm_client/module.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/typed_alloc.h"

namespace {

constexpr const char *kShareMapUri = "volatile:/dev/shm/vdc_mgr_sdb";
constexpr uint8_t kShareMapKey[] = {0x1C, 0, 0, 0, 0};
constexpr uint32_t kWord516At = 516;
constexpr uint32_t kFcoeVdcAt = 520;
constexpr uint32_t kCountAt = 522;
constexpr uint32_t kIdsAt = 526;
constexpr uint32_t kHeapExhausted = 0x413C0002u;

// Read once and kept; a type of 0 is asked again.
uint32_t qorm_vdc_srv_type = 0;
// The map is tried at most once per process, whatever the outcome.
uint32_t process_shared_sdb_init_done = 0;

uint16_t load_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t load_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
uint16_t load16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
uint32_t load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
void store16(uint8_t *p, uint16_t v) { memcpy(p, &v, sizeof v); }
void store32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }

// Another service wrote the record: it must hold the ids it claims.
bool holds_its_ids(const sdb_datum_t *rec) {
    if (rec->data == nullptr || rec->len < kIdsAt) return false;
    const uint32_t count = load_be32(static_cast<const uint8_t *>(rec->data) + kCountAt);
    return count <= (rec->len - kIdsAt) / 2;
}

// A host-order copy of the share-map record (caller frees it), or the failure.
uint32_t read_share_map(uint8_t **out) {
    const uint32_t opened = sdb_open(kShareMapUri, SDB_OPEN_SUBSCRIBE, 0, nullptr, 0);
    if (opened != 0 && opened != SDB_ERR_ALREADY_OPEN) return opened;
    const sdb_datum_t key{kShareMapKey, sizeof kShareMapKey};
    uint32_t result = 0;
    const sdb_datum_t *rec = sdb_read(kShareMapUri, &key, &result);
    if (result != 0) return result;
    if (rec == nullptr || !holds_its_ids(rec)) return QORM_SYSERR_BAD_PAYLOAD;

    auto *copy = static_cast<uint8_t *>(malloc(rec->len));
    if (copy == nullptr) return kHeapExhausted;
    memcpy(copy, rec->data, rec->len);
    store16(copy + kFcoeVdcAt, load_be16(copy + kFcoeVdcAt));
    const uint32_t count = load_be32(copy + kCountAt);
    store32(copy + kCountAt, count);
    for (uint32_t i = 0; i < count; ++i) store16(copy + kIdsAt + 2 * i, load_be16(copy + kIdsAt + 2 * i));
    store32(copy + kWord516At, load_be32(copy + kWord516At));
    *out = copy;
    return 0;
}

}  // namespace

extern "C" void qorm_process_shared_intf_state(const qorm_sdb_sbcr_init_arg_t *arg) {
    if (qorm_vdc_srv_type == 0) qorm_vdc_srv_type = sysmgr_vdc_srv_type_get();
    QORM_DBG("process_shared_sdb_init_done: %d init arg uuid: %d stateful restart: %s service type: %d\n",
             process_shared_sdb_init_done, arg->uuid, sysmgr_is_stateless_restart() != 0 ? "No" : "Yes",
             qorm_vdc_srv_type);
    if (qorm_vdc_srv_type == SYSMGR_VDC_SRV_TYPE_POLICY_AWARE_GLOBAL || process_shared_sdb_init_done != 0 ||
        arg->uuid == 0)
        return;
    process_shared_sdb_init_done = 1;

    uint8_t *map = nullptr;
    const uint32_t rc = read_share_map(&map);
    if (rc != 0) {
        QORM_EVT_ERR("No share map rcode[%x]", rc);
        return;
    }
    // The listed VDCs are passed on as one share notification.
    const uint32_t count = load32(map + kCountAt);
    QORM_EVT_ERR("Num share vdc: %d FCOE VDC: %d", count, load16(map + kFcoeVdcAt));
    // Bounded by the record's length, which is a u32.
    const uint64_t bytes = QORM_VDC_SHARE_NOTIF_HEADER + 2 * uint64_t{count};
    auto *notif = bytes <= UINT32_MAX ? static_cast<vdc_share_notif_t *>(QORM_MALLOC(
                                            QORM_SDB_MEM_vdc_share_notif_t, static_cast<uint32_t>(bytes)))
                                      : nullptr;
    if (notif == nullptr) {
        QORM_EVT_ERR("Failed mem alloc - share_notif");
    } else {
        notif->oper = QORM_VDC_OPER_SHARE;
        notif->num_share_vdc = count;
        for (uint32_t i = 0; i < count; ++i) notif->share_vdc[i] = load16(map + kIdsAt + 2 * i);
        if (count != 0) qorm_sdb_process_share_unshare_notf(notif, arg->sdbq);
        QORM_FREE(&notif);
    }
    free(map);
}
