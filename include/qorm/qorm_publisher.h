/* SPDX-License-Identifier: Apache-2.0 */
/*
 * qorm_publisher.h - publisher initialisation and the token-query responder.
 */
#ifndef QORM_PUBLISHER_H
#define QORM_PUBLISHER_H

#include <stdint.h>

#include "qorm/qorm_types.h"

QORM_BEGIN_DECLS

#define QORM_PBLR_REG_OPC 0x1u

/* The SDBs a publisher announces. The library keeps no pointer into it. */
typedef struct qorm_sdb_pblr_init_arg {
    uint32_t num_db;            /* entries of sdb_desc; 0 is refused */
    uint32_t flags;             /* QORM_PBLR_REG_OPC */
    uint32_t pblr_q;            /* the publisher's own queue; 0 = none */
    uint32_t rcode;             /* out: the failing open's result */
    qorm_sdb_desc_t *sdb_desc;
} qorm_sdb_pblr_init_arg_t;

/*
 * File a record for each descriptor (or take the one filed), register its
 * opcodes and, once the VDC's subscriber is initialised, open it. 0, also
 * after failed opens (arg->rcode holds the last one) and at an SDB already
 * open; QORM_ERR_NO_MEMORY when a record cannot be built; QORM_ERR_INVALID_ARG for a missing argument, no
 * descriptors or a descriptor without uri.
 */
QORM_API uint32_t qorm_sdb_publisher_lib_init(qorm_sdb_pblr_init_arg_t *arg);

/*
 * File the library's token-query responder for `opcode` and give the
 * opcode options 0x11 on `queue` (also when filing fails). 0;
 * QORM_ERR_NO_MEMORY without memory; else the registry's insert result (e.g. the opcode is filed).
 */
QORM_API uint32_t qorm_register_token_query_opc(uint32_t queue, uint32_t opcode);

QORM_END_DECLS

#endif
