// SPDX-License-Identifier: Apache-2.0
/*
 * repl_hook.h - the SDB stand-in's side of replication to the standby
 * supervisor: after every commit a publisher makes, the supervisor link
 * of its host (qorm_supervisor_link, link_daemon.h) is told, when one runs
 * for the platform root.
 *
 * The link listens on <root>/link/repl.sock (a SOCK_SEQPACKET socket) and
 * says, when a publisher connects, whether replication is synchronous and
 * its bound. Asynchronous: the commit is told and the publisher goes on.
 * Synchronous: the publish returns once the link says the standby holds
 * it, or says it does not (the standby is out of sync), or after the bound
 * and a margin when the link says nothing. Without a link, a commit costs
 * nothing more than a look for the socket now and then.
 */
#ifndef PLATFORM_SRC_LINK_REPL_HOOK_H
#define PLATFORM_SRC_LINK_REPL_HOOK_H

#include <cstdint>

namespace pf::link {

/* Messages on repl.sock (big-endian). */
constexpr uint8_t kMsgMode = 'M';      /* link -> publisher: u32 mode (1 async, 2 sync), u32 bound ms */
constexpr uint8_t kMsgCommit = 'C';    /* publisher -> link: u64 id, u64 instance, u64 seq, u8 wait, URI */
constexpr uint8_t kMsgAck = 'A';       /* link -> publisher: u64 id, u8 1 = the standby holds it, 0 = not */
constexpr uint32_t kModeAsync = 1, kModeSync = 2;

/* A commit of `uri` now at (instance, seq); `wait`: a synchronous publish waits for the standby. */
void committed(const char *uri, uint64_t instance, uint64_t seq, bool wait) noexcept;

/* Drop the connection (tests, fork). */
void forget() noexcept;

/* The supervisor state the link keeps in <root>/link/supstate, when there is one. */
bool supstate(uint32_t *state) noexcept;

}  // namespace pf::link

#endif
