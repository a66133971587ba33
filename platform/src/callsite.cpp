// Call sites and their scripts: the engine behind pf_script and pf_calls.
#include "callsite.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/testkit.h"
#include "reset.h"

namespace pf {

// Armed so that a site's first call takes the slow path and binds.
constinit CallEntry g_unbound_entry{1, 0, nullptr};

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

std::optional<uint64_t> CallSite::slow_enter() noexcept {
    CallEntry *e = entry_;
    if (e == &g_unbound_entry) {
        Registry *r = registry();
        if (r == nullptr) return std::nullopt;
        try {
            e = &r->find_or_create(name_)->entry;
        } catch (...) {
            return std::nullopt;  // unbound: tried again on the next call
        }
        entry_ = e;
    }
    ++e->calls;
    if (e->armed == 0) return std::nullopt;
    std::optional<uint64_t> answer = e->scripts->next_answer();
    e->armed = e->scripts->scripts.empty() ? 0 : 1;
    return answer;
}

void reset_call_sites() noexcept {
    pf_script_clear(nullptr);
    pf_calls_reset();
}

}  // namespace pf

extern "C" {

void pf_script(const char *call, uint32_t first, uint32_t count, uint64_t answer) {
    pf::Registry *r = pf::registry();
    if (call == nullptr || r == nullptr) return;
    try {
        pf::Node *n = r->find_or_create(call);
        n->list.scripts.push_back(pf::Script{first != 0 ? first - 1 : 0, count, count == 0, answer});
        n->entry.armed = 1;
    } catch (...) {
        // Out of memory in a test: the call simply stays unscripted.
    }
}

void pf_script_clear(const char *call) {
    pf::Registry *r = pf::registry();
    if (r == nullptr) return;
    auto clear = [](pf::Node &n) {
        n.list.scripts.clear();
        n.entry.armed = 0;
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
    pf::Registry *r = pf::registry();
    if (call == nullptr || r == nullptr) return 0;
    try {
        const pf::Node *n = r->find(call);
        return n != nullptr ? static_cast<uint32_t>(std::min<uint64_t>(n->entry.calls, UINT32_MAX)) : 0;
    } catch (...) {
        return 0;
    }
}

void pf_calls_reset(void) {
    pf::Registry *r = pf::registry();
    if (r == nullptr) return;
    for (auto &kv : r->nodes) kv.second->entry.calls = 0;
}

}  // extern "C"
