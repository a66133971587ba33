// SPDX-License-Identifier: Apache-2.0
// The state dump: per-VDC blocks, then every SDB record.
#include "qorm/qorm_dump.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/vdcmgr.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_sharedb.h"
#include "qorm_sdb/log.h"
#include "qorm_sdb/vdc_array.h"

namespace {

// The size counts the NUL, so at most 127 characters of a piece reach the descriptor.
constexpr size_t kPieceSize = 128;
constexpr size_t kTimeTextSize = 50;

// One piece and its NUL; a cut piece writes what was kept, a formatting
// error writes nothing.
__attribute__((format(printf, 2, 3))) void write_piece(int fd, const char *format, ...) {
    char piece[kPieceSize];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(piece, sizeof(piece), format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the whole text would have had, not what it stored: n = 200
    // keeps 127 characters and writes 128 bytes, n = 10 writes 11.
    const size_t kept = static_cast<size_t>(n) < kPieceSize - 1 ? static_cast<size_t>(n) : kPieceSize - 1;
    ssize_t ignored = write(fd, piece, kept + 1);
    (void)ignored;
}

void time_text(const struct timeval &tv, const char *format, char (&text)[kTimeTextSize]) {
    // "0" is set first so that a zero time or a failed localtime still leaves printable text.
    text[0] = '0';
    text[1] = '\0';
    if (tv.tv_sec == 0) return;
    const time_t seconds = tv.tv_sec;
    const struct tm *local = localtime(&seconds);
    if (local == nullptr) return;
    // strftime returns 0 when the text does not fit and then leaves the buffer undefined, so "0"
    // is put back.
    if (strftime(text, sizeof(text), format, local) == 0) {
        text[0] = '0';
        text[1] = '\0';
    }
}

// One non-zero field is enough, so a VDC whose initialisation got only part of the way is printed
// with its values too.
bool has_subscriber_state(const qorm_vdc_info_t &info) {
    return info.sdbq != 0 || info.flags != 0 || info.uuid != 0 || info.is_subscriber_init_done != 0 ||
           info.num_q != 0;
}

}  // namespace

// Visitor for the registry walk, which carries the descriptor as a pointer-sized word. Descriptor
// 0 counts as none and prints nothing for the record.
extern "C" uint32_t qorm_sdb_dbg_print(qorm_sdb_info_t *record, uintptr_t fd_word) {
    const int fd = static_cast<int>(fd_word);
    if (record == nullptr || fd == 0) return 0;
    char open_text[kTimeTextSize];
    char close_text[kTimeTextSize];
    time_text(record->open_ts, "%m-%d-%Y  %T", open_text);
    time_text(record->close_ts, "%m-%d-%Y  %T.", close_text);

    // A non-zero query_opc marks an SDB as read with tokens, the same test that decides elsewhere
    // whether its context is kept.
    write_piece(fd, "%s: %s:vdc[%d]\n    cr_del[%d] db_flags[%x][%s:%s]\n", QORM_STR(record->uri),
                QORM_STR(record->sdb_uri), record->vdc_id, record->cr_del_opc, record->db_flags,
                (record->db_flags & QORM_SDB_FLAG_OPENED) != 0 ? "opened" : "uninit",
                record->query_opc != 0 ? "with tokens" : "latest");
    // The bracketed numbers are only the microsecond parts; the whole seconds are in the text
    // after the @.
    write_piece(fd, " open timestamp[%ld]us @ %s\n close timestamp[%ld]us @ %s\n up_opc[",
                static_cast<long>(record->open_ts.tv_usec), open_text, static_cast<long>(record->close_ts.tv_usec),
                close_text);
    // One piece per opcode keeps a long list from being cut: opcodes 100 and 101 end the line as
    // "up_opc[100,101,]", with a NUL after each piece.
    if (record->up_opc != nullptr)
        for (uint32_t i = 0; i < record->num_up_opc; ++i) write_piece(fd, "%d,", record->up_opc[i]);
    write_piece(fd, "]\n");
    return 0;
}

extern "C" uint32_t qorm_client_dbg_print_all_db(int fd) {
    // The maximum is read again before each VDC, but never past the array.
    for (uint32_t vdc = 1; vdc <= static_cast<uint16_t>(get_max_allowed_vdc()) && vdc < qorm_internal_vdc_count();
         ++vdc) {
        // The loop condition keeps vdc below the array's count, which is why the pointer is used
        // without a null check.
        const qorm_vdc_info_t &info = *qorm_internal_vdc_info(vdc);
        if (!has_subscriber_state(info)) {
            write_piece(fd, "QORM SDB Subscriber Info NOT init for vdc = %d\n", vdc);
            continue;
        }
        write_piece(fd, "QORM SDB Subscriber Info initialized for vdc = %d\n", vdc);
        write_piece(fd, "mtsq[%d] fl[0x%x] uuid[%d] subs_init[%d] num_mtsq[%d]\n", info.sdbq, info.flags, info.uuid,
                    static_cast<int>(info.is_subscriber_init_done), info.num_q);
    }
    write_piece(fd, "------------------------------------------------\n");
    // The result is held back so that the closing newline is written even when the walk fails.
    const uint32_t rc =
        qorm_sdb_walk_sharedb_free_db_key(qorm_sdb_sharedb, qorm_sdb_dbg_print, static_cast<uintptr_t>(fd), 0);
    write_piece(fd, "\n");
    return rc;
}
