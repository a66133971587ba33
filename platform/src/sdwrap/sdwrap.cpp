// SPDX-License-Identifier: Apache-2.0
// Event history and debug output stand-in: everything sent is kept for tests.
#include "platform/sdwrap.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/callsite.h"
#include "core/debug_note.h"
#include "core/environment.h"
#include "platform/testkit.h"
#include "core/reset.h"

extern "C" {
// Keeps debug records, printed texts and history events in memory, and answers whether a debug
// level is on. The sdwrap entry points first ask their call site, and a value from site.enter() is
// returned in place of doing the work. Otherwise they work on the single SdState from sd(), where
// new entries pass through push_bounded into one of three deques, and the pf_ functions read those
// deques back by index. Levels come from two sources, the test kit's lists and the environment,
// and the environment is read when a printer level or a printed text first needs it. Allocation
// failures are swallowed, so a record may be lost but no exception reaches a C caller.
sdwrap_modname_t sdwrap_dbg_modname = {"qorm_platform"};
}

namespace {

// Records sit in deques: appending and dropping the oldest leave the
// other elements in place, so pointers handed to tests stay valid.
struct DbgEntry {
    // rec.text must point into the text beside it, and is set only once the entry sits in its
    // deque: moving a short string changes the address of its characters.
    pf_dbg_record_t rec;
    std::string text;
};

struct HistEntry {
    pf_hist_event_t ev;
    std::string text;
};

struct SdState {
    std::vector<uint32_t> channel_levels;  // few levels: a linear search is cheapest
    // Asked by sdwrap_chk_int and the platform notes, while channel_levels answers only
    // sdwrap_hist_event_subtype_check. Neither list filters what sdwrap_hist_event or buginf
    // stores.
    std::vector<uint32_t> printer_levels;
    std::deque<DbgEntry> dbg;
    std::deque<std::string> buginf;
    std::deque<HistEntry> hist;
    std::set<std::pair<uint32_t, uint32_t>> registered;  // (uuid, inst)
    // What the environment asks for, read once (again after pf_reset)
    // under env_mutex; the transport asks from any thread. The fields
    // below env_read are written only before it is set.
    std::atomic<bool> env_read{false};
    std::mutex env_mutex;
    bool to_stderr = false;             // PLATFORM_DEBUG_STDERR, or implied by PLATFORM_DEBUG
    bool env_all = false;               // PLATFORM_DEBUG: printer levels turned on without the test kit
    std::vector<uint32_t> env_levels;
};

// Never destroyed: other libraries log from their destructors.
SdState *sd() noexcept {
    try {
        // If the allocation throws, the static stays uninitialised and the next call tries again,
        // so every caller has to cope with null.
        static SdState *s = new SdState;
        return s;
    } catch (...) {
        return nullptr;
    }
}

// Asked before every debug line a caller might write: the usual answer,
// no level on at all, comes before any search.
[[gnu::always_inline]] inline bool has_level(const std::vector<uint32_t> &levels, uint32_t level) {
    if (levels.empty()) [[likely]]
        return false;
    return std::find(levels.begin(), levels.end(), level) != levels.end();
}

void set_level(std::vector<uint32_t> &levels, uint32_t level, bool on) {
    // Erasing first keeps a level in the list at most once, so enabling it twice and disabling it
    // once leaves it off.
    std::erase(levels, level);
    if (on) levels.push_back(level);
}

// Returns the stored element so that the caller can set pointers into it. At PF_MAX_RECORDS the
// oldest entry goes first: pointers to it die, and what was at index 1 is then at index 0.
template <class T>
T &push_bounded(std::deque<T> &records, T &&value) {
    if (records.size() >= PF_MAX_RECORDS) records.pop_front();
    return records.emplace_back(std::move(value));
}

// Index 0 is the oldest record still kept; an index past the end gives null.
template <class T>
const T *at(const std::deque<T> &records, size_t index) {
    return index < records.size() ? &records[index] : nullptr;
}

/*
 * PLATFORM_DEBUG, read once (again after pf_reset): a comma-separated
 * list of printer levels, by number or by name: "error" (100), "debug"
 * (101), "platform" (the stand-in's own notes), "all" (every level).
 * Unknown items are skipped. Any level turned on this way also sends the
 * printer's texts to standard error, since nothing else would show them.
 */
void read_env_levels(SdState &s) {
    s.env_all = false;
    s.env_levels.clear();
    const char *v = pf::env_text("PLATFORM_DEBUG");
    // With "error,205" the first item has length 5 and adds 100; p then steps over the comma,
    // "205" adds 205, and p stops on the terminator.
    for (const char *p = v; p != nullptr && *p != '\0';) {
        const char *end = strchr(p, ',');
        const size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        const std::string item(p, len);
        uint32_t level = 0;
        if (item == "all")
            s.env_all = true;
        else if (item == "error")
            s.env_levels.push_back(100);
        else if (item == "debug")
            s.env_levels.push_back(101);
        else if (item == "platform")
            s.env_levels.push_back(SDWRAP_LEVEL_PLATFORM);
        else if (pf::parse_u32(item.data(), item.size(), 0xFFFFFFFFu, &level))
            s.env_levels.push_back(level);
        p += len;
        // Only a comma is stepped over, so p never passes the terminator after the last item.
        if (*p == ',') ++p;
    }
    // When this variable has a text, it decides alone: anything but exactly "1" keeps standard
    // error quiet, even with PLATFORM_DEBUG set to "all".
    const char *e = pf::env_text("PLATFORM_DEBUG_STDERR");
    if (e != nullptr)
        s.to_stderr = strcmp(e, "1") == 0;
    else
        s.to_stderr = s.env_all || !s.env_levels.empty();
}

void read_env_once(SdState &s) {
    std::lock_guard<std::mutex> hold(s.env_mutex);
    // A thread that waited for the mutex while another one parsed finds the flag set and leaves.
    // Relaxed is enough here because the mutex already orders the two.
    if (s.env_read.load(std::memory_order_relaxed)) return;
    try {
        read_env_levels(s);
    } catch (...) {
        // A half-read list is dropped, and the flag is still set below, so a failed read is not
        // tried again until the next reset.
        s.env_all = false;
        s.env_levels.clear();
    }
    // Must come last: the release pairs with the acquire in read_env, so a thread that sees true
    // also sees the finished fields and may read them without the mutex.
    s.env_read.store(true, std::memory_order_release);
}

[[gnu::always_inline]] inline void read_env(SdState &s) {
    if (!s.env_read.load(std::memory_order_acquire)) [[unlikely]]
        read_env_once(s);
}

[[gnu::always_inline]] inline bool env_wants(SdState &s, uint32_t level) {
    read_env(s);
    return s.env_all || has_level(s.env_levels, level);
}

// The environment can only add levels: disabling one through pf_dbg_printer_enable leaves it on if
// PLATFORM_DEBUG names it.
[[gnu::always_inline]] inline bool printer_on(SdState &s, uint32_t level) { return has_level(s.printer_levels, level) || env_wants(s, level); }

// Reads the environment itself because buginf gets here without having asked about any level.
bool debug_to_stderr(SdState &s) {
    read_env(s);
    return s.to_stderr;
}

void print(SdState &s, std::string &&text) {
    // Written before the move below, which takes the text away. The text is recorded whether or
    // not it is shown.
    if (debug_to_stderr(s)) fputs(text.c_str(), stderr);
    push_bounded(s.buginf, std::move(text));
}

}  // namespace

