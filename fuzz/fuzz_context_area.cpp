// SPDX-License-Identifier: Apache-2.0
// The stand-in's context-area parser: sdb_get_context_buf_n on any bytes,
// the same bytes as a message's payload (sdb_get_context), and the refresh
// that applies them. Accepted lists must lie inside the bytes; refused ones
// leave every output zero.
// The input is the area.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_world.h"
#include "platform/sdb.h"
#include "platform/testkit.h"

namespace {

[[noreturn]] void fault(const char *what) {
    fprintf(stderr, "context area fault: %s\n", what);
    abort();
}

// The bound is the whole input length, while ctx_len may be smaller, because bytes may follow the
// area. On a refusal the check returns before it touches entries, which must then be null.
void check_list(uint32_t rc, sdb_context_entry_t *entries, uint32_t count, uint32_t ctx_len, uint32_t bound) {
    if (rc != 0) {
        if (entries != nullptr || count != 0 || ctx_len != 0) fault("outputs set on failure");
        return;
    }
    if (entries == nullptr) fault("no entry array on success");
    // An input shorter than SDB_AREA_HEADER can't be accepted: no ctx_len is both at least the
    // header and at most the bound.
    if (ctx_len < SDB_AREA_HEADER || ctx_len > bound) fault("area length outside its bound");
    if (count > SDB_AREA_MAX_ENTRIES) fault("too many entries");
    for (uint32_t i = 0; i < count; ++i) {
        const sdb_context_entry_t &e = entries[i];
        if (e.uri == nullptr || e.token == nullptr) fault("entry without uri or token");
        // strnlen stops at SDB_AREA_MAX_URI, so a uri without a terminator gives n equal to that
        // limit and is refused here instead of being read on.
        const size_t n = strnlen(e.uri, SDB_AREA_MAX_URI);
        if (n == 0 || n >= SDB_AREA_MAX_URI) fault("entry uri not a short C string");
        if (e.token->len > SDB_AREA_MAX_TOKEN) fault("token too long");
        if (e.token->len != 0 && e.token->bytes == nullptr) fault("token bytes missing");
        // Reading every token byte makes a bad pointer or length show as a memory error; volatile
        // keeps the unused sum, and so the reads, from being optimised away.
        volatile uint8_t sum = 0;
        for (uint32_t k = 0; k < e.token->len; ++k) sum = sum + e.token->bytes[k];
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const uint8_t *buf = bytes.empty() ? nullptr : bytes.data();
    const auto len = static_cast<uint32_t>(size);

    sdb_context_entry_t *entries = nullptr;
    uint32_t count = 0, ctx_len = 0;
    const uint32_t rc = sdb_get_context_buf_n(buf, len, &entries, &count, &ctx_len);
    check_list(rc, entries, count, ctx_len, len);
    const uint32_t buf_count = count, buf_ctx_len = ctx_len;

    // This is a plain message, not a response to a token query, so no check of issued contexts
    // applies and the outcome must match the buffer form's.
    mts_msg_t msg = fz::make_msg(5001, data, size, fz::kVdc - 1, fz::kVdc);
    sdb_context_entry_t *msg_entries = nullptr;
    uint32_t msg_count = 0, msg_ctx_len = 0;
    const uint32_t msg_rc = sdb_get_context(&msg, &msg_entries, &msg_count, &msg_ctx_len);
    check_list(msg_rc, msg_entries, msg_count, msg_ctx_len, len);
    // Only acceptance is compared, not the two error codes; counts and lengths matter on success
    // alone, since check_list already demands zeros on a refusal.
    if ((msg_rc == 0) != (rc == 0) || (rc == 0 && (msg_count != buf_count || msg_ctx_len != buf_ctx_len)))
        fault("payload and buffer forms disagree");
    // Both refreshes also run on refused areas, and the message form must come before pf_msg_free
    // releases the payload.
    sdb_refresh_context(&msg);
    sdb_refresh_context_buf_n(buf, len);
    pf_msg_free(&msg);
    return 0;
}
