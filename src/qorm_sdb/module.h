/* SPDX-License-Identifier: Apache-2.0 */
// Module path of the SDB module, named in its allocation log lines.
#ifndef QORM_SDB_MODULE_H
#define QORM_SDB_MODULE_H
#define QORM_MODULE "utils/fsmutils/qorm_sdb"
#endif
