/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The world tests build around the library, in one place: the SDBs a
 * test files (descriptor tables), the subscriber argument, and the tokens
 * store as the library keeps it (the only code that knows its key
 * layout). Header-only, so the fuzz targets and benchmarks use it too.
 */
#ifndef QORM_TESTS_SUPPORT_TEST_WORLD_H
#define QORM_TESTS_SUPPORT_TEST_WORLD_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fu.h"
#include "platform/pss.h"
#include "qorm/qorm.h"

namespace qt {

using Bytes = std::vector<uint8_t>;

// One SDB a test files: its partial URI, one update opcode (none for a
// global SDB), flags (QORM_SDB_FLAG_GSDB / GGSDB), query opcode and VDC
// (0: the current one).
struct SdbEntry {
    std::string uri;
    uint32_t up_opc = 0;
    uint32_t flags = 0;
    uint32_t query_opc = 0;
    uint16_t vdc = 0;
};

// Descriptors of a list of SDBs and the publisher argument over them; the
// table owns what they point into, so it must outlive the call it is given to.
class SdbTable {
public:
    SdbTable(std::vector<SdbEntry> sdbs, uint32_t cr_del_opc) : sdbs_(std::move(sdbs)) {
        descs_.resize(sdbs_.size());
        opcodes_.resize(sdbs_.size());
        for (size_t i = 0; i < sdbs_.size(); ++i) {
            opcodes_[i] = sdbs_[i].up_opc;
            qorm_sdb_desc_t &d = descs_[i];
            d = qorm_sdb_desc_t{};
            d.uri = const_cast<char *>(sdbs_[i].uri.c_str());
            d.num_up_opc = sdbs_[i].up_opc != 0 ? 1 : 0;
            d.up_opc = sdbs_[i].up_opc != 0 ? &opcodes_[i] : nullptr;
            d.cr_del_opc = cr_del_opc;
            d.flags = sdbs_[i].flags;
            d.vdc_id = sdbs_[i].vdc;
            d.query_opc = sdbs_[i].query_opc;
        }
        arg_.num_db = static_cast<uint32_t>(descs_.size());
        arg_.sdb_desc = descs_.data();
    }
    SdbTable(const SdbTable &) = delete;
    SdbTable &operator=(const SdbTable &) = delete;

    qorm_sdb_pblr_init_arg_t *arg() { return &arg_; }
    // qorm_sdb_publisher_lib_init over the table.
    uint32_t file() { return qorm_sdb_publisher_lib_init(&arg_); }

private:
    std::vector<SdbEntry> sdbs_;
    std::vector<qorm_sdb_desc_t> descs_;
    std::vector<uint32_t> opcodes_;
    qorm_sdb_pblr_init_arg_t arg_{};
};

// A subscriber argument over queues the caller keeps (num_q of them, the
// first also the sdbq unless one is given); no options, the current VDC.
inline qorm_sdb_sbcr_init_arg_t subscriber_arg(uint32_t flags, char *suffix, uint32_t uuid, uint32_t *queues,
                                               uint32_t num_q, uint32_t sdbq = 0) {
    qorm_sdb_sbcr_init_arg_t a{};
    a.flags = flags;
    a.pss_suffix = suffix;
    a.uuid = uuid;
    a.num_q = num_q;
    a.mts_q = queues;
    a.sdbq = sdbq != 0 ? sdbq : (num_q != 0 ? queues[0] : 0);
    return a;
}

// The tokens-store key of an SDB: 'e', its full URI and the URI's NUL.
inline std::string tokens_key(const std::string &full_uri) { return "e" + full_uri + std::string(1, '\0'); }

// Whether the open tokens store `store` holds a record under `key`; its
// value into *value (when not null).
inline bool fetch_token(uint32_t store, const std::string &key, Bytes *value) {
    if (store == 0) return false;
    const pss2_datum_t k{key.data(), static_cast<uint32_t>(key.size())};
    uint32_t error = 0;
    const pss2_datum_t *v = pss2_fetch(store, &k, &error);
    if (error != 0 || v == nullptr) return false;
    const auto *bytes = static_cast<const uint8_t *>(v->data);
    if (value != nullptr) value->assign(bytes, bytes + v->length);
    return true;
}

// The token the tokens store `store` holds under `key`; empty when none.
inline Bytes stored_token(uint32_t store, const std::string &key) {
    Bytes out;
    fetch_token(store, key, &out);
    return out;
}

// A token saved for an SDB in `vdc`'s tokens store as an earlier run of
// the service left it (the store opened, created when missing, and
// closed). False when the store cannot be named, opened or written.
inline bool save_token(uint16_t vdc, const std::string &full_uri, const Bytes &token) {
    char name[4096] = {0};
    if (qorm_make_tokens_pss_uri(name, sizeof name, vdc) != 0) return false;
    uint32_t error = 0;
    const uint32_t store = pss2_open(name, PSS2_MODE_CREATE, fu_global.uuid, 0, nullptr, &error);
    if (error != 0) return false;
    const std::string key = tokens_key(full_uri);
    const pss2_datum_t k{key.data(), static_cast<uint32_t>(key.size())};
    const pss2_datum_t v{token.data(), static_cast<uint32_t>(token.size())};
    const uint32_t stored = pss2_store(store, &k, &v);
    pss2_close(store);
    return stored == 0;
}

// The token stored for an SDB of `vdc` in that VDC's open tokens store.
inline Bytes stored_token(uint16_t vdc, const std::string &full_uri) {
    const qorm_vdc_info_t *info = qorm_global_info != nullptr ? &qorm_global_info[vdc] : nullptr;
    return info != nullptr ? stored_token(info->tokens_pss, tokens_key(full_uri)) : Bytes{};
}

}  // namespace qt

#endif
