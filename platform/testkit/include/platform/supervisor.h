// SPDX-License-Identifier: Apache-2.0
/*
 * supervisor.h - the stand-in's supervisor pair: what the supervisor link
 * (qorm_supervisor_link, docs/device.md) gives the services of a host.
 *
 * Each host's link opens two queues in every VDC of the device:
 *  - SUPLINK_SAP_RELAY, with the node address of the other supervisor
 *    (mts_node_for_vdc(vdc, its slot)): the notifications services send
 *    there on the opcodes the device carries across arrive on the other
 *    host from this queue, so a service's active and standby instances
 *    talk, and the library derives the VDC from a real address;
 *  - SUPLINK_SAP_SYSMGR: the system manager's notices; on a switchover
 *    it sends SYSMGR_OPC_SUPSTATE_CHANGE (payload: u32 big-endian, the
 *    new state, 1 = active) to the queues that registered it, once
 *    sysmgr_supstate_get() answers the new state; on a standby, whenever
 *    the link to the active comes up, it sends the same notice with 2, so
 *    the standby's services synchronise again.
 */
#ifndef PLATFORM_SUPERVISOR_H
#define PLATFORM_SUPERVISOR_H

#define SUPLINK_SAP_RELAY 0x5F00u
#define SUPLINK_SAP_SYSMGR 0x5F01u
#define SYSMGR_OPC_SUPSTATE_CHANGE 10270u

#endif
