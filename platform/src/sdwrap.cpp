// Event history and debug output stand-in: everything sent is kept for tests.
#include "platform/sdwrap.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "callsite.h"
#include "env.h"
#include "platform/testkit.h"
#include "reset.h"

extern "C" {
// Keeps what callers send through the sdwrap functions and buginf in one process-wide state, and
// hands it back through the pf_ functions. Each sdwrap function and buginf first asks its call
// site, and an answer from there ends the call before it touches the state. Otherwise texts and
// events go into bounded queues that drop the oldest entry when full, so an index counts from the
// oldest record still kept. The level switches only steer the answers of the two check functions:
// records are kept whether a level is on or not.
sdwrap_modname_t sdwrap_dbg_modname = {"qorm_platform"};
}

namespace {

// Records sit in deques: appending and dropping the oldest leave the
// other elements in place, so pointers handed to tests stay valid.
struct DbgEntry {
    // rec.text points into `text`, so it is set only once the entry sits in its deque: a short
    // string may keep its characters inside the object, and a move would leave the pointer behind.
    pf_dbg_record_t rec;
    std::string text;
};

struct HistEntry {
    pf_hist_event_t ev;
    std::string text;
};

struct SdState {
    std::vector<uint32_t> channel_levels;  // few levels: a linear search is cheapest
    std::vector<uint32_t> printer_levels;
    std::deque<DbgEntry> dbg;
    std::deque<std::string> buginf;
    std::deque<HistEntry> hist;
    // Neither pf::reset_sdwrap nor pf_records_clear empties this set, so a registration outlasts
    // both.
    std::set<std::pair<uint32_t, uint32_t>> registered;  // (uuid, inst)
    int to_stderr = -1;                                  // PLATFORM_DEBUG_STDERR, -1 = not read yet
};

// Never destroyed: other libraries log from their destructors.
SdState *sd() noexcept {
    // If the allocation throws, the static stays uninitialised and the next call tries again;
    // callers therefore test for null each time.
    try {
        static SdState *s = new SdState;
        return s;
    } catch (...) {
        return nullptr;
    }
}

bool has_level(const std::vector<uint32_t> &levels, uint32_t level) {
    return std::find(levels.begin(), levels.end(), level) != levels.end();
}

// Erasing first keeps a level at most once in the list, so one "off" undoes several "on" calls.
void set_level(std::vector<uint32_t> &levels, uint32_t level, bool on) {
    std::erase(levels, level);
    if (on) levels.push_back(level);
}

// Makes room before appending, so a queue never exceeds PF_MAX_RECORDS. The reference holds until
// that entry is itself dropped or cleared.
template <class T>
T &push_bounded(std::deque<T> &records, T &&value) {
    if (records.size() >= PF_MAX_RECORDS) records.pop_front();
    return records.emplace_back(std::move(value));
}

template <class T>
const T *at(const std::deque<T> &records, size_t index) {
    return index < records.size() ? &records[index] : nullptr;
}

bool debug_to_stderr(SdState &s) {
    if (s.to_stderr < 0) {
        const char *v = pf::env_text("PLATFORM_DEBUG_STDERR");
        // Only the exact text "1" turns output on; unset or "true" gives 0. The answer is cached
        // until a reset puts -1 back.
        s.to_stderr = v != nullptr && strcmp(v, "1") == 0 ? 1 : 0;
    }
    return s.to_stderr == 1;
}

}  // namespace

void pf::reset_sdwrap() noexcept {
    SdState *s = sd();
    if (s == nullptr) return;
    s->channel_levels.clear();
    s->printer_levels.clear();
    s->to_stderr = -1;
    pf_records_clear();
}

