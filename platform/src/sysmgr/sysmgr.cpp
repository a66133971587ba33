// SPDX-License-Identifier: Apache-2.0
// System manager stand-in: who and where the calling service is.
#include "platform/sysmgr.h"

#include <errno.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "link/repl_hook.h"
#include "core/callsite.h"
#include "core/environment.h"
#include "platform/testkit.h"
#include "core/reset.h"
#include "core/service_type.h"

namespace {

constexpr uint16_t kDefaultVdc = 1;
constexpr uint32_t kDefaultSrvType = SYSMGR_VDC_SRV_TYPE_LOCAL;
constexpr uint32_t kDefaultSupstate = SYSMGR_SUPSTATE_ACTIVE;
// No scheme or directory: the library builds "<prefix>_sdb_tokens" and
// places that name itself. Without PLATFORM_FILE_PREFIX each service gets
// its own prefix from its program name, as a real system manager names a
// service's files after the service, so two services never share a store;
// this one is left for a process without a usable name.
constexpr const char *kDefaultPrefix = "qorm_svc";
constexpr size_t kNamePrefixMax = 64;  // "<prefix>_sdb_tokens" stays well inside the library's 128 bytes
constexpr size_t kPrefixSize = 1024;  // longer prefixes are cut
constexpr size_t kUriSize = 1024;     // completed URIs longer than this are cut

// Plain data, constant-initialised: other libraries' ELF constructors may
// ask before any dynamic initialiser of this library has run. `loaded` is
// tested without the mutex on every call; the first load (and the one
// after pf_reset) runs under it, so a peer thread asking at the same time
// sees either nothing loaded or everything.
struct SysState {
    std::atomic<bool> loaded;
    uint16_t vdc;
    uint32_t srv_type;
    uint32_t supstate;
    uint32_t stateless_restart;
    uint32_t heartbeat_disabled;
    char prefix[kPrefixSize];
};

constinit SysState g_sys{};
constinit std::mutex g_load_mutex;

// VDC context of the calling thread; -1 = none (the current VDC).
constinit thread_local int32_t t_ctxt = -1;
constinit thread_local char t_cfg_uri[64] = {};
constinit thread_local char t_uri[kUriSize] = {};

void copy_cut(char *dst, size_t size, const char *src) {
    const size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The program name (argv[0] without its directories, as the library reads
// it for its settings), with every byte but letters, digits, '-' and '_'
// made '_': a name is a file name here, never a path.
void prefix_from_name(char *dst, size_t size) {
    const char *name = program_invocation_short_name;
    size_t n = 0;
    for (; name != nullptr && name[n] != '\0' && n < kNamePrefixMax && n + 1 < size; ++n) {
        const unsigned char c = static_cast<unsigned char>(name[n]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        dst[n] = plain ? static_cast<char>(c) : '_';
    }
    dst[n] = '\0';
    if (n == 0) copy_cut(dst, size, kDefaultPrefix);
}

void load_prefix(SysState &s) {
    const char *env = pf::env_text("PLATFORM_FILE_PREFIX");
    if (env != nullptr)
        copy_cut(s.prefix, sizeof s.prefix, env);
    else
        prefix_from_name(s.prefix, sizeof s.prefix);
}

SysState &sys() {
    if (!g_sys.loaded.load(std::memory_order_acquire)) [[unlikely]] {
        std::lock_guard lock(g_load_mutex);
        if (g_sys.loaded.load(std::memory_order_relaxed)) return g_sys;
        g_sys.vdc = static_cast<uint16_t>(pf::env_u32("PLATFORM_VDC", 0xFFFF, kDefaultVdc));
        g_sys.srv_type = pf::env_u32("PLATFORM_SRV_TYPE", UINT32_MAX, kDefaultSrvType);
        g_sys.supstate = pf::env_u32("PLATFORM_SUPSTATE", UINT32_MAX, kDefaultSupstate);
        g_sys.stateless_restart = pf::env_u32("PLATFORM_STATELESS_RESTART", UINT32_MAX, 0);
        g_sys.heartbeat_disabled = pf::env_u32("PLATFORM_HEARTBEAT_DISABLED", UINT32_MAX, 0);
        load_prefix(g_sys);
        g_sys.loaded.store(true, std::memory_order_release);
    }
    return g_sys;
}

}  // namespace

uint32_t pf::service_type() noexcept { return sys().srv_type; }

void pf::reset_sysmgr() noexcept {
    g_sys.loaded.store(false, std::memory_order_release);
    t_ctxt = -1;
}

extern "C" {

uint16_t sysmgr_vdc_get(void) {
    PF_CALL_SITE site("sysmgr_vdc_get");
    site.record();
    if (auto a = site.enter()) return static_cast<uint16_t>(*a);
    return sys().vdc;
}

uint32_t sysmgr_vdc_srv_type_get(void) {
    PF_CALL_SITE site("sysmgr_vdc_srv_type_get");
    site.record();
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    return sys().srv_type;
}

uint32_t sysmgr_supstate_get(void) {
    PF_CALL_SITE site("sysmgr_supstate_get");
    site.record();
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    // On a supervisor pair the link holds the state the arbiter gave.
    if (uint32_t linked = 0; pf::link::supstate(&linked)) return linked;
    return sys().supstate;
}

uint32_t sysmgr_is_stateless_restart(void) {
    PF_CALL_SITE site("sysmgr_is_stateless_restart");
    site.record();
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    return sys().stateless_restart;
}

uint32_t sysmgr_heartbeat(uint32_t flags) {
    // The heartbeat itself is only counted (pf_calls).
    PF_CALL_SITE site("sysmgr_heartbeat");
    site.record("flags=%u", flags);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    return 0;
}

uint32_t sysmgr_is_heartbeat_disabled(void) {
    PF_CALL_SITE site("sysmgr_is_heartbeat_disabled");
    site.record();
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    return sys().heartbeat_disabled;
}

const char *sysmgr_file_prefix_get(void) {
    PF_CALL_SITE site("sysmgr_file_prefix_get");
    site.record();
    if (auto a = site.enter()) return pf::scripted_text(*a);
    return sys().prefix;
}

const char *sysmgr_running_cfg_uri_get(void) {
    PF_CALL_SITE site("sysmgr_running_cfg_uri_get");
    site.record();
    if (auto a = site.enter()) return pf::scripted_text(*a);
    const unsigned vdc = t_ctxt >= 0 ? static_cast<unsigned>(t_ctxt) : sys().vdc;
    // An SDB of a VDC has one name, however it is formed: completed in its
    // VDC by its own service, or in the volatile form by a service elsewhere.
    if (vdc == 1)
        snprintf(t_cfg_uri, sizeof t_cfg_uri, "volatile:/dev/shm/");
    else
        snprintf(t_cfg_uri, sizeof t_cfg_uri, "volatile:/dev/shm/%u/", vdc);
    return t_cfg_uri;
}

const char *sysmgr_uri_complete(const char *base, const char *middle, const char *uri) {
    PF_CALL_SITE site("sysmgr_uri_complete");
    site.record("base=%s, middle=%s, uri=%s", pf::shown(base), pf::shown(middle), pf::shown(uri));
    if (auto a = site.enter()) return pf::scripted_text(*a);
    // Built aside first: a part may be the previous answer in t_uri.
    char joined[kUriSize];
    size_t used = 0;
    for (const char *part : {base, middle, uri}) {
        if (part == nullptr) continue;
        const size_t n = strnlen(part, sizeof joined - 1 - used);
        memcpy(joined + used, part, n);
        used += n;
    }
    joined[used] = '\0';
    memcpy(t_uri, joined, used + 1);
    return t_uri;
}

uint32_t sysmgr_set_vdc_ctxt(uint16_t vdc) {
    PF_CALL_SITE site("sysmgr_set_vdc_ctxt");
    site.record("vdc=%u", vdc);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    t_ctxt = vdc;
    return 0;
}

uint32_t sysmgr_reset_vdc_ctxt(uint16_t vdc) {
    // Contexts do not nest: leaving one returns the thread to the current VDC.
    PF_CALL_SITE site("sysmgr_reset_vdc_ctxt");
    site.record("vdc=%u", vdc);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    t_ctxt = -1;
    return 0;
}

void pf_set_vdc(uint16_t vdc) { sys().vdc = vdc; }
void pf_set_srv_type(uint32_t srv_type) { sys().srv_type = srv_type; }
void pf_set_supstate(uint32_t state) { sys().supstate = state; }
void pf_set_stateless_restart(uint32_t on) { sys().stateless_restart = on; }
void pf_set_heartbeat_disabled(uint32_t on) { sys().heartbeat_disabled = on; }

void pf_set_file_prefix(const char *prefix) {
    SysState &s = sys();
    if (prefix == nullptr)
        load_prefix(s);
    else
        copy_cut(s.prefix, sizeof s.prefix, prefix);
}

}  // extern "C"
