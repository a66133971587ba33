/* SPDX-License-Identifier: Apache-2.0 */
/*
 * callsite.h - named call sites of the stand-in: call counting, scripted
 * answers (pf_script, pf_calls) and the call log (pf_record_calls), all
 * in testkit.h.
 *
 * Every platform call of the stand-in starts with
 *
 *     PF_CALL_SITE site("mts_options_set");
 *     site.record("q=%u, opc=%u, opt=%d", queue, opcode, options);
 *     if (auto a = site.enter()) return (int32_t)*a;
 *
 * record() appends "mts_options_set(q=3, opc=100, opt=17)" to the call
 * log while recording is on, and formats nothing otherwise; a call
 * without arguments uses record() and logs "name()". The format is
 * checked like printf's. Record before enter(), so scripted calls are
 * logged too.
 *
 * PF_CALL_SITE declares the site as a static local and files it in the
 * pf_call_sites section, so every site of the stand-in is known from load
 * on, whether it has been called or not: pf_script refuses other names,
 * and pf_call_site_at lists them (testkit.h). Declare every site with it.
 *
 * The site is constant-initialised (no guard, no constructor order
 * question: calls made from other libraries' ELF constructors work), and
 * binds to the registry entry of its name on its first call. Two sites of
 * one name share one entry. An entry can exist before its site's first
 * call: pf_script creates it by name.
 *
 * Fast path, when nothing is scripted for the call and recording is off:
 * one load of the recording switch, one load of the entry's `armed`
 * word, two branches, one increment. An unbound site points at a
 * sentinel entry that is always armed, so binding happens on the slow
 * path too.
 *
 * Threads. Calls may come from several threads (a test's peer thread
 * talks to the transport while the library waits in it). The slow path
 * (binding, scripts) and the call log are under one mutex; the fast path
 * takes none: its loads and the counter are relaxed atomics, so two
 * threads entering the same site at once may lose one count. Scripting
 * while another thread is inside the stand-in is the test's own race.
 */
#ifndef PLATFORM_SRC_CALLSITE_H
#define PLATFORM_SRC_CALLSITE_H

#include <atomic>
#include <cstdint>
#include <optional>

namespace pf {

struct ScriptList; /* the scripts of one call; callsite.cpp */

/* A call site of the stand-in, listed in the pf_call_sites section. */
#define PF_CALL_SITE [[gnu::used, gnu::section("pf_call_sites")]] static constinit pf::CallSite

/* Hot part of one call's registry entry. */
struct CallEntry {
    uint32_t armed;       /* non-zero: take the slow path (scripts, or unbound) */
    uint64_t calls;       /* calls made so far, scripted ones included */
    ScriptList *scripts;  /* null until the first script */
};

/* The sentinel every site starts on: armed, never counted. */
extern CallEntry g_unbound_entry;

/* Non-zero while pf_record_calls is on. */
extern std::atomic<uint32_t> g_recording;

inline bool recording() noexcept { return g_recording.load(std::memory_order_relaxed) != 0; }

/* Append "name(<formatted>)" / "name()" to the call log. */
void record_call(const char *name, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));
void record_call_bare(const char *name) noexcept;

class CallSite {
public:
    /* `name` must outlive the site (a literal). */
    constexpr explicit CallSite(const char *name) noexcept : name_(name), entry_(&g_unbound_entry) {}

    /* Count the call; the scripted answer when a script covers it. */
    std::optional<uint64_t> enter() noexcept {
        CallEntry *e = std::atomic_ref<CallEntry *>(entry_).load(std::memory_order_acquire);
        if (std::atomic_ref<uint32_t>(e->armed).load(std::memory_order_relaxed) != 0) [[unlikely]]
            return slow_enter();
        std::atomic_ref<uint64_t> calls(e->calls);
        calls.store(calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return std::nullopt;
    }

    /* Log the call with its arguments while recording is on. */
#if defined(__GNUC__) && !defined(__clang__)
    /* Inlined into the caller so that, off, it costs a load and a branch. */
    [[gnu::always_inline, gnu::format(printf, 2, 3)]] inline void record(const char *format, ...) const noexcept {
        if (recording()) [[unlikely]]
            record_call(name_, format, __builtin_va_arg_pack());
    }
#else
    void record(const char *format, ...) const noexcept __attribute__((format(printf, 2, 3)));
#endif
    void record() const noexcept {
        if (recording()) [[unlikely]]
            record_call_bare(name_);
    }

    const char *name() const noexcept { return name_; }

private:
    std::optional<uint64_t> slow_enter() noexcept;

    const char *name_;
    CallEntry *entry_;
};

/*
 * A scripted answer given for a call that returns a text: the answer is
 * the text's address, and 0 stands for "" since those calls never return
 * null.
 */
inline const char *scripted_text(uint64_t answer) noexcept {
    return answer != 0 ? reinterpret_cast<const char *>(static_cast<uintptr_t>(answer)) : "";
}

/* A text argument for a record: never null. */
inline const char *shown(const char *text) noexcept { return text != nullptr ? text : "(null)"; }

}  // namespace pf

#endif
