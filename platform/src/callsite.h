/*
 * callsite.h - named call sites of the stand-in: call counting and
 * scripted answers (pf_script, pf_calls in testkit.h).
 *
 * Every platform call of the stand-in starts with
 *
 *     static constinit pf::CallSite site("adb_find");
 *     if (auto a = site.enter()) return (uint32_t)*a;
 *
 * The site is constant-initialised (no guard, no constructor order
 * question: calls made from other libraries' ELF constructors work), and
 * binds to the registry entry of its name on its first call. Two sites of
 * one name share one entry. An entry can exist before its site's first
 * call: pf_script creates it by name.
 *
 * Fast path, when nothing is scripted for the call: one load of the
 * entry's `armed` word, one branch, one increment. An unbound site points
 * at a sentinel entry that is always armed, so binding happens on the
 * slow path too.
 *
 * Not thread-safe, like the rest of the test kit.
 */
#ifndef PLATFORM_SRC_CALLSITE_H
#define PLATFORM_SRC_CALLSITE_H

#include <cstdint>
#include <optional>

namespace pf {

struct ScriptList; /* the scripts of one call; callsite.cpp */

/* Hot part of one call's registry entry. */
struct CallEntry {
    uint32_t armed;       /* non-zero: take the slow path (scripts, or unbound) */
    uint64_t calls;       /* calls made so far, scripted ones included */
    ScriptList *scripts;  /* null until the first script */
};

/* The sentinel every site starts on: armed, never counted. */
extern CallEntry g_unbound_entry;

class CallSite {
public:
    /* `name` must outlive the site (a literal). */
    constexpr explicit CallSite(const char *name) noexcept : name_(name), entry_(&g_unbound_entry) {}

    /* Count the call; the scripted answer when a script covers it. */
    std::optional<uint64_t> enter() noexcept {
        CallEntry *e = entry_;
        if (e->armed != 0) [[unlikely]]
            return slow_enter();
        ++e->calls;
        return std::nullopt;
    }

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

}  // namespace pf

#endif
