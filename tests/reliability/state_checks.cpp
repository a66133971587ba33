// SPDX-License-Identifier: Apache-2.0
#include "reliability/state_checks.h"

#include <cstring>
#include <set>
#include <sstream>

#include "platform/adb.h"
#include "platform/testkit.h"
#include "platform/vdcmgr.h"
#include "support/test_tracker.h"
#include "support/testkit_helpers.h"

namespace rel {
namespace {

// Entries of qorm_global_info: sized from the platform's maximum at load time,
// which these tests never change.
uint32_t vdc_entries() { return qorm_global_info != nullptr ? get_max_allowed_vdc() + 1 : 0; }

// Walks the handler registry through the generic iterator, so keys and records arrive as untyped
// pointers. A null faults argument drops the message about a repeated opcode but still ends the
// walk there.
std::vector<qorm_sdb_mts_msg_info_t *> filed_handlers(Faults *faults) {
    std::vector<qorm_sdb_mts_msg_info_t *> out;
    const void *key = nullptr;
    void *record = nullptr;
    uint32_t rc = adb_fwd_itr_get_first(qorm_msg_info_db, QORM_MSG_DB_KEY_TYPE, &key, &record);
    std::set<uint32_t> seen;
    while (rc == 0 && record != nullptr) {
        const uint32_t opcode = *static_cast<const uint32_t *>(key);
        auto *info = static_cast<qorm_sdb_mts_msg_info_t *>(record);
        // A repeated opcode means the iterator is going round in a loop; without this break the
        // walk might never end. The repeated record is not added to the result.
        if (!seen.insert(opcode).second) {
            if (faults != nullptr) faults->push_back("handler walk visits opcode " + std::to_string(opcode) + " twice");
            break;
        }
        out.push_back(info);
        const uint32_t current = opcode;
        // Cleared first so that a call which succeeds without writing a record ends the loop
        // instead of handing back the previous one.
        key = nullptr;
        record = nullptr;
        rc = adb_fwd_itr_get_next(qorm_msg_info_db, QORM_MSG_DB_KEY_TYPE, &current, &key, &record);
    }
    return out;
}

uint32_t live(uint32_t type) { return test_tracker::stats().live_by_type[type]; }

}  // namespace

// Puts each fault on its own indented line, starting with a newline so the list can follow a
// message; no faults gives an empty string.
std::string join(const Faults &faults) {
    std::ostringstream out;
    for (const std::string &f : faults) out << "\n  " << f;
    return out.str();
}

// A failed first step gives an empty list, and a later failure gives the records reached so far.
// Callers that need completeness must compare the size with adb_count, as registry_faults does.
std::vector<qorm_sdb_info_t *> filed_records() {
    std::vector<qorm_sdb_info_t *> out;
    const char *key = nullptr;
    qorm_sdb_info_t *record = nullptr;
    if (qorm_sdb_sharedb_fwd_itr_get_first(qorm_sdb_sharedb, &key, &record) != 0) return out;
    std::set<const qorm_sdb_info_t *> seen;
    // Stops at the end of the walk or at the first record pointer seen before, so a looping
    // iterator cannot hang the test.
    while (record != nullptr && seen.insert(record).second) {
        out.push_back(record);
        const char *next_key = nullptr;
        qorm_sdb_info_t *next = nullptr;
        if (qorm_sdb_sharedb_fwd_itr_get_next(qorm_sdb_sharedb, key, &next_key, &next) != 0) break;
        key = next_key;
        record = next;
    }
    return out;
}

Faults registry_faults() {
    Faults faults;
    const uint32_t entries = vdc_entries();
    const std::vector<qorm_sdb_info_t *> records = filed_records();
    if (records.size() != adb_count(qorm_sdb_sharedb))
        faults.push_back("walk reaches " + std::to_string(records.size()) + " of " +
                         std::to_string(adb_count(qorm_sdb_sharedb)) + " filed records");
    for (const qorm_sdb_info_t *r : records) {
        const std::string name = r->sdb_uri != nullptr ? r->sdb_uri : "(record without sdb_uri)";
        // The checks below read sdb_uri and pss_key, so a record lacking any of the three is
        // reported once and skipped.
        if (r->sdb_uri == nullptr || r->uri == nullptr || r->pss_key == nullptr) {
            faults.push_back(name + ": filed without uri, sdb_uri or pss_key");
            continue;
        }
        qorm_sdb_info_t *found = nullptr;
        qorm_sdb_sharedb_find(qorm_sdb_sharedb, r->sdb_uri, &found);
        if (found != r) faults.push_back(name + ": not found under its own sdb_uri");
        const size_t len = strlen(r->sdb_uri);
        // The key is 'e', the URI and its terminator: for "alpha", len is 5, the size must be 7,
        // and memcmp covers 6 bytes to include the terminator. The size is tested first, so a key
        // recorded as shorter is never compared.
        if (r->pss_key_size != len + 2 || r->pss_key[0] != 'e' || memcmp(r->pss_key + 1, r->sdb_uri, len + 1) != 0)
            faults.push_back(name + ": pss_key is not 'e' + sdb_uri");
        // Only records with the GSDB flag may lack update opcodes.
        if ((r->db_flags & QORM_SDB_FLAG_GSDB) == 0 && (r->num_up_opc == 0 || r->up_opc == nullptr))
            faults.push_back(name + ": non-global record without its update opcodes");
        if (r->up_opc == nullptr && r->num_up_opc != 0) faults.push_back(name + ": opcode count without opcodes");
        if (r->context == nullptr && r->context_len != 0)
            faults.push_back(name + ": context_len " + std::to_string(r->context_len) + " without a context");
        // Slot 0 is not a valid owner. With a maximum of 4 there are 5 entries and ids 1 to 4
        // pass; with no VDC array, entries is 0 and every id is reported.
        if (r->vdc_id == 0 || r->vdc_id >= entries) faults.push_back(name + ": vdc_id outside the VDC array");
    }
    return faults;
}

Faults handler_registry_faults() {
    Faults faults;
    const std::vector<qorm_sdb_mts_msg_info_t *> handlers = filed_handlers(&faults);
    if (handlers.size() != adb_count(qorm_msg_info_db))
        faults.push_back("handler walk reaches " + std::to_string(handlers.size()) + " of " +
                         std::to_string(adb_count(qorm_msg_info_db)));
    for (const qorm_sdb_mts_msg_info_t *h : handlers) {
        qorm_sdb_mts_msg_info_t *found = nullptr;
        qorm_sdb_mts_msg_adb_find(qorm_msg_info_db, h->mts_opc, &found);
        if (found != h) faults.push_back("handler of opcode " + std::to_string(h->mts_opc) + " not filed under it");
        if (h->handler == nullptr || h->msg_type < QORM_MSG_TYPE_UPDATE || h->msg_type > QORM_MSG_TYPE_SHARE_UNSHARE)
            faults.push_back("handler record of opcode " + std::to_string(h->mts_opc) + " is incomplete");
    }
    return faults;
}

// Checks every slot, including 0; without a VDC array the loop does not run and no fault is
// reported.
Faults vdc_faults() {
    Faults faults;
    for (uint32_t v = 0; v < vdc_entries(); ++v) {
        const qorm_vdc_info_t &info = qorm_global_info[v];
        const std::string name = "vdc " + std::to_string(v);
        if (info.num_q != 0 && info.mts_q == nullptr) faults.push_back(name + ": num_q without mts_q");
        if (info.is_subscriber_init_done && info.pss_suffix == nullptr)
            faults.push_back(name + ": initialised without pss_suffix");
        if (info.tokens_pss != 0 && (info.flags & QORM_SBCR_READ_TOKENS) == 0)
            faults.push_back(name + ": tokens store open in LATEST mode");
    }
    return faults;
}

// Counts the blocks that reachable state points to and compares them with the tracker, type by
// type. If two records are filed and one has a context, two live context blocks are reported as 2
// live, 1 held.
Faults accounting_faults() {
    Faults faults;
    const std::vector<qorm_sdb_info_t *> records = filed_records();
    uint32_t keys = 0, opcodes = 0, contexts = 0, queues = 0;
    for (const qorm_sdb_info_t *r : records) {
        keys += r->pss_key != nullptr;
        opcodes += r->up_opc != nullptr;
        contexts += r->context != nullptr;
    }
    for (uint32_t v = 0; v < vdc_entries(); ++v) queues += qorm_global_info[v].mts_q != nullptr;
    // Passes null because handler_registry_faults already reports a repeated opcode.
    const uint32_t handlers = static_cast<uint32_t>(filed_handlers(nullptr).size());
    // Types with a fixed 0 are held by no record or slot, so any live block of them is a fault.
    const struct {
        uint32_t type;
        uint32_t held;
        const char *what;
    } expected[] = {
        {QORM_SDB_MEM_qorm_sdb_info_t, static_cast<uint32_t>(records.size()), "SDB records"},
        {QORM_SDB_MEM_sdb_pss_key_t, keys, "PSS keys"},
        {QORM_SDB_MEM_mts_opc_array_t, opcodes, "opcode arrays"},
        {QORM_SDB_MEM_sdb_context_t, contexts, "contexts"},
        {QORM_SDB_MEM_mts_q_handle_t, queues, "queue arrays"},
        {QORM_SDB_MEM_qorm_sdb_mts_msg_info_t, handlers, "handler records"},
        {QORM_SDB_MEM_qorm_global_info, qorm_global_info != nullptr ? 1u : 0u, "VDC arrays"},
        {QORM_SDB_MEM_char_uri_t, 0, "wait entries"},
        {QORM_SDB_MEM_vdc_share_notif_t, 0, "share notifications"},
        {QORM_SDB_MEM_sharedb_key_str_t, 0, "key texts"},
        {QORM_SDB_MEM_NONE_t, 0, "untyped blocks"},
        {QORM_SDB_MEM_qorm_sdb_id_t, 0, "id blocks"},
        {QORM_SDB_MEM_qorm_sdb_pss_data_t, 0, "PSS data blocks"},
    };
    // Tests for inequality, so a pointer whose block is no longer live is reported as well as a
    // leaked block.
    for (const auto &e : expected)
        if (live(e.type) != e.held)
            faults.push_back(std::string(e.what) + ": " + std::to_string(live(e.type)) + " live blocks of type " +
                             std::to_string(e.type) + ", " + std::to_string(e.held) + " held by the state");
    return faults;
}

// Searches for "(null)", the text common printf implementations write for a null string argument.
Faults null_text_faults() {
    Faults faults;
    for (const qt::DbgRecord &r : qt::dbg_records())
        if (r.text.find("(null)") != std::string::npos) faults.push_back("debug text with a null string: " + r.text);
    for (const qt::HistEvent &e : qt::hist_events())
        if (e.text.find("(null)") != std::string::npos) faults.push_back("event text with a null string: " + e.text);
    return faults;
}

void teardown_library_state() {
    qorm_sdb_walk_sharedb_delete(
        qorm_sdb_sharedb,
        [](qorm_sdb_info_t *record, uintptr_t) -> uint32_t {
            // The record's own sdb_uri is the key for both closing and removal, so destroying it
            // has to come last.
            qorm_sdb_sharedb_close(record->sdb_uri, record);
            qorm_sdb_info_t *removed = nullptr;
            qorm_sdb_sharedb_remove(qorm_sdb_sharedb, record->sdb_uri, &removed);
            // Destroys the record only if the registry handed back this very one; otherwise it may
            // still be filed, and the leak check will report it.
            if (removed == record) qorm_sdb_info_destroy(record);
            return 0;
        },
        0);
    for (uint32_t v = 0; v < vdc_entries(); ++v) qorm_sdb_global_cleanup(static_cast<uint16_t>(v));
}

Faults leak_faults_after_teardown() {
    Faults faults;
    if (adb_count(qorm_sdb_sharedb) != 0)
        faults.push_back(std::to_string(adb_count(qorm_sdb_sharedb)) + " records still filed after teardown");
    const uint32_t handlers = static_cast<uint32_t>(filed_handlers(nullptr).size());
    // Covers every memory type below the maximum, not just those listed in accounting_faults.
    for (uint32_t t = 0; t < QORM_SDB_MEM_MAX; ++t) {
        uint32_t kept = 0;
        if (t == QORM_SDB_MEM_qorm_sdb_mts_msg_info_t) kept = handlers;
        if (t == QORM_SDB_MEM_qorm_global_info) kept = qorm_global_info != nullptr ? 1 : 0;
        if (live(t) != kept)
            faults.push_back(std::to_string(live(t)) + " live blocks of type " + std::to_string(t) + " (" +
                             (test_tracker::type_name(t) ? test_tracker::type_name(t) : "?") + ") after teardown, " + std::to_string(kept) + " kept");
    }
    return faults;
}

Faults state_faults() {
    Faults all;
    // A braced list is evaluated left to right, so faults appear in this order, and every check
    // runs even if an earlier one found something.
    for (Faults part : {registry_faults(), handler_registry_faults(), vdc_faults(), accounting_faults(),
                        null_text_faults()})
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace rel
