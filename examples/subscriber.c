/* SPDX-License-Identifier: Apache-2.0 */
/*
 * subscriber.c - an example subscriber service.
 *
 * It reads the example publisher's N SDBs in the VDC it runs in, in TOKEN
 * mode (or LATEST with --latest), and runs the message loop every
 * subscriber runs:
 *
 *   fu_mts_recv -> qorm_sdb_process_msg -> qorm_sdb_msg_payload_get (our data)
 *               -> qorm_pre_mts_drop (the token is saved) -> fu_mts_drop
 *
 * so that, killed at any point, it resumes after a restart from the last
 * token it saved: every update after it comes again, and the only one it
 * may see twice is the one it was handling when it died.
 *
 *   qorm_example_subscriber [--sdbs N] [--latest] [--state FILE] [--log FILE]
 *                           [--dump FILE] [--expect N] [--work-us N]
 *                           [--vdcs N] [--gsync-dir DIR] [--standby DIR] [--sync-after-ms N] [--sap N]
 *                           [--pair] [--quiet]
 *
 * --sap N is the service's SAP (default EX_SAP_SUBSCRIBER; its supervisor
 * queue's is N + 0x100): a SAP of a VDC belongs to one process at a time,
 * so a second subscriber service beside the first takes a SAP of its own.
 *
 * Other VDCs: a VDC the VDC manager shares with ours, or, when the
 * platform calls us a global service (service type 1), every VDC, is
 * read through the same queue. The messages say which VDC they are of
 * (qorm_vdc_id_get). --vdcs N follows VDCs 1 to N besides our own: a
 * global service opens a queue in each (which tells the platform it
 * serves them) and describes its SDBs there; a local one follows the
 * shared VDCs' copies the library makes. The state and log of VDC v other
 * than ours go to FILE.vdc<v>.
 *
 * --state   per SDB: the highest update number seen (written before the
 *           token is saved) and the highest saved (after qorm_pre_mts_drop)
 * --log     one line "<sdb> <number>" per update received, appended
 * --dump    the library's dump is written there on exit (SIGTERM, SIGINT,
 *           --expect reached, hand-over) and on SIGUSR2
 * --expect  stop once every SDB has seen update N (counting what the state
 *           file holds already)
 * --work-us time the service spends on each update, between reading it and
 *           saving its token (a kill then often lands in the middle)
 * --gsync-dir  active side: on SIGUSR1 snapshot the tokens store into DIR
 *           (qorm_sdb_gsync_snapshot) and stop, handing over to a standby
 * --standby    standby side (run with the platform saying "standby", as a
 *           stateless restart): wait for nothing but the synchronisation, ready the tokens store
 *           from DIR (qorm_sdb_gsync_ready), open the SDBs from it, then
 *           run as usual; notifications that came before are kept and
 *           handled then, after the open's replays of older ones
 *
 * Resync: a saved token older than what the SDB's change log holds (a
 * service down for long) cannot resume; the SDB library then opens the SDB
 * at its current content and sends a marker (SDB_OPC_RESYNC), which this
 * service registers for. On our own marker we read the SDB's content (the
 * record EX_CONTENT_KEY a publisher run with --content keeps), take it as
 * where we stand, and count the resync: the updates before it were never
 * delivered one by one, and we say so instead of passing over the gap.
 * The log gets a line "<sdb> <number> resync", the stop line the count.
 *
 * --pair      on a supervisor pair (two hosts, scripts/supervisor-pair):
 *           the active instance answers the standby's gsync requests,
 *           which the supervisor link carries, by snapshotting into
 *           --gsync-dir; the standby asks when it comes up and again until
 *           an answer comes (the link may be down), readies its store from
 *           --standby, and holds: on the system manager's switchover
 *           notice it opens its SDBs in TOKEN mode from the synced store
 *           and the replicated SDBs and runs as the active instance.
 *
 * The supervisor's synchronisation request is an MTS message from the
 * system manager on a real device; here the service sends it to itself
 * from a queue of its own (EX_SAP_SUPERVISOR), so the library derives the
 * VDC from a real source address.
 */
#define _POSIX_C_SOURCE 200809L

#include <getopt.h>
#include <signal.h>
#include <stdarg.h>

#include "example_service.h"
#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/pss.h"
#include "platform/sdb.h"
#include "platform/sdb_publisher.h"
#include "platform/supervisor.h"
#include "platform/syserr.h"
#include "platform/sysmgr.h"
#include "platform/testkit.h"
#include "qorm/qorm.h"

#define GSYNC_SNAPSHOT 1u
#define GSYNC_READY 2u

typedef struct gsync_request {
    uint32_t pid; /* only the process that asked acts on it */
    uint32_t step; /* GSYNC_SNAPSHOT or GSYNC_READY */
} gsync_request_t;

typedef struct sdb_in {
    char uri[64];
    char full[QORM_SDB_NAME_SIZE];
    uint32_t seen;  /* highest update number handled */
    uint32_t saved; /* highest update number whose token was saved */
} sdb_in_t;

static volatile sig_atomic_t stop_requested, handover_requested, dump_requested;

static void on_signal(int sig) {
    if (sig == SIGUSR1)
        handover_requested = 1;
    else if (sig == SIGUSR2)
        dump_requested = 1;
    else
        stop_requested = 1;
}