void pf::reset_sdwrap() noexcept {
    SdState *s = sd();
    if (s == nullptr) return;
    s->channel_levels.clear();
    s->printer_levels.clear();
    // Only marks the settings as stale; the next question that needs them parses the variables
    // again.
    s->env_read.store(false, std::memory_order_release);
    pf_records_clear();
}

extern "C" {

// Zero means the level is on, the reverse of sdwrap_chk_int. The environment's levels play no part
// here.
uint32_t sdwrap_hist_event_subtype_check(uint32_t, uint32_t level) {
    PF_CALL_SITE site("sdwrap_hist_event_subtype_check");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    SdState *s = sd();
    return s != nullptr && has_level(s->channel_levels, level) ? 0 : 1;
}

uint32_t sdwrap_hist_event(uint32_t channel, uint32_t length, const void *record) {
    PF_CALL_SITE site("sdwrap_hist_event");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    SdState *s = sd();
    if (s == nullptr) return 0;
    // A record is a u32 level and a text; nothing past `length` is read,
    // and a text without terminator inside `length` is taken whole.
    try {
        // A null record, or one shorter than the four bytes of the level, is still kept, with
        // level 0 and an empty text.
        DbgEntry e{{channel, length, 0, nullptr}, {}};
        const char *bytes = static_cast<const char *>(record);
        if (bytes != nullptr && length >= sizeof(uint32_t)) {
            // Copied bytewise, since the caller's buffer need not be aligned for a u32.
            memcpy(&e.rec.level, bytes, sizeof(uint32_t));
            const char *text = bytes + sizeof(uint32_t);
            const size_t room = length - sizeof(uint32_t);
            const void *nul = memchr(text, '\0', room);
            // With length 10, room is 6: the bytes "abc", a terminator and two more give "abc",
            // while six bytes without a terminator are all taken.
            e.text.assign(text, nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - text) : room);
        }
        DbgEntry &kept = push_bounded(s->dbg, std::move(e));
        kept.rec.text = kept.text.c_str();
    } catch (...) {
    }
    return 0;
}

