/* SPDX-License-Identifier: Apache-2.0 */
// Module path of the registries module, named in its allocation log lines.
#ifndef QORM_SDB_ADB_MODULE_H
#define QORM_SDB_ADB_MODULE_H
#define QORM_MODULE "utils/fsmutils/qorm_sdb_adb"
#endif
