/* SPDX-License-Identifier: Apache-2.0 */
/*
 * sdb_proc.h - what the SDB stand-in keeps per process: the SDBs it has
 * open and the context it has applied for each, the tokens already
 * answered SDB_ERR_TRY_AGAIN, and the queues it sends from.
 *
 * Everything here, and every Store (sdb_store.h), is under mutex(): peers
 * run in threads of their own and call the SDB library too. Nothing
 * blocking is done while it is held; messages are sent after it is let go.
 */
#ifndef PLATFORM_SRC_SDB_PROC_H
#define PLATFORM_SRC_SDB_PROC_H

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mts/mts_backend.h"
#include "sdb/sdb_area.h"
#include "sdb/sdb_held.h"
#include "sdb/sdb_store.h"

namespace pf::sdb {

constexpr uint32_t kDefaultLogLimit = 1024;
/* Tokens remembered as answered SDB_ERR_TRY_AGAIN; when full, none is answered so again. */
constexpr size_t kTriedMax = 4096;
/* SAP of the queues the stand-in sends from. */
constexpr uint32_t kStandinSap = pf::mts::kSdbLibrarySap;

struct Proc {
    HeldTable sdbs;
    std::set<std::string> tried; /* URI, NUL, token bytes */
    std::map<uint16_t, uint32_t> senders; /* VDC -> queue */
    uint32_t log_limit = kDefaultLogLimit;
    uint64_t forgotten = 0; /* times sdbs was emptied: a Held found before is gone once it moves */
};

std::mutex &mutex() noexcept;
/* The process's state, never destroyed; null only when memory ran out. Hold mutex(). */
Proc *proc() noexcept;

/* A notification the stand-in sends once the mutex is let go. */
struct Outgoing {
    uint16_t vdc;
    uint32_t opcode;
    std::vector<uint8_t> payload;
};

/*
 * Send each from the stand-in's queue of its VDC (opened on first use, and
 * again when the transport has closed it). Call without the mutex.
 * Returns how many were sent.
 */
uint32_t send_all(const std::vector<Outgoing> &out) noexcept;

/* The stand-in's queue for `vdc`, opened on first use. Hold mutex(). 0 when none can be had. */
uint32_t sender_locked(Proc *p, uint16_t vdc) noexcept;
/* The same, a fresh one when `stale` is the one kept (the transport lost it). Hold mutex(). */
uint32_t renew_sender_locked(Proc *p, uint16_t vdc, uint32_t stale) noexcept;

/*
 * The queue of this process that opens SDBs of `vdc` (0: any): the first
 * it opened serving that VDC, one of the service's SAP (fu_global.sap)
 * first, never the stand-in's own; 0 when it has none.
 */
uint32_t opener_queue(uint16_t vdc) noexcept;

/* Forget everything of the process and close the stand-in's queues (sdb_stub_reset). */
void reset_proc() noexcept;

}  // namespace pf::sdb

#endif
