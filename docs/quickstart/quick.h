/* SPDX-License-Identifier: Apache-2.0 */
/*
 * What the quickstart's publisher and subscriber agree on: the SDB's name,
 * its opcodes and the data of an update.
 */
#ifndef QUICK_H
#define QUICK_H

#include <stdint.h>

#define QUICK_SDB "quick_sdb"       /* partial name; the library adds the VDC's */
#define QUICK_OPC_QUERY 3001u       /* a subscriber asks the publisher for a token */
#define QUICK_OPC_CREATE_DEL 3002u  /* the SDB's create/delete announcements */
#define QUICK_OPC_UPDATE 3100u      /* the SDB's updates */
#define QUICK_SAP_PUBLISHER 0x5101u /* each service's access point */
#define QUICK_SAP_SUBSCRIBER 0x5102u

typedef struct quick_update {
    uint32_t number; /* 1, 2, ... */
    uint32_t value;
} quick_update_t;

#endif
