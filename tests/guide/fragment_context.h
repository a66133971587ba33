/* SPDX-License-Identifier: Apache-2.0 */
/*
 * fragment_context.h - what a guide block without #include lines (a
 * fragment of a message loop or of an initialisation) is compiled with:
 * every header a service uses, and the service's own names the fragments
 * lean on. A fragment becomes the body of a function of its own and is
 * compiled, not linked. A fragment that uses a new name of the service's
 * own needs it declared here.
 */
#ifndef GUIDE_FRAGMENT_CONTEXT_H
#define GUIDE_FRAGMENT_CONTEXT_H

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/sdb_publisher.h"
#include "platform/syserr.h"
#include "platform/sysmgr.h"
#include "qorm/qorm.h"

#define MY_SAP 0x5200u             /* the service's access point */
extern uint32_t queue;             /* the queue the loop receives on */
extern mts_msg_t msg;              /* the message in hand */
extern uint16_t last_vdc;          /* the highest VDC the service reads */
void handle(uint16_t vdc, const uint8_t *data); /* the service's own work */

#endif