static int quiet;

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...) {
    if (quiet) return;
    va_list ap;
    va_start(ap, fmt);
    printf("subscriber[vdc %u]: ", sysmgr_vdc_get());
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

static const char usage_text[] =
    "usage: qorm_example_subscriber [--sdbs N] [--latest] [--state FILE] [--log FILE]\n"
    "                               [--dump FILE] [--expect N] [--work-us N]\n"
    "                               [--vdcs N] [--gsync-dir DIR] [--standby DIR] [--sync-after-ms N] [--sap N]\n"
    "                               [--pair] [--quiet]\n"
    "  --sdbs N         SDBs to read, 1 to 64 (default 4)\n"
    "  --latest         read LATEST (no tokens) instead of TOKEN mode\n"
    "  --state FILE     per SDB: highest update seen, highest whose token was saved\n"
    "  --log FILE       append one line \"<sdb> <number>\" per update received\n"
    "  --dump FILE      the library's dump, on exit and on SIGUSR2\n"
    "  --expect N       stop once every SDB has seen update N\n"
    "  --work-us N      microseconds spent on each update before its token is saved\n"
    "  --vdcs N         also follow VDCs 1 to N (shared with ours, or all of them for a global service)\n"
    "  --gsync-dir DIR  on SIGUSR1 snapshot the tokens store into DIR and hand over\n"
    "  --pair           on a supervisor pair: gsync with the other host, hold until switchover\n"
    "  --standby DIR    standby side: ready the tokens store from DIR, then run\n"
    "  --sync-after-ms N  standby: the synchronisation request comes N ms after initialisation (default 0)\n"
    "  --sap N          the service's SAP (default 0x5200 = 20992; its supervisor's is N + 256)\n"
    "  --quiet          no progress lines\n"
    "  --help           this text\n";

/* A bad argument: one line saying which, and where the usage is. */
static void bad_arg(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
static void bad_arg(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "qorm_example_subscriber: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, " (--help for usage)\n");
    va_end(ap);
    exit(2);
}

static uint32_t number_arg(const char *name, const char *text, uint32_t min, uint32_t max) {
    uint32_t v = 0;
    if (ex_parse_u32(text, min, max, &v) != 0) bad_arg("%s wants a number from %u to %u, not \"%s\"", name, min, max, text);
    return v;
}

static uint32_t num_sdbs = 4;
static uint16_t own_vdc = 1;
static uint32_t max_vdc; /* --vdcs: VDCs followed besides our own */
static sdb_in_t sdbs[EX_MAX_VDCS + 1][EX_MAX_SDBS];
static ex_status_t state[EX_MAX_VDCS + 1];
static int log_fd[EX_MAX_VDCS + 1];
static uint32_t received, seen_again, resyncs, work_us, not_saved;
static char history[256];
/* Per SDB: resync markers of our own opens handled (sdb_stub_open_info counts what the library took). */
static uint32_t markers_handled[EX_MAX_VDCS + 1][EX_MAX_SDBS];

static int followed(uint32_t vdc) { return vdc == own_vdc || (vdc >= 1 && vdc <= max_vdc && vdc <= EX_MAX_VDCS); }

/* FILE for our own VDC, FILE.vdc<v> for another. */
static const char *vdc_path(const char *path, uint32_t vdc, char *buf, size_t size) {
    if (path == NULL || vdc == own_vdc) return path;
    snprintf(buf, size, "%s.vdc%u", path, vdc);
    return buf;
}

/* "sdb 3" in our own VDC, "vdc 2 sdb 3" in another. */
static const char *sdb_name(uint32_t vdc, uint32_t index, char *buf, size_t size) {
    if (vdc == own_vdc)
        snprintf(buf, size, "sdb %u", index);
    else
        snprintf(buf, size, "vdc %u sdb %u", vdc, index);
    return buf;
}

static void write_dump(const char *path) {
    if (path == NULL) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "subscriber: %s: %s\n", path, strerror(errno));
        return;
    }
    /* Pieces are separated by NUL bytes: read it with tr -d '\0'. */
    qorm_client_dbg_print_all_db(fd);
    close(fd);
}

static qorm_sdb_info_t *record_of(const sdb_in_t *s) {
    qorm_sdb_info_t *r = NULL;
    qorm_sdb_sharedb_find(qorm_sdb_sharedb, s->full, &r);
    return r;
}

/* Where each SDB of `vdc` starts from: the token it was opened with. */
static uint32_t report_open_state(uint32_t vdc, const char *how) {
    uint32_t open = 0;
    for (uint32_t i = 0; i < num_sdbs; ++i) {
        char name[32];
        sdb_name(vdc, i, name, sizeof name);
        const sdb_in_t *s = &sdbs[vdc][i];
        const qorm_sdb_info_t *r = record_of(s);
        if (r == NULL) {
            say("%s: not filed\n", name);
            continue;
        }
        if ((r->db_flags & QORM_SDB_FLAG_OPENED) == 0) {
            if ((r->db_flags & QORM_SDB_FLAG_TOKEN_QUERIED) != 0)
                say("%s: not open: no token, its publisher did not answer the query\n", name);
            else if (r->rcode != 0)
                say("%s: not open (0x%x, %s)\n", name, r->rcode, syserr2str(r->rcode));
            else
                say("%s: not open: no token, and no publisher took the query\n", name);
            continue;
        }
        ++open;
        if (r->context == NULL) {
            say("%s: open, reading LATEST\n", name);
            continue;
        }
        char hex[2 * SDB_TOKEN_LEN + 1];
        ex_hex(r->context, r->context_len, hex, sizeof hex);
        if (s->saved != 0)
            say("%s: %s, resumes from token %s (saved after update %u)\n", name, how, hex, s->saved);
        else
            say("%s: %s, starts from token %s\n", name, how, hex);
    }
    return open;
}

/* The store now holds the active's tokens: every SDB is opened from it. */
static uint32_t open_from_synced_store(uint32_t vdc) {
    qorm_sdb_sbcr_retry_arg_t retry;
    memset(&retry, 0, sizeof retry);
    retry.flags = QORM_SBCR_RETRY_ALL;
    qorm_sdb_subscriber_retry_sharedb_init(&retry);
    return report_open_state(vdc, "synchronised from the active");
}

/* The followed VDCs other than ours whose SDBs are filed (shared, or served as a global service). */
static void report_other_vdcs(const char *how) {
    for (uint32_t v = 1; v <= EX_MAX_VDCS; ++v) {
        if (v == own_vdc || !followed(v)) continue;
        uint32_t filed = 0;
        for (uint32_t i = 0; i < num_sdbs; ++i) filed += record_of(&sdbs[v][i]) != NULL;
        if (filed == 0) {
            say("vdc %u: no SDB filed\n", v);
            continue;
        }
        const uint32_t open = report_open_state(v, how);
        say("vdc %u: %u of %u SDBs open\n", v, open, num_sdbs);
    }
}