uint32_t sdwrap_chk_int(uint32_t level, uint32_t, uint32_t, uint32_t) {
    PF_CALL_SITE site("sdwrap_chk_int");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    SdState *s = sd();
    return s != nullptr && printer_on(*s, level) ? 1 : 0;
}

uint32_t buginf(uint32_t, const sdwrap_modname_t *, uint32_t, const char *format, ...) {
    PF_CALL_SITE site("buginf");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    SdState *s = sd();
    if (s == nullptr || format == nullptr) return 0;
    try {
        va_list args, again;
        va_start(args, format);
        // The measuring pass uses up args, so the writing pass needs a copy of its own.
        va_copy(again, args);
        const int n = vsnprintf(nullptr, 0, format, args);
        va_end(args);
        std::string text;
        if (n > 0) {
            text.resize(static_cast<size_t>(n));
            // For "x=%d" with 42, n is 4 and the size passed is 5: the terminator lands on the one
            // the string already keeps after its last character.
            vsnprintf(text.data(), text.size() + 1, format, again);
        }
        va_end(again);
        print(*s, std::move(text));
    } catch (...) {
    }
    return 0;
}

uint32_t sdwrap_hist_init_for_uuid_multiinst(uint32_t uuid, uint32_t, uint32_t) {
    PF_CALL_SITE site("sdwrap_hist_init_for_uuid_multiinst");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    SdState *s = sd();
    try {
        // Recorded as instance 0, so pf_hist_registered finds it under (uuid, 0).
        if (s != nullptr) s->registered.emplace(uuid, 0);
    } catch (...) {
    }
    return 0;
}

uint32_t sdwrap_hist_init_for_uuid_inst(uint32_t uuid, uint32_t inst, uint32_t, uint32_t, uint32_t, uint32_t) {
    PF_CALL_SITE site("sdwrap_hist_init_for_uuid_inst");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    SdState *s = sd();
    try {
        if (s != nullptr) s->registered.emplace(uuid, inst);
    } catch (...) {
    }
    return 0;
}

uint32_t sdwrap_his_log_event_for_uuid_inst(uint32_t uuid, uint32_t code, uint32_t inst, uint32_t, uint32_t length,
                                            const char *text) {
    PF_CALL_SITE site("sdwrap_his_log_event_for_uuid_inst");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    SdState *s = sd();
    if (s == nullptr) return 0;
    try {
        // Exactly `length` bytes, terminator or not; std::string adds one for reading.
        HistEntry e{{uuid, code, inst, length, nullptr}, text != nullptr ? std::string(text, length) : std::string()};
        HistEntry &kept = push_bounded(s->hist, std::move(e));
        kept.ev.text = kept.text.c_str();
    } catch (...) {
    }
    return 0;
}

