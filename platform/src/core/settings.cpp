// SPDX-License-Identifier: Apache-2.0
// Platform settings stand-in: per-process integers from PLATFORM_SETTINGS.
#include "platform/platform_inf.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/callsite.h"
#include "core/environment.h"
#include "platform/testkit.h"
#include "core/reset.h"

namespace {

struct Settings {
    bool loaded = false;
    using Values = std::map<std::string, int32_t, std::less<>>;
    Values plain;                                            // key -> value
    std::map<std::string, Values, std::less<>> qualified;    // process -> key -> value
};

// Tests and services set values while the stand-in's own threads (peers,
// receivers) read them: every access holds this lock. Constant-initialised
// and never destroyed, like the map.
constinit std::mutex g_settings_mutex;

// Never destroyed: read from other libraries' destructors too.
Settings *settings_store() noexcept {
    try {
        static Settings *s = new Settings;
        return s;
    } catch (...) {
        return nullptr;
    }
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// An empty process name stands for every process, like a plain item.
void put(Settings &s, std::string_view proc, std::string_view key, int32_t value) {
    if (proc.empty())
        s.plain.insert_or_assign(std::string(key), value);
    else
        s.qualified[std::string(proc)].insert_or_assign(std::string(key), value);
}

// Items are "key=value" or "process:key=value", separated by ';'. Items
// without '=', with an empty key or with a value that is no 32-bit integer
// are skipped; a later item replaces an earlier one of the same name.
void parse_into(Settings &s, std::string_view text) {
    while (!text.empty()) {
        const size_t end = text.find(';');
        const std::string_view item = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = item.substr(0, eq);
        const std::string_view value_text = item.substr(eq + 1);
        std::string_view proc;
        if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
            proc = trim(name.substr(0, colon));
            name = name.substr(colon + 1);
        }
        name = trim(name);
        int32_t value;
        if (name.empty() || !pf::parse_i32(value_text.data(), value_text.size(), &value)) continue;
        put(s, proc, name, value);
    }
}

void load(Settings &s, const char *text) {
    s.plain.clear();
    s.qualified.clear();
    s.loaded = true;
    if (text != nullptr) parse_into(s, text);
}

// The map, loaded from PLATFORM_SETTINGS at first use; the caller holds
// g_settings_mutex.
Settings *settings() noexcept {
    Settings *s = settings_store();
    if (s != nullptr && !s->loaded) {
        try {
            load(*s, pf::env_text("PLATFORM_SETTINGS"));
        } catch (...) {
            // Out of memory: keep what was read; it is not tried again.
        }
    }
    return s;
}

}  // namespace

void pf::reset_settings() noexcept {
    std::lock_guard lock(g_settings_mutex);
    if (Settings *s = settings_store()) {
        s->plain.clear();
        s->qualified.clear();
        s->loaded = false;
    }
}

extern "C" {

int32_t get_integer_from_platform_inf(const char *proc_name, const char *key) {
    PF_CALL_SITE site("get_integer_from_platform_inf");
    if (auto a = site.enter()) return static_cast<int32_t>(*a);
    std::lock_guard lock(g_settings_mutex);
    Settings *s = settings();
    if (s == nullptr || proc_name == nullptr || key == nullptr) return 0;
    try {
        if (auto p = s->qualified.find(std::string_view(proc_name)); p != s->qualified.end()) {
            if (auto it = p->second.find(std::string_view(key)); it != p->second.end()) return it->second;
        }
        auto it = s->plain.find(std::string_view(key));
        return it != s->plain.end() ? it->second : 0;
    } catch (...) {
        return 0;
    }
}

void pf_set_setting(const char *proc, const char *key, int32_t value) {
    std::lock_guard lock(g_settings_mutex);
    Settings *s = settings();
    if (s == nullptr || key == nullptr) return;
    try {
        put(*s, proc != nullptr ? std::string_view(proc) : std::string_view{}, key, value);
    } catch (...) {
    }
}

void pf_settings_load(const char *text) {
    std::lock_guard lock(g_settings_mutex);
    Settings *s = settings_store();
    if (s == nullptr) return;
    try {
        load(*s, text);
    } catch (...) {
    }
}

}  // extern "C"