/* Our own data in an update of `vdc`: bounded by the payload, checked before it is believed. */
static int read_update(mts_msg_t *msg, uint32_t vdc, uint32_t index, ex_update_t *out) {
    const uint8_t *payload = mts_payload_get(msg);
    const uint32_t size = mts_payload_size(msg);
    const uint8_t *data = qorm_sdb_msg_payload_get(msg);
    if (payload == NULL || data == NULL || data < payload || (size_t)(data - payload) > size ||
        size - (size_t)(data - payload) < sizeof *out)
        return -1;
    memcpy(out, data, sizeof *out);
    if (out->magic != EX_UPDATE_MAGIC || out->sdb != index || out->vdc != vdc || out->number == 0 ||
        out->value != ex_update_value(index, out->number))
        return -1;
    return 0;
}

/* Written before the token is saved: a kill between the two leaves "seen" one ahead. */
static void note_seen(uint32_t vdc, uint32_t index, uint32_t number) {
    sdb_in_t *s = &sdbs[vdc][index];
    ++received;
    if (number <= s->seen) ++seen_again;
    if (log_fd[vdc] >= 0) {
        char line[32];
        const int n = snprintf(line, sizeof line, "%u %u\n", index, number);
        if (write(log_fd[vdc], line, (size_t)n) != n) fprintf(stderr, "subscriber: log write failed\n");
    }
    if (number > s->seen) {
        s->seen = number;
        ex_status_write(&state[vdc], index, s->seen, s->saved);
    }
}

/*
 * Where an SDB stands when we start over from its current content: the
 * record its publisher keeps (--content). The updates between what we
 * had and that content never come one by one; it is counted as a resync
 * and logged as "<sdb> <number> resync".
 */
static void take_content(uint32_t v, uint32_t i, const char *why) {
    sdb_in_t *s = &sdbs[v][i];
    ++resyncs;
    char name[32];
    sdb_name(v, i, name, sizeof name);
    const sdb_datum_t key = {EX_CONTENT_KEY, EX_CONTENT_KEY_LEN};
    uint32_t rc = 0;
    const sdb_datum_t *d = sdb_read(s->full, &key, &rc);
    ex_update_t u;
    if (d == NULL || d->len != sizeof u) {
        say("%s: resync (%u so far): %s, which holds no update (0x%x); updates after %u were not delivered\n", name,
            resyncs, why, rc, s->seen);
        return;
    }
    memcpy(&u, d->data, sizeof u);
    if (u.magic != EX_UPDATE_MAGIC || u.sdb != i || u.vdc != v || u.value != ex_update_value(i, u.number)) {
        say("%s: resync (%u so far): %s, which is not our data\n", name, resyncs, why);
        return;
    }
    say("%s: resync (%u so far): %s; content read at update %u (had %u); updates in between were not delivered one "
        "by one\n", name, resyncs, why, u.number, s->seen);
    if (log_fd[v] >= 0) {
        char line[48];
        const int n = snprintf(line, sizeof line, "%u %u resync\n", i, u.number);
        if (write(log_fd[v], line, (size_t)n) != n) fprintf(stderr, "subscriber: log write failed\n");
    }
    if (u.number > s->seen) {
        s->seen = u.number;
        ex_status_write(&state[v], i, s->seen, s->saved);
    }
}

/*
 * A tokens store the platform found damaged was set aside (its event
 * history says so) and opened as a new one: the library then asked the
 * publishers for their current tokens. For an SDB we had saved a token of,
 * that is a start over from the current content, like a resync.
 */
static void check_store_lost(void) {
    int lost = 0;
    for (size_t k = 0; k < pf_hist_count(); ++k) {
        const pf_hist_event_t *e = pf_hist_at(k);
        lost |= e != NULL && e->uuid == 0x504C4154u && e->code == 1 && strstr(e->text, "_sdb_tokens") != NULL;
    }
    if (!lost) return;
    for (uint32_t v = 1; v <= EX_MAX_VDCS; ++v)
        for (uint32_t i = 0; followed(v) && i < num_sdbs; ++i)
            if (sdbs[v][i].saved != 0 && record_of(&sdbs[v][i]) != NULL)
                take_content(v, i, "our tokens store was damaged and set aside");
}

/*
 * A resync marker: for each listed SDB whose open in this process started
 * over (another service's marker reaches us too, and is not ours), read
 * the SDB's current content and stand there.
 */
static void handle_resync(mts_msg_t *msg) {
    sdb_context_entry_t *entries = NULL;
    uint32_t count = 0, len = 0;
    if (sdb_get_context(msg, &entries, &count, &len) != 0) return;
    for (uint32_t e = 0; e < count; ++e) {
        for (uint32_t v = 1; v <= EX_MAX_VDCS; ++v) {
            for (uint32_t i = 0; followed(v) && i < num_sdbs; ++i) {
                sdb_in_t *s = &sdbs[v][i];
                if (strcmp(entries[e].uri, s->full) != 0) continue;
                sdb_stub_open_info_t info;
                if (sdb_stub_open_info(s->full, &info) != 0 || info.markers <= markers_handled[v][i]) continue;
                markers_handled[v][i] = info.markers;
                take_content(v, i, "the SDB starts over from its current content");
            }
        }
    }
}

static void note_saved(uint32_t vdc, uint32_t index, uint32_t number) {
    sdb_in_t *s = &sdbs[vdc][index];
    if (number > s->saved) {
        s->saved = number;
        ex_status_write(&state[vdc], index, s->seen, s->saved);
    }
}

/* Supervisor pair: the request goes to the link's queue, which stands for the other supervisor. */
static int pair, pair_synced, pair_first_seen;
static double pair_asked, pair_switched;