void sdwrap_hist_print_event_header(uint32_t d, const char *name, uint32_t a, uint32_t b, uint32_t c) {
    PF_CALL_SITE site("sdwrap_hist_print_event_header");
    if (site.enter()) return;
    // Goes straight to standard output and leaves no record.
    printf("[%u] %s %u %u %u\n", d, name != nullptr ? name : "(null)", a, b, c);
}

}  // extern "C"

bool pf::debug_note_wanted() noexcept {
    SdState *s = sd();
    return s != nullptr && printer_on(*s, SDWRAP_LEVEL_PLATFORM);
}

// Checks the level itself, so asking debug_note_wanted first only spares a caller the work of
// preparing arguments.
void pf::debug_note(const char *format, ...) noexcept {
    SdState *s = sd();
    if (s == nullptr || format == nullptr || !printer_on(*s, SDWRAP_LEVEL_PLATFORM)) return;
    try {
        char text[512];
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(text, sizeof text, format, args);
        va_end(args);
        // n is the length the whole text would have had and may exceed the buffer, so it serves
        // only as a test; the text is read up to its terminator, at most 511 characters.
        if (n > 0) print(*s, std::string("platform: ") + text);
    } catch (...) {
    }
}

// Unlike debug_note this asks for no level: the event is kept even when the platform level is off.
void pf::platform_event(uint32_t code, const char *format, ...) noexcept {
    SdState *s = sd();
    if (s == nullptr || format == nullptr) return;
    try {
        char text[512];
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(text, sizeof text, format, args);
        va_end(args);
        if (n < 0) return;
        // The length counts the terminator: "ab" gives 3, and a text of 600 characters is cut to
        // 511 and gives 512. The stored string holds that terminator too.
        const uint32_t length = static_cast<uint32_t>(strnlen(text, sizeof text - 1) + 1);
        HistEntry e{{kPlatformHistUuid, code, 0, length, nullptr}, std::string(text, length)};
        HistEntry &kept = push_bounded(s->hist, std::move(e));
        kept.ev.text = kept.text.c_str();
    } catch (...) {
    }
}

extern "C" {

void pf_dbg_channel_enable(uint32_t level, int on) {
    SdState *s = sd();
    try {
        if (s != nullptr) set_level(s->channel_levels, level, on != 0);
    } catch (...) {
    }
}

void pf_dbg_printer_enable(uint32_t level, int on) {
    SdState *s = sd();
    try {
        if (s != nullptr) set_level(s->printer_levels, level, on != 0);
    } catch (...) {
    }
}

size_t pf_dbg_count(void) {
    SdState *s = sd();
    return s != nullptr ? s->dbg.size() : 0;
}

// The pointer stays good until its record is pushed out by newer ones or the records are cleared.
const pf_dbg_record_t *pf_dbg_at(size_t index) {
    SdState *s = sd();
    const DbgEntry *e = s != nullptr ? at(s->dbg, index) : nullptr;
    return e != nullptr ? &e->rec : nullptr;
}

size_t pf_buginf_count(void) {
    SdState *s = sd();
    return s != nullptr ? s->buginf.size() : 0;
}

const char *pf_buginf_at(size_t index) {
    SdState *s = sd();
    const std::string *t = s != nullptr ? at(s->buginf, index) : nullptr;
    return t != nullptr ? t->c_str() : nullptr;
}

size_t pf_hist_count(void) {
    SdState *s = sd();
    return s != nullptr ? s->hist.size() : 0;
}

const pf_hist_event_t *pf_hist_at(size_t index) {
    SdState *s = sd();
    const HistEntry *e = s != nullptr ? at(s->hist, index) : nullptr;
    return e != nullptr ? &e->ev : nullptr;
}

int pf_hist_registered(uint32_t uuid, uint32_t inst) {
    SdState *s = sd();
    return s != nullptr && s->registered.count({uuid, inst}) != 0 ? 1 : 0;
}

// Ends the life of every pointer the _at functions gave out; levels and registrations stay as they
// are.
void pf_records_clear(void) {
    SdState *s = sd();
    if (s == nullptr) return;
    s->dbg.clear();
    s->buginf.clear();
    s->hist.clear();
}

}  // extern "C"
