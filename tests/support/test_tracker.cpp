// SPDX-License-Identifier: Apache-2.0
// The test memory tracker. Blocks carry a small header with their uuid,
// type and size so frees are charged back exactly.
#include "support/test_tracker.h"

#include <cstdlib>
#include <cstring>

namespace test_tracker {
namespace {

// Marks a header as belonging to a block now handed out; it is written on allocation, checked by
// header_of and cleared just before the memory is released.
constexpr uint32_t kMagic = 0x7E57B10Cu;

// Sits directly in front of the caller's bytes. Its size is a multiple of 16, so the block behind
// it keeps the alignment malloc gave, up to 16 bytes.
struct alignas(16) Header {
    uint32_t magic;
    uint32_t uuid;
    uint32_t type;
    uint32_t size;
};

Stats g_stats;  // zero-initialised static data: valid before main
const char *g_names[kMaxTypes];
uint32_t g_name_count;
const char *g_client;
uint32_t g_uuid;

uint32_t g_countdown;  // 0 = disarmed
bool g_persistent;
// Latched when a persistent countdown runs out; from then on should_fail refuses every request
// until fail_nth is called again.
bool g_failing;
uint32_t g_attempts;
int g_env_fail_type = -2;  // -2 = not read yet, -1 = none

// The environment is read on the first request and remembered, so changing the variable later has
// no effect. atoi turns text that is not a number into 0, which selects type 0.
int env_fail_type() {
    if (g_env_fail_type == -2) {
        const char *v = getenv("TEST_TRACKER_FAIL_TYPE");
        g_env_fail_type = v != nullptr ? atoi(v) : -1;
    }
    return g_env_fail_type;
}

// The type from the environment is tested first and leaves the countdown untouched. After
// fail_nth(2, false) the first request takes the countdown from 2 to 1 and passes, the second
// takes it to 0 and fails, and later ones pass because 0 means disarmed; with `persistent` they
// would go on failing.
bool should_fail(uint32_t type) {
    if (env_fail_type() >= 0 && static_cast<uint32_t>(env_fail_type()) == type) return true;
    if (g_failing) return true;
    if (g_countdown == 0) return false;
    ++g_attempts;
    if (--g_countdown == 0) {
        g_failing = g_persistent;
        return true;
    }
    return false;
}

// Works from the type and size kept in the header, so a release takes off exactly what the
// allocation added, whatever the caller knows about the block.
void charge(Header *h, int sign) {
    // Types past the table share its last slot: type 20 is counted in slot 15, together with the
    // real type 15.
    const uint32_t t = h->type < kMaxTypes ? h->type : kMaxTypes - 1;
    if (sign > 0) {
        ++g_stats.allocs;
        ++g_stats.allocs_by_type[t];
        ++g_stats.live_blocks;
        ++g_stats.live_by_type[t];
        g_stats.live_bytes += h->size;
    } else {
        ++g_stats.frees;
        --g_stats.live_blocks;
        --g_stats.live_by_type[t];
        g_stats.live_bytes -= h->size;
    }
}

// `failed` counts injected refusals only; when malloc itself fails, null is returned and no
// counter moves. The last_* fields likewise change only on success.
void *alloc_block(uint32_t uuid, uint32_t type, uint32_t size) {
    if (should_fail(type)) {
        ++g_stats.failed;
        return nullptr;
    }
    auto *h = static_cast<Header *>(malloc(sizeof(Header) + size));
    if (h == nullptr) return nullptr;
    *h = Header{kMagic, uuid, type, size};
    g_stats.last_size = size;
    g_stats.last_type = type;
    g_stats.last_uuid = uuid;
    if (uuid != 404) ++g_stats.foreign_uuid_allocs;
    charge(h, +1);
    return h + 1;
}

// Steps back over the header that alloc_block put in front. A wrong magic ends the process at
// once, before a foreign pointer could corrupt the counters or reach free.
Header *header_of(void *block) {
    auto *h = static_cast<Header *>(block) - 1;
    if (h->magic != kMagic) abort();  // a block this tracker never gave out
    return h;
}

}  // namespace

const Stats &stats() { return g_stats; }
const char *type_name(uint32_t type) { return type < g_name_count ? g_names[type] : nullptr; }
const char *client_name() { return g_client; }
uint32_t init_uuid() { return g_uuid; }

// Arming starts afresh: clearing g_failing also ends an earlier persistent run, so a count of 0
// disarms fully. A type failing through the environment is not affected.
void fail_nth(uint32_t nth, bool persistent) {
    g_countdown = nth;
    g_persistent = persistent;
    g_failing = false;
    g_attempts = 0;
}

uint32_t attempts_since_armed() { return g_attempts; }

}  // namespace test_tracker

