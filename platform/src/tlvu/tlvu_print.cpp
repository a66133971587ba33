// SPDX-License-Identifier: Apache-2.0
// TLV utility messages: the error printer and result texts.
#include <cstdarg>
#include <cstdio>

#include "core/callsite.h"
#include "platform/tlvu.h"

namespace {

// Null until a caller sets one: stderr is not a constant expression.
constinit FILE *g_err_stream = nullptr;

struct CodeText {
    uint32_t code;
    const char *text;
};

// tlvu_strerror scans this table from the top and returns the first match, so a code listed twice
// would only ever show its earlier text.
constexpr CodeText kTexts[] = {
    {TLVU_OK, "success"},
    {TLVU_ERR_ARG, "TLV invalid argument"},
    {TLVU_ERR_TABLE, "TLV description table malformed"},
    {TLVU_ERR_NOMEM, "TLV out of memory"},
    {TLVU_ERR_TRUNCATED, "TLV header truncated"},
    {TLVU_ERR_LENGTH, "TLV length beyond the data"},
    {TLVU_ERR_RECORD, "TLV record header missing"},
    {TLVU_ERR_UNKNOWN, "TLV unknown field type"},
    {TLVU_ERR_DUPLICATE, "TLV duplicate field"},
    {TLVU_ERR_MISSING, "TLV field missing"},
    {TLVU_ERR_WIDTH, "TLV integer width mismatch"},
    {TLVU_ERR_STRING, "TLV string not terminated at its end"},
    {TLVU_ERR_CONVERTER, "TLV converter answer unusable"},
    {TLVU_ERR_SPACE, "TLV buffer too small"},
    {TLVU_ERR_TOO_BIG, "TLV encoding too big"},
    {TLVU_ERR_END, "TLV no more fields"},
};

}  // namespace

extern "C" int tlvu_error_print(const char *fmt, ...) {
    PF_CALL_SITE site("tlvu_error_print");
    // When enter() yields a value, that value becomes the result and nothing is printed.
    if (auto a = site.enter()) return (int)*a;
    if (fmt == nullptr) return -1;
    // Chosen on each call, so a stream set between two calls takes effect at the next one, and
    // setting null brings back stderr.
    FILE *out = g_err_stream != nullptr ? g_err_stream : stderr;
    va_list ap;
    va_start(ap, fmt);
    const int n = vfprintf(out, fmt, ap);
    va_end(ap);
    // A stream set by the caller may be buffered, unlike stderr. The flush result is not reported:
    // n is vfprintf's count, or negative on error.
    fflush(out);
    return n;
}

extern "C" void tlvu_error_stream_set(FILE *stream) {
    PF_CALL_SITE site("tlvu_error_stream_set");
    if (site.enter()) return;
    // Only the pointer is kept and nothing here closes it, so the stream must stay open until
    // another is set.
    g_err_stream = stream;
}

extern "C" const char *tlvu_strerror(uint32_t code) {
    PF_CALL_SITE site("tlvu_strerror");
    if (auto a = site.enter()) return pf::scripted_text(*a);
    for (const CodeText &t : kTexts)
        if (t.code == code) return t.text;
    // Reached for codes absent from kTexts.
    return "unknown TLV result";
}
