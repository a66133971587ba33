// SPDX-License-Identifier: Apache-2.0
// pss2_store as the suite's processes see it: the stand-in's own, unless a
// baseline has redirected one store handle to SQLite or Redis. The library
// reaches pss2_store through the dynamic linker, which finds this
// definition first, so its per-message path runs unchanged against either.
#include <dlfcn.h>

#include "platform/pss.h"
#include "suite.h"

namespace {

using StoreFn = uint32_t (*)(uint32_t, const pss2_datum_t *, const pss2_datum_t *);

StoreFn real_store() {
    static const StoreFn fn = reinterpret_cast<StoreFn>(dlsym(RTLD_NEXT, "pss2_store"));
    return fn;
}

uint32_t g_handle = 0;
suite::SqliteStore *g_sqlite = nullptr;
suite::RedisStore *g_redis = nullptr;
uint64_t g_redirected = 0;

}  // namespace

namespace suite {

void redirect_tokens_store(uint32_t handle, SqliteStore *sqlite, RedisStore *redis) {
    g_handle = handle;
    g_sqlite = sqlite;
    g_redis = redis;
    g_redirected = 0;
}

void stop_redirect() { redirect_tokens_store(0, nullptr, nullptr); }

uint64_t redirected_stores() { return g_redirected; }

}  // namespace suite

extern "C" __attribute__((visibility("default"))) uint32_t pss2_store(uint32_t handle, const pss2_datum_t *key,
                                                                      const pss2_datum_t *value) {
    if (handle != g_handle || handle == 0 || (g_sqlite == nullptr && g_redis == nullptr)) [[likely]] {
        const StoreFn fn = real_store();
        return fn != nullptr ? fn(handle, key, value) : PSS_ERR_FAILURE;
    }
    if (key == nullptr || value == nullptr) return PSS_ERR_INVALID;
    ++g_redirected;
    const bool ok = g_sqlite != nullptr ? g_sqlite->put(key->data, key->length, value->data, value->length)
                                        : g_redis->put(key->data, key->length, value->data, value->length);
    return ok ? 0 : PSS_ERR_FAILURE;
}
