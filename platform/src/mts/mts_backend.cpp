// SPDX-License-Identifier: Apache-2.0
// The process's transport backend, and the settings the transport reads.
#include "mts/mts_backend.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/debug_note.h"
#include "core/environment.h"
#include "mts/xproc/mts_xproc.h"
#include "platform/platform_inf.h"
#include "core/root.h"

namespace pf::mts {

namespace {

/*
 * The cross-process transport unless PLATFORM_MTS=inproc: services are
 * separate processes, and queues that only one process sees would leave
 * two of them waiting for each other without a word. The in-process one
 * is for tests that ask for it.
 */
bool cross_process() noexcept {
    const char *v = pf::env_text("PLATFORM_MTS");
    if (v != nullptr && strcmp(v, "inproc") == 0) return false;
    if (v != nullptr && *v != '\0' && strcmp(v, "xproc") != 0)
        debug_note("mts: PLATFORM_MTS=%s is neither \"xproc\" nor \"inproc\": cross-process transport\n", v);
    return true;
}

bool g_xproc = false;  // set with the backend's choice

std::atomic<bool> g_told_no_receiver{false};
std::atomic<bool> g_told_full{false};
std::atomic<bool> g_told_no_requester{false};

// What a process on this transport can reach, for the notes below.
void describe_reach(char *out, size_t size) {
    if (g_xproc)
        snprintf(out, size,
                 "cross-process transport under platform root %s; processes with another PLATFORM_ROOT or with "
                 "PLATFORM_MTS=inproc are not reachable",
                 platform_root());
    else
        snprintf(out, size,
                 "in-process transport (PLATFORM_MTS=inproc): only this process's queues are reachable, other "
                 "processes never see its messages");
}

// True the first time only, for each kind of note.
bool first(std::atomic<bool> &told) { return !told.exchange(true, std::memory_order_relaxed); }

}  // namespace

Backend *backend() noexcept {
    // The one place that picks a backend, once per process: every caller
    // stays unchanged. Never destroyed: calls keep coming from other
    // libraries' destructors.
    static const bool xproc = g_xproc = cross_process();
    if (xproc) return xproc_backend();
    try {
        static Backend *b = make_inproc_backend();
        return b;
    } catch (...) {
        return nullptr;
    }
}

void note_notify(const Notice &n, int err, int32_t receivers) noexcept {
    if (receivers < 0 || !debug_note_wanted()) return;
    char reach[512];
    if (err == ENOBUFS && first(g_told_full)) {
        describe_reach(reach, sizeof reach);
        debug_note("mts: a notification of opcode %u from queue %u met a full receiving queue and was not "
                   "delivered there (it holds \"mts_queue_depth\" messages not yet dropped); %s\n",
                   n.opcode, n.queue, reach);
        return;
    }
    if (receivers != 0 || err != 0 || !first(g_told_no_receiver)) return;
    QueueConfig c;
    Backend *b = backend();
    unsigned vdc = n.vdc;
    if (vdc == 0 && b != nullptr && b->config(n.queue, &c)) vdc = c.vdc;
    describe_reach(reach, sizeof reach);
    debug_note("mts: the first notification that reached no receiver: opcode %u from queue %u (VDC %u); no other "
               "open queue serving VDC %u has the opcode registered (mts_options_set, bit 0x10)%s; %s\n",
               n.opcode, n.queue, vdc, vdc, n.n_also != 0 ? ", nor is any queue it named open" : "", reach);
}

void note_respond(uint32_t queue, uint32_t opcode, int err) noexcept {
    if (err != EHOSTUNREACH || !debug_note_wanted() || !first(g_told_no_requester)) return;
    char reach[512];
    describe_reach(reach, sizeof reach);
    debug_note("mts: the first response that found no requester: opcode %u from queue %u; the requesting queue "
               "is closed or its process has gone; %s\n",
               opcode, queue, reach);
}

int32_t setting(const char *key) noexcept {
    // The process name as the client library reads it: the last component
    // of the first command-line word, at most 30 characters.
    static const struct Name {
        char text[31];
        Name() noexcept {
            memset(text, 0, sizeof text);
            strncpy(text, program_invocation_short_name, sizeof text - 1);
        }
    } name;
    return get_integer_from_platform_inf(name.text, key);
}

}  // namespace pf::mts