using namespace test_tracker;

extern "C" {

__attribute__((visibility("default"))) uint32_t mtrack_int_init(const char *client, uint32_t uuid,
                                                                 const char **names, uint32_t count) {
    ++g_stats.init_calls;
    g_client = client;
    g_uuid = uuid;
    // Names beyond kMaxTypes are dropped, and type_name gives null for them. Only the pointers are
    // kept, so the strings must outlive their use here.
    g_name_count = count < kMaxTypes ? count : kMaxTypes;
    for (uint32_t i = 0; i < g_name_count; ++i) g_names[i] = names[i];
    return 0;
}

__attribute__((visibility("default"))) uint32_t mtrack_int_uninit(uint32_t) { return 0; }

__attribute__((visibility("default"))) void *mtrack_int_alloc(uint32_t uuid, uint32_t type, uint32_t size,
                                                              uint32_t) {
    return alloc_block(uuid, type, size);
}

// Never resizes in place: a success always moves the block and counts as one allocation and one
// free. On failure the old block stays valid, charged and owned by the caller, as with the
// standard realloc. A null block becomes a new allocation of type 0.
__attribute__((visibility("default"))) void *mtrack_int_realloc(void *block, uint32_t size, uint32_t) {
    if (block == nullptr) return alloc_block(404, 0, size);
    Header *old = header_of(block);
    if (should_fail(old->type)) {
        ++g_stats.failed;
        return nullptr;
    }
    void *fresh = alloc_block(old->uuid, old->type, size);
    if (fresh == nullptr) return nullptr;
    // Copies the smaller of the two sizes: shrinking 100 to 40 or growing 40 to 100 both copy 40
    // bytes, and the grown part is left uninitialised.
    memcpy(fresh, block, old->size < size ? old->size : size);
    charge(old, -1);
    old->magic = 0;
    free(old);
    return fresh;
}

#ifndef TEST_TRACKER_WITHOUT_FREE
__attribute__((visibility("default"))) void mtrack_int_free(void *block, uint32_t) {
    if (block == nullptr) return;
    Header *h = header_of(block);
    // Must come before free, since the type and size to take off are read from the header.
    charge(h, -1);
    h->magic = 0;
    free(h);
}
#endif

__attribute__((visibility("default"))) uint32_t mtrack_int_ignore_alloc_abort(uint32_t) { return 0; }
__attribute__((visibility("default"))) uint32_t mtrack_int_print_stats(uint32_t, uint32_t) { return 7; }
__attribute__((visibility("default"))) uint32_t mtrack_int_print_stats_uuid(uint32_t a, uint32_t b, uint32_t c) {
    return a + b + c;
}
// The result spells the arguments in decimal, 1, 2, 3, 4 giving 1234, so with single digits a
// swapped or dropped argument shows in it.
__attribute__((visibility("default"))) uint32_t mtrack_int_cli_dump_memstats(uint32_t a, uint32_t b, uint32_t c,
                                                                             uint32_t d) {
    return a * 1000 + b * 100 + c * 10 + d;
}
__attribute__((visibility("default"))) uint32_t mtrack_int_cli_detail_dump_memstats(uint32_t, uint32_t) { return 0; }
__attribute__((visibility("default"))) uint32_t mtrack_int_cli_trcbk_dump_memstats(uint32_t, uint32_t) { return 0; }
__attribute__((visibility("default"))) uint32_t mtrack_int_cli_en_trcbk(uint32_t, uint32_t) { return 0; }
__attribute__((visibility("default"))) uint32_t mtrack_int_cli_show_trcbk_count(uint32_t, uint32_t) { return 0; }
__attribute__((visibility("default"))) uint32_t mtrack_int_add_memtypename(uint32_t a, uint32_t b, uint32_t c) {
    return a ^ b ^ c;
}

}  // extern "C"
