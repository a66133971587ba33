// SPDX-License-Identifier: Apache-2.0
// Out of memory inside a table call becomes ADB_ERR_NOMEM, never an
// exception through the C interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/adb.h"
#include "platform/testkit.h"

// This executable's operator new, which the stand-in's allocations reach
// too: it can be told to fail once. Dormant unless armed.
static int g_fail_after = -1;  // allocations to let through before one fails; -1: never

void *operator new(std::size_t size) {
    if (g_fail_after == 0) {
        g_fail_after = -1;
        throw std::bad_alloc();
    }
    if (g_fail_after > 0) --g_fail_after;
    if (void *p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

uint32_t hash_fn(const void *k) {
    uint32_t v;
    memcpy(&v, k, sizeof v);
    return v & 7;
}
int equal_fn(const void *a, const void *b) { return memcmp(a, b, 4) == 0 ? 1 : 0; }
int comp_fn(const void *a, const void *b) {
    uint32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return x < y ? -1 : x > y ? 1 : 0;
}

const adb_params_t kParams{ADB_KEY_TYPE_VALUE, 4, hash_fn, equal_fn, comp_fn, 0, 0, nullptr, nullptr, nullptr, nullptr};

TEST(AdbOutOfMemory, NewGivesNull) {
    adb_destroy(adb_new(1, &kParams));  // the call site's own first-call allocation is not the one to fail
    g_fail_after = 0;
    EXPECT_EQ(adb_new(1, &kParams), nullptr);
    g_fail_after = -1;
}

TEST(AdbOutOfMemory, FailedInsertLeavesTheTableAsItWas) {
    pf_reset();
    adb_table_t *table = adb_new(1, &kParams);
    ASSERT_NE(table, nullptr);
    uint32_t one = 1, two = 2;
    const adb_key_desc_t k1{ADB_KEY_TYPE_VALUE, 4, &one}, k2{ADB_KEY_TYPE_VALUE, 4, &two};
    ASSERT_EQ(adb_insert(table, &k1, &one), 0u);

    g_fail_after = 0;
    EXPECT_EQ(adb_insert(table, &k2, &two), ADB_ERR_NOMEM);
    g_fail_after = -1;

    EXPECT_EQ(adb_count(table), 1u);
    void *record = nullptr;
    EXPECT_EQ(adb_find(table, &k2, &record), ADB_ERR_NOT_FOUND);
    EXPECT_EQ(adb_insert(table, &k2, &two), 0u);  // memory back: works again
    EXPECT_EQ(adb_count(table), 2u);
    adb_destroy(table);
}

}  // namespace
