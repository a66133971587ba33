// SPDX-License-Identifier: Apache-2.0
// Debug records and event-history events.
#include "qorm_sdb/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qorm/qorm_lib.h"

namespace {

// Formats debug lines and history events into bounded buffers and passes them to the platform's
// history facility. An event is built in the shared qorm_err_buf, logged, then echoed through the
// debug macro, so each event overwrites the text of the last; debug records use a stack buffer.
constexpr size_t kDbgTextSize = 512;
constexpr size_t kErrBufSize = sizeof(qorm_err_buf);

struct DebugRecord {
    uint32_t level;
    char text[kDbgTextSize];
};

}  // namespace

extern "C" void qorm_internal_dbg_record(uint32_t level, const char *format, ...) {
    DebugRecord record;
    record.level = level;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(record.text, sizeof(record.text), format, args);
    va_end(args);
    if (n < 0) record.text[0] = '\0';
    // Only the used part is sent: a 2-character text gives 4 + 2 + 1 = 7 bytes.
    const uint32_t length = static_cast<uint32_t>(sizeof(record.level) + strlen(record.text) + 1);
    sdwrap_hist_event(QORM_DBG_CHANNEL, length, &record);
}

extern "C" void qorm_internal_log_event(uint32_t event_id, const char *format, ...) {
    memset(qorm_err_buf, 0, kErrBufSize);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(qorm_err_buf, kErrBufSize, format, args);
    va_end(args);
    if (n < 0) {
        qorm_err_buf[0] = '\0';
        n = 0;
    }
    qorm_err_buf_prtsz = static_cast<uint32_t>(n);
    // The text kept is at most the buffer less its terminator, whatever the
    // full text would have measured.
    const uint32_t kept = qorm_err_buf_prtsz < kErrBufSize - 1 ? qorm_err_buf_prtsz : kErrBufSize - 1;
    // The extra byte is the terminator: a 1500-character text is cut to 1023 and logged as 1024
    // bytes.
    sdwrap_his_log_event_for_uuid_inst(QORM_HIST_UUID, QORM_EVENT_CODE(event_id), 1, 0, kept + 1, qorm_err_buf);
    const uint32_t level = event_id == QORM_ERROR_EVENT ? QORM_DBG_ERROR : QORM_DBG_DEBUG;
    QORM_DBG_RAW(level, "%s\n", qorm_err_buf);
}

extern "C" int qorm_internal_dbg_wanted(uint32_t level) {
    // The two checks have opposite senses: 0 means wanted from the first, nonzero from the second.
    return sdwrap_hist_event_subtype_check(QORM_DBG_CHANNEL, level) == 0 || sdwrap_chk_int(level, 0, 0, 1) != 0;
}