static void pair_ask(uint32_t q) {
    const uint32_t pid = (uint32_t)getpid();
    pair_asked = ex_now();
    if (fu_mts_send_notify(q, EX_OPC_GSYNC_REQ, &pid, sizeof pid, NULL) < 1)
        say("gsync: no supervisor link to ask through (%s)\n", strerror(errno));
}

static int pair_notice(uint32_t opc) {
    return pair && (opc == EX_OPC_GSYNC_REQ || opc == EX_OPC_GSYNC_DONE || opc == SYSMGR_OPC_SUPSTATE_CHANGE);
}

static double wall_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int send_gsync(uint32_t supervisor_q, uint32_t step) {
    const gsync_request_t req = {(uint32_t)getpid(), step};
    const int32_t n = fu_mts_send_notify(supervisor_q, EX_OPC_GSYNC, &req, sizeof req, NULL);
    if (n < 1) {
        fprintf(stderr, "subscriber: gsync request not delivered (%d, %s)\n", n, strerror(errno));
        return -1;
    }
    return 0;
}

/*
 * The library reports a token it could not store (a full disk, say) in
 * its event history, not to the caller. On a device that history is the
 * platform's log; the stand-in keeps it in this process, so we read it
 * back (and empty it): the errors since the last look, the last text in
 * *last. With `no_map`, the note that the VDC manager's share map is
 * missing is counted there instead: a service no VDC is shared with has
 * none to read.
 */
static uint32_t history_errors(char *last, size_t cap, uint32_t *no_map) {
    static const char no_share_map[] = "No share map";
    const size_t n = pf_hist_count();
    uint32_t errors = 0;
    for (size_t i = 0; i < n; ++i) {
        const pf_hist_event_t *e = pf_hist_at(i);
        if (e == NULL || e->uuid != QORM_HIST_UUID || e->code != QORM_EVENT_CODE(QORM_ERROR_EVENT)) continue;
        /* The text names the library's function first: "<function>(<line>): No share map ...". */
        char text[256];
        snprintf(text, sizeof text, "%.*s", (int)strnlen(e->text, e->length), e->text);
        if (no_map != NULL && strstr(text, no_share_map) != NULL) {
            ++*no_map;
            continue;
        }
        ++errors;
        snprintf(last, cap, "%.*s", (int)strnlen(e->text, e->length), e->text);
    }
    if (n != 0) pf_records_clear();
    return errors;
}

/*
 * A TOKEN reader whose tokens store another process holds would run on
 * and save nothing, and resume from nothing after its next restart. The
 * library goes on without the store (the platform has said on stderr
 * which process holds it); a service refuses to run so. This is what
 * happens to a second service of the same name in one VDC: the platform
 * names a service's files after it, and the first one holds them.
 */
static int tokens_store_held_elsewhere(uint16_t vdc) {
    if (qorm_global_info == NULL || qorm_global_info[vdc].tokens_pss != 0) return 0;
    char name[4096];
    if (qorm_make_tokens_pss_uri(name, sizeof name, vdc) != 0) return 0;
    uint32_t error = 0;
    const uint32_t h = pss2_open(name, PSS2_MODE_EXISTING, fu_global.uuid, 0, NULL, &error);
    if (h != 0) pss2_close(h);
    if (error != PSS_ERR_BUSY) return 0; /* a full disk, say: run on, saving what can be saved */
    fprintf(stderr,
            "subscriber: the tokens store %s is held by another process (another service named \"%s\" in VDC %u?); "
            "refusing to run without it\n",
            name, sysmgr_file_prefix_get(), vdc);
    return 1;
}

/*
 * One message, the way every subscriber handles it: to the library first,
 * our own data read, the token saved before the drop. A message kept from
 * before the synchronisation that the active handled already (its
 * context is older than the one the SDB was opened with) is dropped
 * unhandled: the active's token covers it.
 */
static void handle_msg(uint32_t q, mts_msg_t *msg, int kept) {
    const uint32_t opc = mts_opc_get(msg);
    const uint32_t msg_vdc = qorm_vdc_id_get(msg); /* the VDC it is of: ours, shared or served */
    const int update = opc >= EX_OPC_UPDATE_BASE && opc < EX_OPC_UPDATE_BASE + num_sdbs && followed(msg_vdc);
    if (kept && update && sdb_refresh_context(msg) == SDB_ERR_CONTEXT_STALE) {
        fu_mts_drop(q, msg);
        return;
    }
    /* Every message goes to the library first. */
    qorm_sdb_process_msg(q, msg);

    int noted = -1;
    uint32_t number = 0;
    if (update) {
        const uint32_t index = opc - EX_OPC_UPDATE_BASE;
        ex_update_t u;
        char name[32];
        if (read_update(msg, msg_vdc, index, &u) == 0) {
            if (pair_switched != 0 && !pair_first_seen) {
                pair_first_seen = 1;
                say("switchover: first update handled at %.6f (sdb %u update %u)\n", wall_now(), index, u.number);
            }
            note_seen(msg_vdc, index, u.number);
            noted = (int)index;
            number = u.number;
            if (work_us != 0) ex_sleep_us((long)work_us);
        } else {
            say("%s: an update without our data\n", sdb_name(msg_vdc, index, name, sizeof name));
        }
    } else if (opc == SDB_OPC_RESYNC) {
        handle_resync(msg); /* the library has moved our context to the marker's */
    } else if (opc == MTS_OPC_VDC_SHARE_UNSHARE) {
        /* The library made (or dropped) the shared VDCs' copies, queried and opened them. */
        report_other_vdcs("shared, TOKEN open");
    }

    /* Save before drop: the token of what we just handled goes to the tokens store. */
    qorm_pre_mts_drop(q, msg);
    if (history_errors(history, sizeof history, NULL) != 0) {
        /* Not saved: a restart resumes from the token saved before. */
        if (noted >= 0 && (++not_saved == 1 || not_saved % 1000 == 0))
            say("token not saved (%u so far): %s\n", not_saved, history);
    } else if (noted >= 0) {
        note_saved(msg_vdc, (uint32_t)noted, number);
    }
    fu_mts_drop(q, msg);
}

