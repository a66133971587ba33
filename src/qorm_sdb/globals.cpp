// SPDX-License-Identifier: Apache-2.0
// Process-wide state shared by the whole library.
#include "qorm/qorm_lib.h"

extern "C" {
// Defines the state that initialisation, logging and assertions share, zero or null until they
// fill it.
QORM_API uint32_t qorm_sdb_lib_init_done = 0;
QORM_API qorm_vdc_info_t *qorm_global_info = nullptr;
QORM_API adb_table_t *qorm_sdb_sharedb = nullptr;
QORM_API adb_table_t *qorm_msg_info_db = nullptr;
QORM_API char qorm_proc_name[32] = {0};
QORM_API char qorm_err_buf[1024] = {0};
// Holds the full formatted length, which exceeds 1023 when the text was cut.
QORM_API uint32_t qorm_err_buf_prtsz = 0;
QORM_API uint16_t __assert_qorm_line = 0;
QORM_API char str_buf[128] = {0};
QORM_API uint32_t qorm_sdb_context_length_returned = 0;
QORM_API FILE *qorm_trc_fstrm = nullptr;
}
