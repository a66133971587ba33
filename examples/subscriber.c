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
 *                           [--gsync-dir DIR] [--standby DIR] [--quiet]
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
 *           run as usual
 *
 * The supervisor's synchronisation request is an MTS message from the
 * system manager on a real device; here the service sends it to itself
 * from a queue of its own (EX_SAP_SUPERVISOR), so the library derives the
 * VDC from a real source address.
 */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdarg.h>

#include "example_service.h"
#include "platform/fu.h"
#include "platform/mts_service.h"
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

static void usage(void) {
    fprintf(stderr, "usage: qorm_example_subscriber [--sdbs N] [--latest] [--state FILE] [--log FILE]\n"
                    "                               [--dump FILE] [--expect N] [--work-us N]\n"
                    "                               [--gsync-dir DIR] [--standby DIR] [--quiet]\n");
    exit(2);
}

static uint32_t num_sdbs = 4;
static sdb_in_t sdbs[EX_MAX_SDBS];
static ex_status_t state;
static int log_fd = -1;
static uint32_t received, seen_again;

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

/* Where each SDB starts from: the token it was opened with. */
static uint32_t report_open_state(const char *how) {
    uint32_t open = 0;
    for (uint32_t i = 0; i < num_sdbs; ++i) {
        const qorm_sdb_info_t *r = record_of(&sdbs[i]);
        if (r == NULL) {
            say("sdb %u: not filed\n", i);
            continue;
        }
        if ((r->db_flags & QORM_SDB_FLAG_OPENED) == 0) {
            if ((r->db_flags & QORM_SDB_FLAG_TOKEN_QUERIED) != 0)
                say("sdb %u: not open: no token, its publisher did not answer the query\n", i);
            else if (r->rcode != 0)
                say("sdb %u: not open (0x%x)\n", i, r->rcode);
            else
                say("sdb %u: not open: no token, and no publisher took the query\n", i);
            continue;
        }
        ++open;
        if (r->context == NULL) {
            say("sdb %u: open, reading LATEST\n", i);
            continue;
        }
        char hex[2 * SDB_TOKEN_LEN + 1];
        ex_hex(r->context, r->context_len, hex, sizeof hex);
        if (sdbs[i].saved != 0)
            say("sdb %u: %s, resumes from token %s (saved after update %u)\n", i, how, hex, sdbs[i].saved);
        else
            say("sdb %u: %s, starts from token %s\n", i, how, hex);
    }
    return open;
}

/* Our own data in an update: bounded by the payload, checked before it is believed. */
static int read_update(mts_msg_t *msg, uint32_t index, ex_update_t *out) {
    const uint8_t *payload = mts_payload_get(msg);
    const uint32_t size = mts_payload_size(msg);
    const uint8_t *data = qorm_sdb_msg_payload_get(msg);
    if (payload == NULL || data == NULL || data < payload || (size_t)(data - payload) > size ||
        size - (size_t)(data - payload) < sizeof *out)
        return -1;
    memcpy(out, data, sizeof *out);
    if (out->magic != EX_UPDATE_MAGIC || out->sdb != index || out->vdc != sysmgr_vdc_get() || out->number == 0 ||
        out->value != ex_update_value(index, out->number))
        return -1;
    return 0;
}

/* Written before the token is saved: a kill between the two leaves "seen" one ahead. */
static void note_seen(uint32_t index, uint32_t number) {
    ++received;
    if (number <= sdbs[index].seen) ++seen_again;
    if (log_fd >= 0) {
        char line[32];
        const int n = snprintf(line, sizeof line, "%u %u\n", index, number);
        if (write(log_fd, line, (size_t)n) != n) fprintf(stderr, "subscriber: log write failed\n");
    }
    if (number > sdbs[index].seen) {
        sdbs[index].seen = number;
        ex_status_write(&state, index, sdbs[index].seen, sdbs[index].saved);
    }
}

