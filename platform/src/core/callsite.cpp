// SPDX-License-Identifier: Apache-2.0
// Call sites, their scripts and the call log: the engine behind
// pf_script, pf_calls and pf_record_calls.
#include "core/callsite.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/testkit.h"
#include "core/reset.h"

namespace pf {

// Armed so that a site's first call takes the slow path and binds.
constinit CallEntry g_unbound_entry{1, 0, nullptr};

constinit std::atomic<uint32_t> g_recording{0};

// One pf_script. Counted down per call rather than stored as call numbers,
// so pf_calls_reset does not move scripts that are waiting.
struct Script {
    uint32_t skip;     // calls still to pass before the script applies
    uint32_t left;     // calls it still answers, unless forever
    bool forever;
    uint64_t answer;
};

struct ScriptList {
    std::vector<Script> scripts;
    uint64_t fired = 0;  // calls a script answered since the counters were zeroed

    // Advance every script by one call. Where scripts overlap, the one
    // scripted last answers.
    std::optional<uint64_t> next_answer() {
        std::optional<uint64_t> answer;
        for (Script &s : scripts) {
            if (s.skip != 0) {
                --s.skip;
                continue;
            }
            answer = s.answer;
            if (!s.forever) --s.left;
        }
        std::erase_if(scripts, [](const Script &s) { return !s.forever && s.skip == 0 && s.left == 0; });
        return answer;
    }
};

namespace {

struct Node {
    CallEntry entry{0, 0, nullptr};
    ScriptList list;
};

struct Registry {
    std::unordered_map<std::string, std::unique_ptr<Node>> nodes;

    Node *find(const char *name) const {
        auto it = nodes.find(name);
        return it != nodes.end() ? it->second.get() : nullptr;
    }