static void handle(uint32_t q, mts_msg_t *msg) { handle_msg(q, msg, 0); }

/*
 * A standby's messages from before its synchronisation, undropped, in
 * the order they came; then, while the open's replays of older updates
 * still come in, the newer ones behind them. They are handled in that
 * order, so that no token saved passes over an update not yet handled.
 */
static mts_msg_t *held;
static size_t held_n, held_cap, held_kept; /* the first held_kept came before the synchronisation */
static int catching_up;
static double catch_up_until;
static uint32_t replays_left[EX_MAX_VDCS + 1][EX_MAX_SDBS]; /* per SDB: re-sent by its open, not yet in */
static uint32_t held_first[EX_MAX_VDCS + 1][EX_MAX_SDBS];   /* per SDB: first update number held, 0: none */

static int hold(const mts_msg_t *msg) {
    if (held_n == held_cap) {
        const size_t cap = held_cap != 0 ? 2 * held_cap : 64;
        mts_msg_t *grown = realloc(held, cap * sizeof *held);
        if (grown == NULL) {
            fprintf(stderr, "subscriber: no memory to keep a notification\n");
            return -1;
        }
        held = grown;
        held_cap = cap;
    }
    held[held_n++] = *msg;
    return 0;
}

/* An update of ours: its VDC, SDB index and number; -1 otherwise. */
static int update_of(mts_msg_t *msg, uint32_t *vdc, uint32_t *index, uint32_t *number) {
    const uint32_t opc = mts_opc_get(msg);
    *vdc = qorm_vdc_id_get(msg);
    if (opc < EX_OPC_UPDATE_BASE || opc >= EX_OPC_UPDATE_BASE + num_sdbs || !followed(*vdc)) return -1;
    *index = opc - EX_OPC_UPDATE_BASE;
    ex_update_t u;
    if (read_update(msg, *vdc, *index, &u) != 0) return -1;
    *number = u.number;
    return 0;
}

static void flush_held(uint32_t q) {
    for (size_t i = 0; i < held_n; ++i) handle_msg(q, &held[i], i < held_kept);
    held_n = held_kept = 0;
    catching_up = 0;
}

static int replays_pending(void) {
    for (uint32_t v = 1; v <= EX_MAX_VDCS; ++v)
        for (uint32_t i = 0; i < num_sdbs; ++i)
            if (replays_left[v][i] != 0) return 1;
    return 0;
}

/* Just synchronised and the SDBs opened: how many replays each open sent. */
static int start_catch_up(uint32_t q) {
    held_kept = held_n;
    for (uint32_t v = 1; v <= EX_MAX_VDCS; ++v) {
        for (uint32_t i = 0; followed(v) && i < num_sdbs; ++i) {
            sdb_stub_open_info_t info;
            replays_left[v][i] = sdb_stub_open_info(sdbs[v][i].full, &info) == 0 ? info.redelivered : 0;
            held_first[v][i] = 0;
        }
    }
    for (size_t k = 0; k < held_n; ++k) {
        uint32_t v, i, n;
        if (update_of(&held[k], &v, &i, &n) == 0 && held_first[v][i] == 0) held_first[v][i] = n;
    }
    catching_up = held_n != 0 && replays_pending();
    catch_up_until = ex_now() + 10.0;
    if (!catching_up) flush_held(q);
    return 0;
}

/* While catching up: a replay older than what is held is handled now, anything else waits its turn. */
static int catch_up(uint32_t q, mts_msg_t *msg) {
    uint32_t v, i, n;
    if (update_of(msg, &v, &i, &n) == 0 && replays_left[v][i] != 0 && (held_first[v][i] == 0 || n < held_first[v][i])) {
        --replays_left[v][i];
        handle(q, msg);
    } else if (hold(msg) != 0) {
        return -1;
    }
    if (!replays_pending()) {
        flush_held(q);
    } else if (ex_now() > catch_up_until) {
        say("warning: replays still missing after 10 s; handling the kept notifications now\n");
        flush_held(q);
    }
    return 0;
}

static int all_seen(uint32_t expect) {
    for (uint32_t v = 1; v <= EX_MAX_VDCS; ++v)
        for (uint32_t i = 0; followed(v) && i < num_sdbs; ++i)
            if (sdbs[v][i].seen < expect) return 0;
    return 1;
}

