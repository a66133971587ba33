// SPDX-License-Identifier: Apache-2.0
// Display of one event-history record, for the platform's history viewer.
#include <cstdio>

#include "platform/sdwrap.h"
#include "qorm/qorm_log.h"

// An id outside the three known ones still gets a text, so the caller can pass the result on
// without a null check.
extern "C" const char *qorm_event2str(uint32_t event_id) {
    switch (event_id) {
        case QORM_UNKNOWN_EVENT: return "QORM-UNKNOWN";
        case QORM_ERROR_EVENT: return "QORM-ERROR";
        case QORM_INFO_EVENT: return "QORM-INFO";
        default: return "QORM-INVALID";
    }
}

extern "C" void qorm_hist_print_event(const char *text, uint32_t a, uint16_t event_id, uint32_t b, uint32_t c,
                                      uint32_t d) {
    if (text == nullptr) {
        puts("NULL buffer pointer");
        return;
    }
    sdwrap_hist_print_event_header(d, qorm_event2str(event_id), a, b, c);
    // Only error and info events carry their text to the output; another id prints the header
    // alone.
    if (event_id == QORM_ERROR_EVENT || event_id == QORM_INFO_EVENT) printf("    %s\n", text);
}
