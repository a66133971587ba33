/* SPDX-License-Identifier: Apache-2.0 */
/*
 * testkit.h - drive the platform stand-in from tests and read back what
 * the client library did with it.
 *
 * Scripting. Every platform call of the stand-in is a named call site.
 * pf_script makes calls first .. first+count-1 of a call (counted from the
 * moment of scripting, 1 = the next call; count 0 = that call and every
 * later one) skip their own work and return `answer` instead: a result
 * code, 0 for a null pointer, or a value. Outputs of a scripted call are
 * left zeroed where the call would have filled them.
 *
 * A call site is named after its function ("adb_find", "sysmgr_vdc_get",
 * "buginf", ...). Every call site is known from load on (pf_call_site_at
 * lists them), so naming a call that has not run yet is fine, and a name
 * no call site has is refused with PF_ERR_UNKNOWN_CALL. first 0 is
 * taken as 1. Where scripts of one call overlap, the one scripted last
 * answers. For a call returning a text the answer is the text's address
 * ((uint64_t)(uintptr_t)"text"), and 0 gives ""; a void call scripted
 * only skips its work. Counters and scripts are independent:
 * pf_calls_reset does not move a script that is waiting.
 *
 * Records. Debug-channel records, event-history events, buginf texts and
 * registrations are kept in memory (the latest PF_MAX_RECORDS of each) for
 * tests to read; heartbeats and all calls are counted.
 *
 * Call log. While pf_record_calls is on, every stand-in call appends one
 * text, its name and arguments: "mts_options_set(q=3, opc=100, opt=17)",
 * "fu_mts_recv(q=3, sel=1,0,2,7)", "sysmgr_heartbeat(flags=0)",
 * "sysmgr_vdc_get()". Messages appear as "tok=<rr_token of the handle>",
 * texts as given ("(null)" for null). Scripted calls are logged too. Off
 * by default, and off it formats nothing. The latest PF_MAX_RECORDS
 * texts are kept.
 *
 * Threads. The transport (mts.h, fu.h, mts_service.h) is thread-safe, and
 * so are counting, scripting and the call log, so a test may run a peer
 * in another thread; two threads entering one call at the same instant
 * may lose one count. Setting answers, scripting and reading records
 * while another thread is inside the stand-in is the test's own race.
 */
#ifndef PLATFORM_TESTKIT_H
#define PLATFORM_TESTKIT_H

#include <stddef.h>
#include <stdint.h>
#include "platform/platform_export.h"
#include "platform/mts.h"

PF_BEGIN_DECLS

#define PF_MAX_RECORDS 100000u

/* ---- platform answers ---- */
PF_API void pf_set_vdc(uint16_t vdc);
PF_API void pf_set_srv_type(uint32_t srv_type);
/* Values above 0xFFFF are taken as 0xFFFF. */
PF_API void pf_set_max_vdc(uint32_t max_vdc);
/*
 * The device's configuration, as its owner writes it: `text` becomes
 * <platform root>/device.conf (lines "vdc-manager <SAP>" and "global
 * <SAP>"; null removes the file). On the cross-process transport only the
 * process holding the VDC manager's SAP may share VDCs, and only a global
 * service's SAP may open a queue serving every VDC (a process's own
 * service type, pf_set_srv_type or PLATFORM_SRV_TYPE, does not make it
 * one). 0 or an errno value.
 */
PF_API int pf_device_config(const char *text);
PF_API void pf_set_supstate(uint32_t state);
PF_API void pf_set_stateless_restart(uint32_t on);
PF_API void pf_set_heartbeat_disabled(uint32_t on);
/* Longer than 1023 characters: cut. Null: back to PLATFORM_FILE_PREFIX or the default. */
PF_API void pf_set_file_prefix(const char *prefix);
/* Setting `key` for process `proc` (null or "" = every process). */
PF_API void pf_set_setting(const char *proc, const char *key, int32_t value);
/*
 * Replace every setting by those of `text`, written as PLATFORM_SETTINGS
 * is (null: no settings). The environment is not read again.
 */
PF_API void pf_settings_load(const char *text);
/* The VDC a queue number serves (mts_get_q_vdc), open or not; wins over an open queue's own. */
PF_API void pf_set_q_vdc(uint32_t queue, uint16_t vdc);
/* The uuid in fu_global (fu.h); pf_reset goes back to PLATFORM_UUID or 0x1234. */
PF_API void pf_set_uuid(uint32_t uuid);
/* Mark (on non-zero) or unmark `uri` as created by this service as publisher (fu_is_sdb_created_by_pblr). */
PF_API void pf_set_created_by_pblr(const char *uri, int on);

