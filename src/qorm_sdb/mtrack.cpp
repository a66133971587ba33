// SPDX-License-Identifier: Apache-2.0
// Memory-tracker binding and the allocation layer under the typed allocator.
#include "qorm/qorm_mtrack.h"

#include <dlfcn.h>

#include <cstdlib>

extern "C" {
// Routes allocations to a memory tracker found at run time, or to the C library when there is
// none. mtrack_init looks the tracker's functions up in the running process and sets use_mtrack
// once all are bound; the wrappers test that flag before they go through a pointer. Blocks carry
// no mark of the allocator they came from, so the flag has to be settled before the first
// allocation.
QORM_API uint32_t use_mtrack = 0;
QORM_API mtrack_int_init_t mtrack_init_fn = nullptr;
QORM_API mtrack_int_uninit_t mtrack_uninit_fn = nullptr;
QORM_API mtrack_int_alloc_t mtrack_alloc_fn = nullptr;
QORM_API mtrack_int_realloc_t mtrack_realloc_fn = nullptr;
QORM_API mtrack_int_free_t mtrack_free_fn = nullptr;
QORM_API mtrack_int_ignore_alloc_abort_t mtrack_ignr_alloc_abrt_fn = nullptr;
QORM_API mtrack_int_print_stats_t mtrack_print_stats_fn = nullptr;
QORM_API mtrack_int_print_stats_uuid_t mtrack_print_stats_uuid_fn = nullptr;
QORM_API mtrack_int_cli_dump_memstats_t mtrack_cli_print_stats_uuid_fn = nullptr;
QORM_API mtrack_int_cli_detail_dump_memstats_t mtrack_cli_detail_print_stats_fn = nullptr;
QORM_API mtrack_int_cli_trcbk_dump_memstats_t mtrack_cli_trcbk_print_stats_fn = nullptr;
QORM_API mtrack_int_cli_en_trcbk_t mtrack_cli_en_trcbk_fn = nullptr;
QORM_API mtrack_int_cli_show_trcbk_count_t mtrack_cli_show_trcbk_count_fn = nullptr;
QORM_API mtrack_int_add_memtypename_t mtrack_add_memtypename_fn = nullptr;
}

namespace {

// Largest size whose block size (size + 8) & ~3 still fits 32 bits.
constexpr uint32_t kMaxAllocSize = 0xFFFFFFF7u;

// Rounds down to a multiple of 4 after adding 8, which leaves at least 5 bytes beyond the size
// asked for: 0 gives 8, 7 gives 12 and 8 gives 16. At kMaxAllocSize the sum is exactly 0xFFFFFFFF;
// one more would wrap to 0 and yield an empty block.
constexpr uint32_t block_size(uint32_t size) { return (size + 8u) & ~3u; }

// Leaves the slot untouched when the symbol is missing, and its false result ends the && chain in
// mtrack_init.
template <typename Fn>
bool bind(const char *name, Fn *slot) {
    void *symbol = dlsym(RTLD_DEFAULT, name);
    if (symbol == nullptr) return false;
    *slot = reinterpret_cast<Fn>(symbol);
    return true;
}

}  // namespace