extern "C" {

// Here 0 means the level is on and 1 that it is off, the reverse of sdwrap_chk_int. Without a
// state the answer is 1.
uint32_t sdwrap_hist_event_subtype_check(uint32_t, uint32_t level) {
    static constinit pf::CallSite site("sdwrap_hist_event_subtype_check");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    SdState *s = sd();
    return s != nullptr && has_level(s->channel_levels, level) ? 0 : 1;
}

uint32_t sdwrap_hist_event(uint32_t channel, uint32_t length, const void *record) {
    static constinit pf::CallSite site("sdwrap_hist_event");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    SdState *s = sd();
    if (s == nullptr) return 0;
    // A record is a u32 level and a text; nothing past `length` is read,
    // and a text without terminator inside `length` is taken whole.
    try {
        // A null or under four byte record is still kept, with level 0 and an empty text.
        DbgEntry e{{channel, length, 0, nullptr}, {}};
        const char *bytes = static_cast<const char *>(record);
        if (bytes != nullptr && length >= sizeof(uint32_t)) {
            // Copied bytewise because the record need not be aligned for a u32.
            memcpy(&e.rec.level, bytes, sizeof(uint32_t));
            const char *text = bytes + sizeof(uint32_t);
            const size_t room = length - sizeof(uint32_t);
            const void *nul = memchr(text, '\0', room);
            // With length 10, room is 6; a text "abc" with its terminator at offset 3 is stored as
            // 3 characters.
            e.text.assign(text, nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - text) : room);
        }
        DbgEntry &kept = push_bounded(s->dbg, std::move(e));
        kept.rec.text = kept.text.c_str();
    } catch (...) {
    }
    return 0;
}

uint32_t sdwrap_chk_int(uint32_t level, uint32_t, uint32_t, uint32_t) {
    static constinit pf::CallSite site("sdwrap_chk_int");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    SdState *s = sd();
    return s != nullptr && has_level(s->printer_levels, level) ? 1 : 0;
}

uint32_t buginf(uint32_t, const sdwrap_modname_t *, uint32_t, const char *format, ...) {
    static constinit pf::CallSite site("buginf");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    SdState *s = sd();
    if (s == nullptr || format == nullptr) return 0;
    try {
        va_list args, again;
        va_start(args, format);
        // The text is formatted twice, first to measure and then to write; the first pass uses up
        // `args`, so the second needs its own copy.
        va_copy(again, args);
        const int n = vsnprintf(nullptr, 0, format, args);
        va_end(args);
        std::string text;
        if (n > 0) {
            text.resize(static_cast<size_t>(n));
            // For n = 5 the string holds 5 characters and the size passed is 6, the last being the
            // terminator's place. When n is 0 or negative, an empty text is recorded.
            vsnprintf(text.data(), text.size() + 1, format, again);
        }
        va_end(again);
        if (debug_to_stderr(*s)) fputs(text.c_str(), stderr);
        push_bounded(s->buginf, std::move(text));
    } catch (...) {
    }
    return 0;
}

uint32_t sdwrap_hist_init_for_uuid_multiinst(uint32_t uuid, uint32_t, uint32_t) {
    static constinit pf::CallSite site("sdwrap_hist_init_for_uuid_multiinst");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    SdState *s = sd();
    try {
        // Stored as instance 0, so pf_hist_registered finds it only when asked for instance 0.
        if (s != nullptr) s->registered.emplace(uuid, 0);
    } catch (...) {
    }
    return 0;
}

uint32_t sdwrap_hist_init_for_uuid_inst(uint32_t uuid, uint32_t inst, uint32_t, uint32_t, uint32_t, uint32_t) {
    static constinit pf::CallSite site("sdwrap_hist_init_for_uuid_inst");
    if (auto a = site.enter()) return static_cast<uint32_t>(*a);
    SdState *s = sd();
    try {
        if (s != nullptr) s->registered.emplace(uuid, inst);
    } catch (...) {
    }
    return 0;
}

// `text` must have `length` readable bytes. A null text is kept as empty, while ev still reports
// the length passed in.
uint32_t sdwrap_his_log_event_for_uuid_inst(uint32_t uuid, uint32_t code, uint32_t inst, uint32_t, uint32_t length,
                                            const char *text) {
    static constinit pf::CallSite site("sdwrap_his_log_event_for_uuid_inst");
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

// Goes straight to standard output and leaves no record.
void sdwrap_hist_print_event_header(uint32_t d, const char *name, uint32_t a, uint32_t b, uint32_t c) {
    static constinit pf::CallSite site("sdwrap_hist_print_event_header");
    if (site.enter()) return;
    printf("[%u] %s %u %u %u\n", d, name != nullptr ? name : "(null)", a, b, c);
}

void pf_dbg_channel_enable(uint32_t level, int on) {
    SdState *s = sd();
    try {
        // set_level erases before it appends, so if the append runs out of memory the level ends
        // up off.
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

// The pointer stays good until this entry is pushed out by newer ones or cleared; an index past
// the end gives null.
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

// Ends the life of every pointer the pf_..._at functions gave out. Levels and registrations stay.
void pf_records_clear(void) {
    SdState *s = sd();
    if (s == nullptr) return;
    s->dbg.clear();
    s->buginf.clear();
    s->hist.clear();
}

}  // extern "C"
