/* SPDX-License-Identifier: Apache-2.0 */
// Module path of the client-flow module, named in its allocation log lines.
#ifndef QORM_CLIENT_MODULE_H
#define QORM_CLIENT_MODULE_H
#define QORM_MODULE "utils/fsmutils/qorm_client"
#endif