int main(int argc, char **argv) {
    uint32_t expect = 0, sap = EX_SAP_SUBSCRIBER, sync_after_ms = 0;
    int latest = 0;
    const char *state_path = NULL, *log_path = NULL, *dump_path = NULL, *gsync_dir = NULL, *standby_dir = NULL;
    static const struct option options[] = {
        {"sdbs", required_argument, NULL, 's'},      {"latest", no_argument, NULL, 'L'},
        {"state", required_argument, NULL, 'S'},     {"log", required_argument, NULL, 'l'},
        {"dump", required_argument, NULL, 'd'},      {"expect", required_argument, NULL, 'e'},
        {"work-us", required_argument, NULL, 'w'},   {"gsync-dir", required_argument, NULL, 'g'},
        {"standby", required_argument, NULL, 'b'},   {"quiet", no_argument, NULL, 'q'},
        {"sync-after-ms", required_argument, NULL, 'y'},
        {"pair", no_argument, NULL, 'P'},
        {"vdcs", required_argument, NULL, 'v'},      {"help", no_argument, NULL, 'h'},
        {"sap", required_argument, NULL, 'p'},
        {NULL, 0, NULL, 0},
    };
    opterr = 0; /* bad_arg says it in one line */
    for (int c; (c = getopt_long(argc, argv, ":", options, NULL)) != -1;) {
        switch (c) {
        case 's': num_sdbs = number_arg("--sdbs", optarg, 1, EX_MAX_SDBS); break;
        case 'L': latest = 1; break;
        case 'S': state_path = optarg; break;
        case 'l': log_path = optarg; break;
        case 'd': dump_path = optarg; break;
        case 'e': expect = number_arg("--expect", optarg, 1, 100000000u); break;
        case 'w': work_us = number_arg("--work-us", optarg, 0, 10000000u); break;
        case 'v': max_vdc = number_arg("--vdcs", optarg, 1, EX_MAX_VDCS); break;
        case 'g': gsync_dir = optarg; break;
        case 'b': standby_dir = optarg; break;
        case 'y': sync_after_ms = number_arg("--sync-after-ms", optarg, 0, 600000u); break;
        case 'q': quiet = 1; break;
        case 'P': pair = 1; break;
        case 'p': sap = number_arg("--sap", optarg, 1, 0xFFFFFFFFu - EX_SAP_SUPERVISOR + EX_SAP_SUBSCRIBER); break;
        case 'h': fputs(usage_text, stdout); return 0;
        case ':': bad_arg("%s needs a value", argv[optind - 1]);
        default: bad_arg("unknown option %s", argv[optind - 1]);
        }
    }
    if (optind < argc) bad_arg("unexpected argument \"%s\"", argv[optind]);
    if (latest && standby_dir != NULL) {
        fprintf(stderr, "subscriber: a LATEST reader has no tokens to synchronise\n");
        return 2;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGUSR1, &sa, NULL);
    sigaction(SIGUSR2, &sa, NULL);

    const uint16_t vdc = sysmgr_vdc_get();
    own_vdc = vdc;
    if (vdc < 1 || vdc > EX_MAX_VDCS) {
        fprintf(stderr, "subscriber: the example follows VDCs 1 to %u, not %u\n", EX_MAX_VDCS, vdc);
        return 1;
    }
    const int global = sysmgr_vdc_srv_type_get() == 1;
    for (uint32_t v = 1; v <= EX_MAX_VDCS; ++v) {
        log_fd[v] = -1;
        state[v].fd = -1;
        if (!followed(v)) continue;
        char sbuf[512], lbuf[512];
        const char *sp = vdc_path(state_path, v, sbuf, sizeof sbuf), *lp = vdc_path(log_path, v, lbuf, sizeof lbuf);
        if (ex_status_open(&state[v], sp, num_sdbs, "seen", "saved") != 0) {
            fprintf(stderr, "subscriber: %s: %s\n", sp, strerror(errno));
            return 1;
        }
        if (lp != NULL && (log_fd[v] = open(lp, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0) {
            fprintf(stderr, "subscriber: %s: %s\n", lp, strerror(errno));
            return 1;
        }
    }

    const uint32_t q = mts_queue_open(sap, vdc, 0);
    const uint32_t supervisor_q = q != 0 ? mts_queue_open(sap + (EX_SAP_SUPERVISOR - EX_SAP_SUBSCRIBER), vdc, 0) : 0;
    if (q == 0 || supervisor_q == 0) {
        /* EADDRINUSE: another process is this service already (a SAP of a VDC is one process's). */
        fprintf(stderr, "subscriber: mts_queue_open(SAP %u): %s\n",
                q == 0 ? sap : sap + (EX_SAP_SUPERVISOR - EX_SAP_SUBSCRIBER), strerror(errno));
        return 1;
    }
    mts_options_set(q, EX_OPC_GSYNC, MTS_OPT_REGISTERED | MTS_OPT_PERSISTENT);
    if (pair) {
        mts_options_set(q, EX_OPC_GSYNC_REQ, MTS_OPT_REGISTERED | MTS_OPT_PERSISTENT);
        mts_options_set(q, EX_OPC_GSYNC_DONE, MTS_OPT_REGISTERED | MTS_OPT_PERSISTENT);
        mts_options_set(q, SYSMGR_OPC_SUPSTATE_CHANGE, MTS_OPT_REGISTERED | MTS_OPT_PERSISTENT);
    }
    /* Before initialisation: its opens send the markers. */
    mts_options_set(q, SDB_OPC_RESYNC, MTS_OPT_REGISTERED | MTS_OPT_PERSISTENT);
    /*
     * A global service serves every VDC through the queue of the default
     * VDC; a queue of its SAP in another VDC tells the platform (and the
     * library's mts_get_vdc_q) that it serves that VDC too.
     */
    for (uint32_t v = 2; global && v <= max_vdc; ++v) {
        if (mts_queue_open(sap, (uint16_t)v, 0) == 0) {
            fprintf(stderr, "subscriber: mts_queue_open(vdc %u): %s\n", v, strerror(errno));
            return 1;
        }
    }

    /*
     * 1. Describe the SDBs we read: the library files a record for each (we
     * are no publisher). A global service describes them in every VDC it
     * serves; a shared VDC's copies are made by the library on the share.
     */
    static qorm_sdb_desc_t desc[EX_MAX_VDCS * EX_MAX_SDBS];
    static uint32_t up_opc[EX_MAX_SDBS];
    uint32_t num_desc = 0;
    for (uint32_t v = 1; v <= EX_MAX_VDCS; ++v) {
        for (uint32_t i = 0; followed(v) && i < num_sdbs; ++i) {
            sdb_in_t *s = &sdbs[v][i];
            ex_sdb_uri(s->uri, sizeof s->uri, i);
            qorm_sdb_get_name_w_buf((uint16_t)v, s->uri, s->full);
            ex_status_read(&state[v], i, &s->seen, &s->saved);
            up_opc[i] = EX_OPC_UPDATE_BASE + i;
            if (v != vdc && !global) continue;
            qorm_sdb_desc_t *d = &desc[num_desc++];
            memset(d, 0, sizeof *d);
            d->uri = s->uri;
            d->num_up_opc = 1;
            d->up_opc = &up_opc[i];
            d->cr_del_opc = EX_OPC_CREATE_DEL;
            d->query_opc = EX_OPC_QUERY; /* where to ask for a token we lack */
            d->vdc_id = v == vdc ? 0 : (uint16_t)v;
        }
    }
    qorm_sdb_pblr_init_arg_t files;
    memset(&files, 0, sizeof files);
    files.num_db = num_desc;
    files.sdb_desc = desc;
    uint32_t rc = qorm_sdb_publisher_lib_init(&files);
    if (rc != 0) {
        fprintf(stderr, "subscriber: qorm_sdb_publisher_lib_init: 0x%x (%s)\n", rc, syserr2str(rc));
        return 1;
    }

    /*
     * 2. Subscriber initialisation: registers the opcodes on our queue,
     * opens the tokens store and every SDB with its saved token, asks the
     * publisher for the tokens it lacks and waits for the answers (bounded
     * by the "qorm_token_wait_ms" setting).
     */
    static char suffix[] = "demo_sub";
    uint32_t queues[1] = {q};
    qorm_sdb_sbcr_init_arg_t arg;
    memset(&arg, 0, sizeof arg);
    arg.flags = latest ? QORM_SBCR_READ_LATEST : QORM_SBCR_READ_TOKENS;
    arg.pss_suffix = suffix;
    arg.uuid = fu_global.uuid;
    arg.num_q = 1;
    arg.mts_q = queues;
    arg.sdbq = q;
    const double t0 = ex_now();
    rc = qorm_sdb_subscriber_init(&arg);
    if (rc != 0) {
        fprintf(stderr, "subscriber: qorm_sdb_subscriber_init: 0x%x (%s)\n", rc, syserr2str(rc));
        return 1;
    }
    if (!latest && tokens_store_held_elsewhere(vdc)) return 1;
    const int standby = standby_dir != NULL;
    if (standby && sysmgr_supstate_get() != SYSMGR_SUPSTATE_STANDBY)
        say("warning: --standby on a supervisor the platform calls active\n");
    int synchronised = !standby;
    double sync_at = 0;
    if (standby) {
        /*
         * An SDB opened now resumes from this supervisor's own old token,
         * and keeps it: the synchronisation replaces the store, not what
         * an open SDB holds. A standby comes up as a stateless restart, so
         * its old store is discarded first.
         */
        for (uint32_t i = 0; i < num_sdbs; ++i) {
            const qorm_sdb_info_t *r = record_of(&sdbs[vdc][i]);
            if (r != NULL && (r->db_flags & QORM_SDB_FLAG_OPENED) != 0)
                say("warning: sdb %u opened from this standby's own token (not started as a stateless restart?)\n",
                    i);
        }
        say("standby: initialised in %.2f s, waiting for the synchronisation\n", ex_now() - t0);
        /* On a device the supervisor asks when it is ready; --sync-after-ms plays a late one. */
        sync_at = ex_now() + sync_after_ms / 1000.0;
        if (pair) pair_ask(q);
    } else {
        const uint32_t open = report_open_state(vdc, latest ? "LATEST open" : "TOKEN open");
        report_other_vdcs(latest ? "LATEST open" : "TOKEN open");
        say("ready in %.2f s: %u of %u SDBs open\n", ex_now() - t0, open, num_sdbs);
        if (open < num_sdbs && !latest)
            say("SDBs without a token stay closed; a restart asks their publisher again\n");
    }

    if (!latest && !standby) check_store_lost();
    /* Shared VDCs come from the VDC manager's share map; a global service reads none. */
    const int shares_expected = max_vdc > 0 && !global;
    uint32_t no_share_map = 0;
    const uint32_t init_errors = history_errors(history, sizeof history, shares_expected ? NULL : &no_share_map);
    if (no_share_map != 0) say("initialisation: no share map (none expected)\n");
    if (init_errors != 0) say("initialisation: %u event-history errors, the last: %s\n", init_errors, history);

    /* 3. The message loop. */
    mts_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.magic = MTS_MSG_MAGIC;
    int handover_sent = 0, handed_over = 0, sync_asked = !standby;
    double last_progress = ex_now();
    uint32_t last_received = 0;
    while (!stop_requested) {
        if (expect != 0 && synchronised && !catching_up && all_seen(expect)) {
            say("every SDB has seen update %u\n", expect);
            break;
        }
        if (dump_requested) {
            dump_requested = 0;
            write_dump(dump_path);
        }
        if (pair && standby && !synchronised && !pair_synced && ex_now() - pair_asked >= 2.0) {
            say("gsync: no answer from the active within 2 s: out of sync, asking again\n");
            pair_ask(q);
        }
        if (!pair && !sync_asked && ex_now() >= sync_at) {
            if (send_gsync(supervisor_q, GSYNC_READY) != 0) return 1;
            sync_asked = 1;
        }
        if (handover_requested && !handover_sent) {
            if (gsync_dir == NULL || latest) {
                say("no --gsync-dir (or LATEST): nothing to hand over\n");
                handover_requested = 0;
            } else if (send_gsync(supervisor_q, GSYNC_SNAPSHOT) == 0) {
                handover_sent = 1;
            }
        }
        if (ex_now() - last_progress >= 2.0 && received != last_received) {
            say("received %u updates (sdb 0 at %u)\n", received, sdbs[vdc][0].seen);
            last_progress = ex_now();
            last_received = received;
        }

        rc = fu_mts_recv(q, &msg, NULL);
        if (rc != 0) {
            if (rc == EBADF || rc == EINVAL) {
                fprintf(stderr, "subscriber: fu_mts_recv: %s\n", strerror((int)rc));
                return 1;
            }
            if (catching_up && ex_now() > catch_up_until) {
                say("warning: replays still missing after 10 s; handling the kept notifications now\n");
                flush_held(q);
            }
            continue; /* ETIMEDOUT, EINTR: look at the flags again */
        }
        const uint32_t opc = mts_opc_get(&msg);

        if (!synchronised && opc != EX_OPC_GSYNC && !pair_notice(opc)) {
            /*
             * A standby acts on no notification before it is synchronised:
             * handled now, it would leave a context in the SDB's record that
             * the open would prefer to the active's token. Nor may it drop
             * it: the open after the synchronisation re-sends only what this
             * queue did not receive. So it is kept, and handled once the
             * SDBs are open from the active's tokens.
             */
            if (hold(&msg) != 0) return 1;
            continue;
        }
        if (pair_notice(opc)) {
            qorm_sdb_process_msg(q, &msg);
            uint32_t pid = 0;
            const uint8_t *p = mts_payload_get(&msg);
            const uint32_t size = p != NULL ? mts_payload_size(&msg) : 0;
            if (size == sizeof pid) memcpy(&pid, p, sizeof pid);
            if (opc == EX_OPC_GSYNC_REQ && !standby && gsync_dir != NULL && !latest) {
                /* The standby instance asks: every update handled so far has its token saved. */
                rc = qorm_sdb_gsync_snapshot(&msg, gsync_dir);
                if (rc != 0) {
                    say("gsync: qorm_sdb_gsync_snapshot: 0x%x (%s)\n", rc, syserr2str(rc));
                } else {
                    say("gsync: snapshot for the standby (sdb 0 saved at update %u)\n", sdbs[vdc][0].saved);
                    if (fu_mts_send_notify(q, EX_OPC_GSYNC_DONE, &pid, sizeof pid, NULL) < 1)
                        say("gsync: the answer reached no supervisor link (%s)\n", strerror(errno));
                }
            } else if (opc == EX_OPC_GSYNC_DONE && standby && !synchronised && pid == (uint32_t)getpid()) {
                rc = qorm_sdb_gsync_ready(&msg, standby_dir);
                if (rc != 0) {
                    say("gsync: qorm_sdb_gsync_ready: 0x%x (%s): out of sync, asking again\n", rc, syserr2str(rc));
                    pair_synced = 0;
                } else {
                    pair_synced = 1;
                    say("gsync: tokens store synchronised from the active in %.3f s; holding until switchover\n",
                        ex_now() - pair_asked);
                }
            } else if (opc == SYSMGR_OPC_SUPSTATE_CHANGE && standby && !synchronised && size == 4 && p[3] == 2) {
                /* The link to the active is back: what was synced may be behind, sync again. */
                if (pair_synced) say("gsync: the link to the active is back: synchronising again\n");
                pair_synced = 0;
                pair_ask(q);
            } else if (opc == SYSMGR_OPC_SUPSTATE_CHANGE && standby && !synchronised && size == 4 && p[3] == 1 &&
                       sysmgr_supstate_get() == SYSMGR_SUPSTATE_ACTIVE) {
                /* Now the active: open every SDB from the synced tokens and the replicated SDBs. */
                pair_switched = wall_now();
                if (!pair_synced) say("switchover: never synchronised: SDBs without a token are queried\n");
                const uint32_t open = open_from_synced_store(vdc);
                synchronised = 1;
                say("switchover: active at %.6f; %u of %u SDBs open in TOKEN mode (%.3f s)\n", pair_switched, open,
                    num_sdbs, wall_now() - pair_switched);
                qorm_pre_mts_drop(q, &msg);
                fu_mts_drop(q, &msg);
                if (start_catch_up(q) != 0) return 1;
                continue;
            }
            qorm_pre_mts_drop(q, &msg);
            fu_mts_drop(q, &msg);
            continue;
        }
        if (catching_up && opc != EX_OPC_GSYNC) {
            if (catch_up(q, &msg) != 0) return 1;
            continue;
        }
        if (opc != EX_OPC_GSYNC) {
            handle(q, &msg);
            continue;
        }

        qorm_sdb_process_msg(q, &msg);
        gsync_request_t req = {0, 0};
        const void *p = mts_payload_get(&msg);
        if (p != NULL && mts_payload_size(&msg) == sizeof req) memcpy(&req, p, sizeof req);
        if (req.pid == (uint32_t)getpid() && req.step == GSYNC_SNAPSHOT && gsync_dir != NULL) {
            /* Every update before this request is handled and its token saved. */
            rc = qorm_sdb_gsync_snapshot(&msg, gsync_dir);
            if (rc != 0) {
                fprintf(stderr, "subscriber: qorm_sdb_gsync_snapshot: 0x%x (%s)\n", rc, syserr2str(rc));
                return 1;
            }
            for (uint32_t i = 0; i < num_sdbs; ++i) say("snapshot: sdb %u at update %u\n", i, sdbs[vdc][i].saved);
            say("tokens store snapshotted into %s; handing over to the standby\n", gsync_dir);
            handed_over = 1;
            stop_requested = 1;
        } else if (req.pid == (uint32_t)getpid() && req.step == GSYNC_READY && !synchronised) {
            rc = qorm_sdb_gsync_ready(&msg, standby_dir);
            if (rc != 0) {
                fprintf(stderr, "subscriber: qorm_sdb_gsync_ready: 0x%x (%s)\n", rc, syserr2str(rc));
                return 1;
            }
            const uint32_t open = open_from_synced_store(vdc);
            synchronised = 1;
            say("standby ready: %u of %u SDBs open; %zu notifications kept from before\n", open, num_sdbs, held_n);
            qorm_pre_mts_drop(q, &msg);
            fu_mts_drop(q, &msg);
            if (start_catch_up(q) != 0) return 1;
            continue;
        }
        qorm_pre_mts_drop(q, &msg);
        fu_mts_drop(q, &msg);
    }

    say("stopping: received %u updates, %u of them seen before, %u tokens not saved, %u resyncs%s\n", received,
        seen_again, not_saved, resyncs, handed_over ? " (handed over)" : "");
    write_dump(dump_path);
    for (uint32_t v = 1; v <= EX_MAX_VDCS; ++v)
        if (log_fd[v] >= 0) close(log_fd[v]);
    return 0;
}