/* ---- scripted answers ---- */
/* Results of pf_script. */
#define PF_ERR_UNKNOWN_CALL 1u /* no call site has that name (or it is null): nothing scripted */
#define PF_ERR_NO_MEMORY 2u    /* the script could not be kept: nothing scripted */
/* Returns 0 once scripted, else PF_ERR_UNKNOWN_CALL or PF_ERR_NO_MEMORY. */
PF_API uint32_t pf_script(const char *call, uint32_t first, uint32_t count, uint64_t answer);
/* Drop the scripts of one call, or of every call when `call` is null. */
PF_API void pf_script_clear(const char *call);
/* Calls made so far of `call` (scripted ones included). */
PF_API uint32_t pf_calls(const char *call);
/*
 * Calls of `call` that a script answered (null: of every call), since the
 * counters were last zeroed: how many of the scripted faults fired.
 */
PF_API uint32_t pf_faults_fired(const char *call);
/* Zero every call counter, fired faults included. */
PF_API void pf_calls_reset(void);
/* The stand-in's call sites: how many names, and name `index` in sorted order (null past the end). */
PF_API size_t pf_call_site_count(void);
PF_API const char *pf_call_site_at(size_t index);

/* ---- call log ---- */
/* Turn recording of every call's text on (non-zero) or off. Off after pf_reset. */
PF_API void pf_record_calls(int on);
PF_API size_t pf_call_log_count(void);
/* Text of entry `index` (0 = oldest kept); null past the end. Valid until the log is cleared or the entry ages out. */
PF_API const char *pf_call_log_at(size_t index);
PF_API void pf_call_log_clear(void);

/* ---- test points ---- */
/*
 * Run fn(ctx) each time the stand-in passes the named point (null fn: no
 * longer), so that a test puts another process's work exactly there:
 *   "sdb_open_looked"  an sdb_open taking the way without the SDB's write
 *                      lock, after its first look at the SDB, before its
 *                      queue is subscribed;
 *   "sdb_commit"       a change of an SDB file, just before it commits;
 *   "sdb_committed"    the same change just after LMDB committed it,
 *                      before its writer's marks are cleared;
 *   "sdb_dirs_walked"  an SDB open that walked directories down to its
 *                      file, every level checked, before they are watched;
 *   "sdb_read_begun"   a read of an SDB file, its snapshot taken, before
 *                      anything is read in it.
 * fn runs on the calling thread, inside the stand-in (its locks held: it
 * must not call into the SDB library of this process). 0, or
 * PF_ERR_UNKNOWN_CALL for another name. pf_reset clears every point.
 */
PF_API uint32_t pf_set_test_point(const char *point, void (*fn)(void *ctx), void *ctx);

/* ---- debug channel and printer ---- */
/* Record `level` on the debug channel (sdwrap_hist_event_subtype_check says 0). */
PF_API void pf_dbg_channel_enable(uint32_t level, int on);
/* Turn the debug printer on for `level` (sdwrap_chk_int says 1). */
PF_API void pf_dbg_printer_enable(uint32_t level, int on);

typedef struct pf_dbg_record {
    uint32_t channel;
    uint32_t length;  /* as given to sdwrap_hist_event */
    uint32_t level;   /* first word of the record */
    const char *text; /* the text behind the level */
} pf_dbg_record_t;

PF_API size_t pf_dbg_count(void);
PF_API const pf_dbg_record_t *pf_dbg_at(size_t index);

/* buginf texts, formatted. */
PF_API size_t pf_buginf_count(void);
PF_API const char *pf_buginf_at(size_t index);

/* ---- event history ---- */
typedef struct pf_hist_event {
    uint32_t uuid;
    uint32_t code;
    uint32_t inst;
    uint32_t length;  /* as given, terminator included */
    const char *text; /* exactly `length` bytes were copied */
} pf_hist_event_t;

PF_API size_t pf_hist_count(void);
PF_API const pf_hist_event_t *pf_hist_at(size_t index);
/* 1 when the history of uuid (inst 0: the multi-instance registration) is registered. */
PF_API int pf_hist_registered(uint32_t uuid, uint32_t inst);

/* Forget all debug records, buginf texts and events (registrations stay). */
PF_API void pf_records_clear(void);

/*
 * Back to a fresh process's state: answers and settings read from the
 * environment again, no scripts, counters zeroed, recording off and the
 * call log cleared, debug levels off, records cleared, every queue
 * closed and every message released (their handles turn stale; queue
 * handles are still not reused), queue VDCs and created-by-publisher
 * URIs forgotten, the calling thread out of any VDC context.
 * Event-history registrations stay, since a client registers once per
 * process.
 */
PF_API void pf_reset(void);

/* ---- messages made by tests ---- */
/*
 * Make a notification held by the transport, as if received, and fill
 * *msg with its handle: opcode, payload copy, any sender node address
 * and SAP, VDC byte, a fresh token. Returns 0. It belongs to no queue
 * and lives until pf_msg_free, fu_mts_drop or pf_reset. A response to it
 * goes to the first open queue with that node address and SAP.
 */
PF_API uint32_t pf_msg_make(mts_msg_t *msg, uint32_t opcode, const void *payload, uint32_t length,
                            uint32_t src_node, uint32_t src_sap, uint8_t vdc);
/* Release a message made by pf_msg_make. */
PF_API void pf_msg_free(mts_msg_t *msg);

PF_END_DECLS

#endif