// Without mtrack_int_init nothing else is looked up and the C library stays in use. The tracker is
// initialised before the other symbols are bound, so it may have been started even though
// use_mtrack stays 0.
extern "C" void mtrack_init(const char *client, uint32_t uuid, const char **type_names, uint32_t count) {
    mtrack_init_fn = reinterpret_cast<mtrack_int_init_t>(dlsym(RTLD_DEFAULT, "mtrack_int_init"));
    if (mtrack_init_fn == nullptr) return;
    mtrack_init_fn(client, uuid, type_names, count);

    // In table order; the first one missing leaves tracking off and the
    // pointers after it as they were.
    const bool all = bind("mtrack_int_uninit", &mtrack_uninit_fn) && bind("mtrack_int_alloc", &mtrack_alloc_fn) &&
                     bind("mtrack_int_realloc", &mtrack_realloc_fn) && bind("mtrack_int_free", &mtrack_free_fn) &&
                     bind("mtrack_int_ignore_alloc_abort", &mtrack_ignr_alloc_abrt_fn) &&
                     bind("mtrack_int_print_stats", &mtrack_print_stats_fn) &&
                     bind("mtrack_int_print_stats_uuid", &mtrack_print_stats_uuid_fn) &&
                     bind("mtrack_int_cli_dump_memstats", &mtrack_cli_print_stats_uuid_fn) &&
                     bind("mtrack_int_cli_detail_dump_memstats", &mtrack_cli_detail_print_stats_fn) &&
                     bind("mtrack_int_cli_trcbk_dump_memstats", &mtrack_cli_trcbk_print_stats_fn) &&
                     bind("mtrack_int_cli_en_trcbk", &mtrack_cli_en_trcbk_fn) &&
                     bind("mtrack_int_cli_show_trcbk_count", &mtrack_cli_show_trcbk_count_fn) &&
                     bind("mtrack_int_add_memtypename", &mtrack_add_memtypename_fn);
    if (all) use_mtrack = 1;
}

// An oversized request fails before either allocator is asked. Size 0 still asks for a block of 8
// bytes.
extern "C" void *mtrack_alloc(uint32_t uuid, uint32_t type, uint32_t size) {
    if (size > kMaxAllocSize) return nullptr;
    if (use_mtrack) return mtrack_alloc_fn(uuid, type, block_size(size), 0);
    return malloc(block_size(size));
}

// When the size is refused the old block is left as it was and still belongs to the caller. The
// size passed on is at least 8, so a request for 0 shrinks the block and does not free it.
extern "C" void *mtrack_realloc(void *block, uint32_t size) {
    if (size > kMaxAllocSize) return nullptr;
    if (use_mtrack) return mtrack_realloc_fn(block, block_size(size), 0);
    return realloc(block, block_size(size));
}

extern "C" void mtrack_free(void *block) {
    if (use_mtrack) {
        mtrack_free_fn(block, 0);
        return;
    }
    free(block);
}

extern "C" void mtrack_uninit(uint32_t a) {
    if (use_mtrack) mtrack_uninit_fn(a);
}

// With tracking off this and the other wrappers that return a value answer 0 without calling
// anything.
extern "C" uint32_t mtrack_add_memtypename(uint32_t a, uint32_t b, uint32_t c) {
    return use_mtrack ? mtrack_add_memtypename_fn(a, b, c) : 0;
}

extern "C" uint32_t mtrack_ignore_alloc_abort(uint32_t a) { return use_mtrack ? mtrack_ignr_alloc_abrt_fn(a) : 0; }

extern "C" uint32_t mtrack_print_stats(uint32_t a, uint32_t b) { return use_mtrack ? mtrack_print_stats_fn(a, b) : 0; }

extern "C" uint32_t mtrack_print_stats_uuid(uint32_t a, uint32_t b, uint32_t c) {
    return use_mtrack ? mtrack_print_stats_uuid_fn(a, b, c) : 0;
}

extern "C" uint32_t mtrack_cli_print_stats_uuid(uint32_t a, uint32_t b, uint32_t c) {
    return use_mtrack ? mtrack_cli_print_stats_uuid_fn(a, b, c, 0) : 0;
}

// Shares the tracker function of mtrack_cli_print_stats_uuid, with 0 in the place of the second
// argument.
extern "C" void mtrack_cli_print_stats(uint32_t a, uint32_t b) {
    if (use_mtrack) mtrack_cli_print_stats_uuid_fn(a, 0, b, 0);
}

extern "C" void mtrack_cli_detail_print_stats(uint32_t a, uint32_t b) {
    if (use_mtrack) mtrack_cli_detail_print_stats_fn(a, b);
}

extern "C" void mtrack_cli_trcbk_print_stats(uint32_t a, uint32_t b) {
    if (use_mtrack) mtrack_cli_trcbk_print_stats_fn(a, b);
}

extern "C" void mtrack_cli_show_trcbk_count(uint32_t a, uint32_t b) {
    if (use_mtrack) mtrack_cli_show_trcbk_count_fn(a, b);
}