static void note_saved(uint32_t index, uint32_t number) {
    if (number > sdbs[index].saved) {
        sdbs[index].saved = number;
        ex_status_write(&state, index, sdbs[index].seen, sdbs[index].saved);
    }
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
 * *last.
 */
static uint32_t history_errors(char *last, size_t cap) {
    const size_t n = pf_hist_count();
    uint32_t errors = 0;
    for (size_t i = 0; i < n; ++i) {
        const pf_hist_event_t *e = pf_hist_at(i);
        if (e == NULL || e->uuid != QORM_HIST_UUID || e->code != QORM_EVENT_CODE(QORM_ERROR_EVENT)) continue;
        ++errors;
        snprintf(last, cap, "%.*s", (int)strnlen(e->text, e->length), e->text);
    }
    if (n != 0) pf_records_clear();
    return errors;
}

static int all_seen(uint32_t expect) {
    for (uint32_t i = 0; i < num_sdbs; ++i)
        if (sdbs[i].seen < expect) return 0;
    return 1;
}

int main(int argc, char **argv) {
    uint32_t expect = 0, work_us = 0;
    int latest = 0;
    const char *state_path = NULL, *log_path = NULL, *dump_path = NULL, *gsync_dir = NULL, *standby_dir = NULL;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--quiet") == 0) {
            quiet = 1;
            continue;
        }
        if (strcmp(a, "--latest") == 0) {
            latest = 1;
            continue;
        }
        if (v == NULL) usage();
        ++i;
        if (strcmp(a, "--sdbs") == 0) {
            if (ex_parse_u32(v, 1, EX_MAX_SDBS, &num_sdbs) != 0) usage();
        } else if (strcmp(a, "--expect") == 0) {
            if (ex_parse_u32(v, 1, 100000000u, &expect) != 0) usage();
        } else if (strcmp(a, "--work-us") == 0) {
            if (ex_parse_u32(v, 0, 10000000u, &work_us) != 0) usage();
        } else if (strcmp(a, "--state") == 0) {
            state_path = v;
        } else if (strcmp(a, "--log") == 0) {
            log_path = v;
        } else if (strcmp(a, "--dump") == 0) {
            dump_path = v;
        } else if (strcmp(a, "--gsync-dir") == 0) {
            gsync_dir = v;
        } else if (strcmp(a, "--standby") == 0) {
            standby_dir = v;
        } else {
            usage();
        }
    }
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

    if (ex_status_open(&state, state_path, num_sdbs, "seen", "saved") != 0) {
        fprintf(stderr, "subscriber: %s: %s\n", state_path, strerror(errno));
        return 1;
    }
    if (log_path != NULL && (log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0) {
        fprintf(stderr, "subscriber: %s: %s\n", log_path, strerror(errno));
        return 1;
    }

    const uint16_t vdc = sysmgr_vdc_get();
    const uint32_t q = mts_queue_open(EX_SAP_SUBSCRIBER, vdc, 0);
    const uint32_t supervisor_q = mts_queue_open(EX_SAP_SUPERVISOR, vdc, 0);
    if (q == 0 || supervisor_q == 0) {
        fprintf(stderr, "subscriber: mts_queue_open: %s\n", strerror(errno));
        return 1;
    }
    mts_options_set(q, EX_OPC_GSYNC, MTS_OPT_REGISTERED | MTS_OPT_PERSISTENT);

    /* 1. Describe the SDBs we read: the library files a record for each (we are no publisher). */
    qorm_sdb_desc_t desc[EX_MAX_SDBS];
    uint32_t up_opc[EX_MAX_SDBS];
    memset(desc, 0, sizeof desc);
    for (uint32_t i = 0; i < num_sdbs; ++i) {
        ex_sdb_uri(sdbs[i].uri, sizeof sdbs[i].uri, i);
        qorm_sdb_get_name_w_buf(0, sdbs[i].uri, sdbs[i].full);
        ex_status_read(&state, i, &sdbs[i].seen, &sdbs[i].saved);
        up_opc[i] = EX_OPC_UPDATE_BASE + i;
        desc[i].uri = sdbs[i].uri;
        desc[i].num_up_opc = 1;
        desc[i].up_opc = &up_opc[i];
        desc[i].cr_del_opc = EX_OPC_CREATE_DEL;
        desc[i].query_opc = EX_OPC_QUERY; /* where to ask for a token we lack */
        desc[i].vdc_id = 0;
    }
    qorm_sdb_pblr_init_arg_t files;
    memset(&files, 0, sizeof files);
    files.num_db = num_sdbs;
    files.sdb_desc = desc;
    uint32_t rc = qorm_sdb_publisher_lib_init(&files);
    if (rc != 0) {
        fprintf(stderr, "subscriber: qorm_sdb_publisher_lib_init: 0x%x\n", rc);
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
        fprintf(stderr, "subscriber: qorm_sdb_subscriber_init: 0x%x\n", rc);
        return 1;
    }
    /* LATEST: the library files the update handlers but registers no update opcode on the queue. */
    for (uint32_t i = 0; latest && i < num_sdbs; ++i)
        if (mts_options_set(q, up_opc[i], MTS_OPT_REGISTERED) != 0)
            fprintf(stderr, "subscriber: mts_options_set(%u): %s\n", up_opc[i], strerror(errno));
    const int standby = standby_dir != NULL;
    if (standby && sysmgr_supstate_get() != SYSMGR_SUPSTATE_STANDBY)
        say("warning: --standby on a supervisor the platform calls active\n");
    int synchronised = !standby;
    if (standby) {
        /*
         * An SDB opened now resumes from this supervisor's own old token,
         * and keeps it: the synchronisation replaces the store, not what
         * an open SDB holds. A standby comes up as a stateless restart, so
         * its old store is discarded first.
         */
        for (uint32_t i = 0; i < num_sdbs; ++i) {
            const qorm_sdb_info_t *r = record_of(&sdbs[i]);
            if (r != NULL && (r->db_flags & QORM_SDB_FLAG_OPENED) != 0)
                say("warning: sdb %u opened from this standby's own token (not started as a stateless restart?)\n",
                    i);
        }
        say("standby: initialised in %.2f s, waiting for the synchronisation\n", ex_now() - t0);
        if (send_gsync(supervisor_q, GSYNC_READY) != 0) return 1;
    } else {
        const uint32_t open = report_open_state(latest ? "LATEST open" : "TOKEN open");
        say("ready in %.2f s: %u of %u SDBs open\n", ex_now() - t0, open, num_sdbs);
        if (open < num_sdbs && !latest)
            say("SDBs without a token stay closed; a restart asks their publisher again\n");
    }

    char history[256] = "";
    const uint32_t init_errors = history_errors(history, sizeof history);
    if (init_errors != 0) say("initialisation: %u event-history errors, the last: %s\n", init_errors, history);
    uint32_t not_saved = 0;

    /* 3. The message loop. */
    mts_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.magic = MTS_MSG_MAGIC;
    int handover_sent = 0, handed_over = 0;
    double last_progress = ex_now();
    uint32_t last_received = 0;
    while (!stop_requested) {
        if (expect != 0 && synchronised && all_seen(expect)) {
            say("every SDB has seen update %u\n", expect);
            break;
        }
        if (dump_requested) {
            dump_requested = 0;
            write_dump(dump_path);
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
            say("received %u updates (sdb 0 at %u)\n", received, sdbs[0].seen);
            last_progress = ex_now();
            last_received = received;
        }

        rc = fu_mts_recv(q, &msg, NULL);
        if (rc != 0) {
            if (rc == EBADF || rc == EINVAL) {
                fprintf(stderr, "subscriber: fu_mts_recv: %s\n", strerror((int)rc));
                return 1;
            }
            continue; /* ETIMEDOUT, EINTR: look at the flags again */
        }
        const uint32_t opc = mts_opc_get(&msg);

        if (!synchronised && opc != EX_OPC_GSYNC) {
            /*
             * A standby acts on no notification before it is synchronised:
             * handled now, it would leave a context in the SDB's record that
             * the open would prefer to the active's token. Everything after
             * the active's token comes again when the SDB is opened.
             */
            fu_mts_drop(q, &msg);
            continue;
        }

        /* Every message goes to the library first. */
        qorm_sdb_process_msg(q, &msg);

        int noted = -1;
        uint32_t number = 0;
        if (opc >= EX_OPC_UPDATE_BASE && opc < EX_OPC_UPDATE_BASE + num_sdbs) {
            const uint32_t index = opc - EX_OPC_UPDATE_BASE;
            ex_update_t u;
            if (read_update(&msg, index, &u) == 0) {
                note_seen(index, u.number);
                noted = (int)index;
                number = u.number;
                if (work_us != 0) ex_sleep_us((long)work_us);
            } else {
                say("sdb %u: an update without our data\n", index);
            }
        } else if (opc == EX_OPC_GSYNC) {
            gsync_request_t req = {0, 0};
            const void *p = mts_payload_get(&msg);
            if (p != NULL && mts_payload_size(&msg) == sizeof req) memcpy(&req, p, sizeof req);
            if (req.pid == (uint32_t)getpid() && req.step == GSYNC_SNAPSHOT && gsync_dir != NULL) {
                /* Every update before this request is handled and its token saved. */
                rc = qorm_sdb_gsync_snapshot(&msg, gsync_dir);
                if (rc != 0) {
                    fprintf(stderr, "subscriber: qorm_sdb_gsync_snapshot: 0x%x\n", rc);
                    return 1;
                }
                for (uint32_t i = 0; i < num_sdbs; ++i)
                    say("snapshot: sdb %u at update %u\n", i, sdbs[i].saved);
                say("tokens store snapshotted into %s; handing over to the standby\n", gsync_dir);
                handed_over = 1;
                stop_requested = 1;
            } else if (req.pid == (uint32_t)getpid() && req.step == GSYNC_READY && !synchronised) {
                rc = qorm_sdb_gsync_ready(&msg, standby_dir);
                if (rc != 0) {
                    fprintf(stderr, "subscriber: qorm_sdb_gsync_ready: 0x%x\n", rc);
                    return 1;
                }
                /* The store now holds the active's tokens: open every SDB from it. */
                qorm_sdb_sbcr_retry_arg_t retry;
                memset(&retry, 0, sizeof retry);
                retry.flags = QORM_SBCR_RETRY_ALL;
                qorm_sdb_subscriber_retry_sharedb_init(&retry);
                synchronised = 1;
                const uint32_t open = report_open_state("synchronised from the active");
                say("standby ready: %u of %u SDBs open\n", open, num_sdbs);
            }
        }

        /* Save before drop: the token of what we just handled goes to the tokens store. */
        qorm_pre_mts_drop(q, &msg);
        if (history_errors(history, sizeof history) != 0) {
            /* Not saved: a restart resumes from the token saved before. */
            if (noted >= 0 && (++not_saved == 1 || not_saved % 1000 == 0))
                say("token not saved (%u so far): %s\n", not_saved, history);
        } else if (noted >= 0) {
            note_saved((uint32_t)noted, number);
        }
        fu_mts_drop(q, &msg);
    }

    say("stopping: received %u updates, %u of them seen before, %u tokens not saved%s\n", received, seen_again,
        not_saved, handed_over ? " (handed over)" : "");
    write_dump(dump_path);
    if (log_fd >= 0) close(log_fd);
    return 0;
}
