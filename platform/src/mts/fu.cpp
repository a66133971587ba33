// SPDX-License-Identifier: Apache-2.0
// Service framework stand-in: the process record and the framework's SDB steps.
#include "platform/fu.h"

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/callsite.h"
#include "core/environment.h"
#include "platform/testkit.h"
#include "core/reset.h"

namespace {

constexpr uint32_t kDefaultUuid = 0x1234;

// URIs this service created as their publisher; never destroyed, asked
// from other threads and destructors too.
struct Created {
    std::mutex mu;
    std::set<std::string, std::less<>> uris;
};

Created *created() noexcept {
    try {
        static auto *c = new Created;
        return c;
    } catch (...) {
        return nullptr;
    }
}

void load_uuid() noexcept { fu_global.uuid = pf::env_u32("PLATFORM_UUID", UINT32_MAX, kDefaultUuid); }

// Before any client library's ELF constructor: the loader runs those of
// a library's dependencies first.
__attribute__((constructor)) void fu_load() { load_uuid(); }

}  // namespace

extern "C" {
fu_global_rec_t fu_global = {0, kDefaultUuid, 0, {0, 0, 0, 0, 0}};
}

void pf::reset_fu() noexcept {
    load_uuid();
    if (Created *c = created()) {
        std::lock_guard lock(c->mu);
        c->uris.clear();
    }
}

extern "C" {

uint32_t fu_create_sdbs(uint16_t vdc) {
    PF_CALL_SITE site("fu_create_sdbs");
    site.record("vdc=%u", vdc);
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    return 0;
}

uint32_t fu_is_sdb_created_by_pblr(const char *uri) {
    PF_CALL_SITE site("fu_is_sdb_created_by_pblr");
    site.record("uri=%s", pf::shown(uri));
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    Created *c = created();
    if (uri == nullptr || c == nullptr) return 0;
    std::lock_guard lock(c->mu);
    return c->uris.find(std::string_view(uri)) != c->uris.end() ? 1 : 0;
}

void pf_set_uuid(uint32_t uuid) { fu_global.uuid = uuid; }

void pf_set_created_by_pblr(const char *uri, int on) {
    Created *c = created();
    if (uri == nullptr || c == nullptr) return;
    std::lock_guard lock(c->mu);
    try {
        if (on != 0)
            c->uris.emplace(uri);
        else if (auto it = c->uris.find(std::string_view(uri)); it != c->uris.end())
            c->uris.erase(it);
    } catch (...) {
    }
}

}  // extern "C"
