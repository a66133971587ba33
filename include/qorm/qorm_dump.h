/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_dump.h - a text dump of the library's state to a file descriptor.
 *
 * Every piece is formatted into a 128-byte buffer and written with its
 * terminating NUL, so the output has NUL bytes between pieces. A piece
 * longer than 127 characters is cut to 127.
 */
#ifndef QORM_DUMP_H
#define QORM_DUMP_H

#include <stdint.h>

#include "qorm/qorm_types.h"

QORM_BEGIN_DECLS

/* VDC blocks (ids 1 .. maximum), a separator, every SDB record, "\n". The registry walk's result. */
QORM_API uint32_t qorm_client_dbg_print_all_db(int fd);

/* One SDB record (a walk callback; the argument is the descriptor). Writes nothing for fd 0. Always 0. */
QORM_API uint32_t qorm_sdb_dbg_print(qorm_sdb_info_t *record, uintptr_t fd);

QORM_END_DECLS

#endif