    Node *find_or_create(const char *name) {
        auto &slot = nodes[name];
        if (!slot) {
            slot = std::make_unique<Node>();
            slot->entry.scripts = &slot->list;
        }
        return slot.get();
    }
};

// Guards the registry, every script list and the call log. Constant-
// initialised and never destroyed, like the registry.
constinit std::mutex g_mutex;

// The latest PF_MAX_RECORDS call texts. A deque, so that appending and
// dropping the oldest leave the other texts where pf_call_log_at found them.
std::deque<std::string> *call_log() noexcept {
    try {
        static auto *log = new std::deque<std::string>;
        return log;
    } catch (...) {
        return nullptr;
    }
}

void append(std::string &&text) noexcept {
    std::lock_guard lock(g_mutex);
    std::deque<std::string> *log = call_log();
    if (log == nullptr) return;
    try {
        if (log->size() >= PF_MAX_RECORDS) log->pop_front();
        log->push_back(std::move(text));
    } catch (...) {
        // Out of memory in a test: the call goes unlogged.
    }
}

void vrecord(const char *name, const char *format, va_list args) noexcept {
    try {
        std::string text(name);
        text += '(';
        char small[160];
        va_list again;
        va_copy(again, args);
        const int n = vsnprintf(small, sizeof small, format, args);
        if (n >= static_cast<int>(sizeof small)) {
            const size_t at = text.size();
            text.resize(at + static_cast<size_t>(n) + 1);
            vsnprintf(text.data() + at, static_cast<size_t>(n) + 1, format, again);
            text.resize(at + static_cast<size_t>(n));
        } else if (n > 0) {
            text.append(small, static_cast<size_t>(n));
        }
        va_end(again);
        text += ')';
        append(std::move(text));
    } catch (...) {
    }
}

// Every site declared with PF_CALL_SITE lies in this section; the linker
// marks its bounds. Hidden: the stand-in's own sites, not another
// library's of the same section name.
extern "C" CallSite __start_pf_call_sites[] __attribute__((weak, visibility("hidden")));
extern "C" CallSite __stop_pf_call_sites[] __attribute__((weak, visibility("hidden")));

// The distinct names of the stand-in's call sites, sorted; read once from
// the section. Under g_mutex.
const std::vector<std::string_view> *site_names() noexcept {
    try {
        static const auto *names = [] {
            std::set<std::string_view> distinct;
            for (const CallSite *s = __start_pf_call_sites; s != nullptr && s < __stop_pf_call_sites; ++s)
                distinct.insert(s->name());
            return new std::vector<std::string_view>(distinct.begin(), distinct.end());
        }();
        return names;
    } catch (...) {
        return nullptr;
    }
}

bool is_site(const char *call) noexcept {
    const std::vector<std::string_view> *names = site_names();
    return names != nullptr && std::binary_search(names->begin(), names->end(), std::string_view(call));
}

// Never destroyed: calls keep coming from other libraries' destructors.
Registry *registry() noexcept {
    try {
        static Registry *r = new Registry;
        return r;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void record_call(const char *name, const char *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    vrecord(name, format, args);
    va_end(args);
}

void record_call_bare(const char *name) noexcept {
    try {
        append(std::string(name) + "()");
    } catch (...) {
    }
}

#if !(defined(__GNUC__) && !defined(__clang__))
void CallSite::record(const char *format, ...) const noexcept {
    if (!recording()) return;
    va_list args;
    va_start(args, format);
    vrecord(name_, format, args);
    va_end(args);
}
#endif

// `armed` and `entry_` are written here under the mutex and read without
// it on the fast path, hence the atomic_refs on both sides.
std::optional<uint64_t> CallSite::slow_enter() noexcept {
    std::lock_guard lock(g_mutex);
    CallEntry *e = entry_;
    if (e == &g_unbound_entry) {
        Registry *r = registry();
        if (r == nullptr) return std::nullopt;
        try {
            e = &r->find_or_create(name_)->entry;
        } catch (...) {
            return std::nullopt;  // unbound: tried again on the next call
        }
        std::atomic_ref<CallEntry *>(entry_).store(e, std::memory_order_release);
    }
    std::atomic_ref<uint64_t>(e->calls).fetch_add(1, std::memory_order_relaxed);
    if (std::atomic_ref<uint32_t>(e->armed).load(std::memory_order_relaxed) == 0) return std::nullopt;
    std::optional<uint64_t> answer = e->scripts->next_answer();
    if (answer) ++e->scripts->fired;
    std::atomic_ref<uint32_t>(e->armed).store(e->scripts->scripts.empty() ? 0 : 1, std::memory_order_relaxed);
    return answer;
}

void reset_call_sites() noexcept {
    pf_script_clear(nullptr);
    pf_calls_reset();
    pf_record_calls(0);
    pf_call_log_clear();
}

}  // namespace pf

extern "C" {

uint32_t pf_script(const char *call, uint32_t first, uint32_t count, uint64_t answer) {
    std::lock_guard lock(pf::g_mutex);
    if (call == nullptr || !pf::is_site(call)) return PF_ERR_UNKNOWN_CALL;
    pf::Registry *r = pf::registry();
    if (r == nullptr) return PF_ERR_NO_MEMORY;
    try {
        pf::Node *n = r->find_or_create(call);
        n->list.scripts.push_back(pf::Script{first != 0 ? first - 1 : 0, count, count == 0, answer});
        std::atomic_ref<uint32_t>(n->entry.armed).store(1, std::memory_order_relaxed);
    } catch (...) {
        return PF_ERR_NO_MEMORY;  // the call stays unscripted
    }
    return 0;
}

uint32_t pf_faults_fired(const char *call) {
    std::lock_guard lock(pf::g_mutex);
    pf::Registry *r = pf::registry();
    if (r == nullptr) return 0;
    uint64_t fired = 0;
    try {
        if (call == nullptr) {
            for (auto &kv : r->nodes) fired += kv.second->list.fired;
        } else if (const pf::Node *n = r->find(call)) {
            fired = n->list.fired;
        }
    } catch (...) {
        return 0;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(fired, UINT32_MAX));
}

size_t pf_call_site_count(void) {
    std::lock_guard lock(pf::g_mutex);
    const auto *names = pf::site_names();
    return names != nullptr ? names->size() : 0;
}

const char *pf_call_site_at(size_t index) {
    std::lock_guard lock(pf::g_mutex);
    const auto *names = pf::site_names();
    // Each name is a site's literal, so it is terminated.
    return names != nullptr && index < names->size() ? (*names)[index].data() : nullptr;
}

void pf_script_clear(const char *call) {
    std::lock_guard lock(pf::g_mutex);
    pf::Registry *r = pf::registry();
    if (r == nullptr) return;
    auto clear = [](pf::Node &n) {
        n.list.scripts.clear();
        std::atomic_ref<uint32_t>(n.entry.armed).store(0, std::memory_order_relaxed);
    };
    if (call == nullptr) {
        for (auto &kv : r->nodes) clear(*kv.second);
        return;
    }
    try {
        if (pf::Node *n = r->find(call)) clear(*n);
    } catch (...) {
    }
}

uint32_t pf_calls(const char *call) {
    std::lock_guard lock(pf::g_mutex);
    pf::Registry *r = pf::registry();
    if (call == nullptr || r == nullptr) return 0;
    try {
        pf::Node *n = r->find(call);
        if (n == nullptr) return 0;
        const uint64_t calls = std::atomic_ref<uint64_t>(n->entry.calls).load(std::memory_order_relaxed);
        return static_cast<uint32_t>(std::min<uint64_t>(calls, UINT32_MAX));
    } catch (...) {
        return 0;
    }
}

void pf_calls_reset(void) {
    std::lock_guard lock(pf::g_mutex);
    pf::Registry *r = pf::registry();
    if (r == nullptr) return;
    for (auto &kv : r->nodes) {
        std::atomic_ref<uint64_t>(kv.second->entry.calls).store(0, std::memory_order_relaxed);
        kv.second->list.fired = 0;
    }
}

void pf_record_calls(int on) { pf::g_recording.store(on != 0 ? 1 : 0, std::memory_order_relaxed); }

size_t pf_call_log_count(void) {
    std::lock_guard lock(pf::g_mutex);
    const std::deque<std::string> *log = pf::call_log();
    return log != nullptr ? log->size() : 0;
}

const char *pf_call_log_at(size_t index) {
    std::lock_guard lock(pf::g_mutex);
    const std::deque<std::string> *log = pf::call_log();
    return log != nullptr && index < log->size() ? (*log)[index].c_str() : nullptr;
}

void pf_call_log_clear(void) {
    std::lock_guard lock(pf::g_mutex);
    if (std::deque<std::string> *log = pf::call_log()) log->clear();
}

}  // extern "C"
