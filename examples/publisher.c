/* SPDX-License-Identifier: Apache-2.0 */
/*
 * publisher.c - an example publisher service.
 *
 * It owns N SDBs in the VDC it runs in, files them with the client
 * library, creates them in the SDB library, answers subscribers' token
 * queries through the library, and publishes a numbered stream of updates
 * to every SDB:
 *
 *   payload = [context area][flag field, bit 0 set][update header TLV][ex_update_t]
 *
 * The SDB library writes the context area; the publisher hands over the
 * rest and says, in the header's fsm_offset, where its own data begins.
 *
 *   qorm_example_publisher [--sdbs N] [--updates N] [--rate N] [--state FILE]
 *                          [--hold FILE] [--answer-delay-ms N] [--resume] [--content]
 *                          [--log-limit N] [--quiet]
 *
 * --updates is per SDB; --rate is updates per second over all SDBs (0:
 * as fast as it goes). With --hold it answers queries but publishes
 * nothing until FILE exists. After the stream it goes on answering
 * queries until SIGTERM or SIGINT. The state file holds, per SDB, how
 * many updates were published.
 *
 * --resume: a publisher restarted after a crash. SDBs an earlier run
 * left live are kept (their subscribers' tokens stay good) and the stream
 * goes on after the last update they hold; that update is sent once more,
 * since the crash may have come between storing and sending it.
 *
 * --content: each SDB also holds its latest update as a record (key
 * EX_CONTENT_KEY, the ex_update_t), written just before the update is
 * published, so that a subscriber that has to start over from the SDB's
 * current content (a resync) reads where the stream stands. Each update
 * is then two changes of the SDB.
 * --log-limit: notifications the change log keeps (default: the whole
 * stream); a subscriber down for longer resyncs.
 */
#define _POSIX_C_SOURCE 200809L

#include <getopt.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>

#include "example_service.h"
#include "platform/fu.h"
#include "platform/mts_service.h"
#include "platform/sdb_publisher.h"
#include "platform/supervisor.h"
#include "platform/syserr.h"
#include "platform/sysmgr.h"
#include "qorm/qorm.h"

/* The header's TLV is fixed-size: three u32 fields. */
#define HEADER_TLV_MAX 64u
#define FLAG_FIELD_SIZE 4u

typedef struct sdb_out {
    char uri[64];                 /* partial */
    char full[QORM_SDB_NAME_SIZE]; /* as the library names it in this VDC */
    uint32_t opcode;
    uint32_t published;
    uint32_t data_len;
    uint8_t data[FLAG_FIELD_SIZE + HEADER_TLV_MAX + sizeof(ex_update_t)];
    uint32_t update_at; /* where ex_update_t sits in data */
    int content_ahead;  /* --content: the record holds the next update already (a crash came before its publish) */
} sdb_out_t;

static volatile sig_atomic_t stop_requested;

static void on_stop(int sig) {
    (void)sig;
    stop_requested = 1;
}

static int quiet;

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static void say(const char *fmt, ...) {
    if (quiet) return;
    va_list ap;
    va_start(ap, fmt);
    printf("publisher[vdc %u]: ", sysmgr_vdc_get());
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

static const char usage_text[] =
    "usage: qorm_example_publisher [--sdbs N] [--updates N] [--rate N] [--state FILE]\n"
    "                              [--hold FILE] [--answer-delay-ms N] [--resume] [--content]\n"
    "                              [--log-limit N] [--standby] [--quiet]\n"
    "  --sdbs N             SDBs to own, 1 to 64 (default 4)\n"
    "  --updates N          updates published to each SDB (default 1000)\n"
    "  --rate N             updates per second over all SDBs, 0: as fast as it goes (default 2000)\n"
    "  --state FILE         per SDB, how many updates were published\n"
    "  --hold FILE          answer token queries, publish nothing until FILE exists\n"
    "  --answer-delay-ms N  wait before answering each token query\n"
    "  --resume             keep the SDBs an earlier run left live and go on after their last update\n"
    "  --content            keep each SDB's latest update as its record too (read after a resync)\n"
    "  --standby            on a supervisor pair's standby: wait for the switchover notice, then go on\n"
    "                       from the replicated SDBs (as --resume)\n"
    "  --log-limit N        notifications the change log keeps, 1 to 1048576 (default: the whole stream)\n"
    "  --quiet              no progress lines\n"
    "  --help               this text\n";

/* A bad argument: one line saying which, and where the usage is. */
static void bad_arg(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
static void bad_arg(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "qorm_example_publisher: ");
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

static uint32_t answer_delay_ms;
static uint32_t queries_answered;
static int content; /* --content */

/*
 * One message for this service: every message goes to the library, which
 * answers token queries itself; then the context is saved (nothing to
 * save for a publisher reading LATEST) and the message dropped.
 */
static void handle(uint32_t q, mts_msg_t *msg) {
    const uint32_t opc = mts_opc_get(msg);
    if (opc == EX_OPC_QUERY && answer_delay_ms != 0) {
        /* A slow publisher: the subscriber's wait for the answer is bounded. */
        say("token query received, answering in %u ms\n", answer_delay_ms);
        ex_sleep_us((long)answer_delay_ms * 1000);
    }
    const uint32_t rc = qorm_sdb_process_msg(q, msg);
    if (opc == EX_OPC_QUERY) {
        /* The responder reports the query consumed, answered or not (its failures are logged). */
        ++queries_answered;
        if (rc == QORM_SYSERR_MSG_CONSUMED)
            say("answered a token query\n");
        else
            say("token query: 0x%x (%s)\n", rc, syserr2str(rc));
    }
    qorm_pre_mts_drop(q, msg);
    fu_mts_drop(q, msg);
}

/* Answer what is waiting now, without waiting. */
static void serve_pending(uint32_t q) {
    mts_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.magic = MTS_MSG_MAGIC;
    while (mts_queue_pending(q) > 0 && fu_mts_recv(q, &msg, NULL) == 0) handle(q, &msg);
}

/* Answer messages for up to one receive slice. */
static void serve_wait(uint32_t q) {
    mts_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.magic = MTS_MSG_MAGIC;
    const uint32_t rc = fu_mts_recv(q, &msg, NULL);
    if (rc == 0)
        handle(q, &msg);
    else if (rc != ETIMEDOUT && rc != EINTR && rc != EAGAIN)
        ex_sleep_us(10000);
    serve_pending(q);
}

/* Build the bytes behind the context area of SDB `s`: flag field and update header, then room for the data. */
static int prepare(sdb_out_t *s) {
    uint32_t ctx_len = 0;
    uint32_t rc = sdb_get_context_len(s->full, &ctx_len);
    if (rc != 0) {
        fprintf(stderr, "publisher: sdb_get_context_len(%s): 0x%x (%s)\n", s->full, rc, syserr2str(rc));
        return -1;
    }
    fu_sdb_update_msg_hdr_t hdr;
    fu_sdb_update_msg_hdr_default_init(&hdr);
    const uint32_t tlv_size = fu_sdb_update_msg_hdr_get_tlv_sz(&hdr);
    if (tlv_size == 0xFFFFFFFFu || tlv_size > HEADER_TLV_MAX) return -1;
    /* fsm_offset counts from the payload start, context area included. */
    hdr.fsm_offset = ctx_len + FLAG_FIELD_SIZE + tlv_size;

    memset(s->data, 0, sizeof s->data);
    s->data[0] = 0x1; /* bit 0: the update header follows */
    void *tlv = s->data + FLAG_FIELD_SIZE;
    uint32_t tlv_len = 0;
    rc = fu_sdb_update_msg_hdr_to_tlv(&hdr, &tlv, HEADER_TLV_MAX, &tlv_len, NULL, TLVU_OPT_SUPPLIED);
    if (rc != 0 || tlv_len != tlv_size) {
        fprintf(stderr, "publisher: update header encoding failed: 0x%x (%s)\n", rc, syserr2str(rc));
        return -1;
    }
    s->update_at = FLAG_FIELD_SIZE + tlv_len;
    s->data_len = s->update_at + (uint32_t)sizeof(ex_update_t);
    return 0;
}

static int publish(uint32_t q, uint16_t vdc, uint32_t index, sdb_out_t *s, uint32_t *full_receivers) {
    ex_update_t u = {EX_UPDATE_MAGIC, vdc, (uint16_t)index, s->published + 1, 0};
    u.value = ex_update_value(index, u.number);
    memcpy(s->data + s->update_at, &u, sizeof u);
    /* The content first: a subscriber resyncing in between reads this update and gets it once more. */
    uint32_t rc = 0;
    if (content && !s->content_ahead) rc = sdb_pub_write(s->full, EX_CONTENT_KEY, EX_CONTENT_KEY_LEN, &u, sizeof u);
    if (rc != 0) {
        fprintf(stderr, "publisher: sdb_pub_write(%s, %u): 0x%x (%s)\n", s->full, u.number, rc, syserr2str(rc));
        return -1;
    }
    s->content_ahead = 0;
    int32_t receivers = 0;
    errno = 0;
    rc = sdb_pub_publish(q, s->opcode, s->full, s->data, s->data_len, &receivers);
    if (rc != 0) {
        fprintf(stderr, "publisher: sdb_pub_publish(%s, %u): 0x%x (%s)\n", s->full, u.number, rc, syserr2str(rc));
        return -1;
    }
    /* A full receiver queue misses this update now; it is in the change log. */
    if (errno == ENOBUFS) ++*full_receivers;
    s->published = u.number;
    return 0;
}

int main(int argc, char **argv) {
    uint32_t num_sdbs = 4, updates = 1000, rate = 2000;
    const char *state_path = NULL, *hold_path = NULL;
    int resume = 0, standby = 0;
    uint32_t log_limit_arg = 0;
    static const struct option options[] = {
        {"sdbs", required_argument, NULL, 's'},   {"updates", required_argument, NULL, 'u'},
        {"rate", required_argument, NULL, 'r'},   {"answer-delay-ms", required_argument, NULL, 'a'},
        {"state", required_argument, NULL, 'S'},  {"hold", required_argument, NULL, 'H'},
        {"resume", no_argument, NULL, 'R'},       {"quiet", no_argument, NULL, 'q'},
        {"content", no_argument, NULL, 'C'},      {"log-limit", required_argument, NULL, 'g'},
        {"standby", no_argument, NULL, 'B'},
        {"help", no_argument, NULL, 'h'},         {NULL, 0, NULL, 0},
    };
    opterr = 0; /* bad_arg says it in one line */
    for (int c; (c = getopt_long(argc, argv, ":", options, NULL)) != -1;) {
        switch (c) {
        case 's': num_sdbs = number_arg("--sdbs", optarg, 1, EX_MAX_SDBS); break;
        case 'u': updates = number_arg("--updates", optarg, 0, 100000000u); break;
        case 'r': rate = number_arg("--rate", optarg, 0, 10000000u); break;
        case 'a': answer_delay_ms = number_arg("--answer-delay-ms", optarg, 0, 3600000u); break;
        case 'S': state_path = optarg; break;
        case 'H': hold_path = optarg; break;
        case 'R': resume = 1; break;
        case 'B': standby = resume = 1; break;
        case 'C': content = 1; break;
        case 'g': log_limit_arg = number_arg("--log-limit", optarg, 1, 1048576u); break;
        case 'q': quiet = 1; break;
        case 'h': fputs(usage_text, stdout); return 0;
        case ':': bad_arg("%s needs a value", argv[optind - 1]);
        default: bad_arg("unknown option %s", argv[optind - 1]);
        }
    }
    if (optind < argc) bad_arg("unexpected argument \"%s\"", argv[optind]);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    const uint16_t vdc = sysmgr_vdc_get();
    const uint32_t q = mts_queue_open(EX_SAP_PUBLISHER, vdc, 0);
    if (q == 0) {
        fprintf(stderr, "publisher: mts_queue_open: %s\n", strerror(errno));
        return 1;
    }

    /*
     * On the standby supervisor the SDBs are the link's copies of the
     * active's: nothing is published until the system manager says this
     * supervisor is active; then the stream goes on from them (same
     * instance, next sequence).
     */
    if (standby) {
        mts_options_set(q, SYSMGR_OPC_SUPSTATE_CHANGE, MTS_OPT_REGISTERED | MTS_OPT_PERSISTENT);
        say("standby: waiting for the switchover\n");
        mts_msg_t msg;
        memset(&msg, 0, sizeof msg);
        msg.magic = MTS_MSG_MAGIC;
        int active = 0;
        while (!active && !stop_requested) {
            const uint32_t rc = fu_mts_recv(q, &msg, NULL);
            if (rc == EBADF || rc == EINVAL) {
                fprintf(stderr, "publisher: fu_mts_recv: %s\n", strerror((int)rc));
                return 1;
            }
            if (rc != 0) continue;
            const uint8_t *p = mts_payload_get(&msg);
            active = mts_opc_get(&msg) == SYSMGR_OPC_SUPSTATE_CHANGE && p != NULL && mts_payload_size(&msg) == 4 &&
                     p[3] == 1 && sysmgr_supstate_get() == SYSMGR_SUPSTATE_ACTIVE;
            fu_mts_drop(q, &msg);
        }
        if (stop_requested) return 0;
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        say("switchover: active at %.6f, going on from the replicated SDBs\n", (double)now.tv_sec + now.tv_nsec / 1e9);
    }

    /* 1. A publisher: message dispatch offers every message to the library. */
    fu_sdb_set_publisher(1);

    /* 2. File the SDBs, their opcodes registered on our queue. */
    static sdb_out_t sdbs[EX_MAX_SDBS];
    qorm_sdb_desc_t desc[EX_MAX_SDBS];
    uint32_t up_opc[EX_MAX_SDBS];
    memset(desc, 0, sizeof desc);
    for (uint32_t i = 0; i < num_sdbs; ++i) {
        ex_sdb_uri(sdbs[i].uri, sizeof sdbs[i].uri, i);
        sdbs[i].opcode = up_opc[i] = EX_OPC_UPDATE_BASE + i;
        desc[i].uri = sdbs[i].uri;
        desc[i].num_up_opc = 1;
        desc[i].up_opc = &up_opc[i];
        desc[i].cr_del_opc = EX_OPC_CREATE_DEL;
        desc[i].query_opc = EX_OPC_QUERY;
        desc[i].vdc_id = 0; /* this VDC */
    }
    qorm_sdb_pblr_init_arg_t pblr;
    memset(&pblr, 0, sizeof pblr);
    pblr.num_db = num_sdbs;
    pblr.flags = QORM_PBLR_REG_OPC;
    pblr.pblr_q = q;
    pblr.sdb_desc = desc;
    uint32_t rc = qorm_sdb_publisher_lib_init(&pblr);
    if (rc != 0) {
        fprintf(stderr, "publisher: qorm_sdb_publisher_lib_init: 0x%x (%s)\n", rc, syserr2str(rc));
        return 1;
    }

    /* 3. Make the SDBs live in the SDB library, under the names the library gave them. */
    for (uint32_t i = 0; i < num_sdbs; ++i) {
        qorm_sdb_get_name_w_buf(0, sdbs[i].uri, sdbs[i].full);
        rc = sdb_pub_create(sdbs[i].full);
        if (rc == SDB_ERR_EXISTS && resume) {
            /*
             * Every change this publisher makes is one published update (two
             * with --content: the record, then the notification): the
             * sequence counts them. An odd one with --content: killed between
             * the two, the record holds the next update already.
             */
            sdb_pub_info_t info;
            rc = sdb_pub_get_info(sdbs[i].full, &info);
            const uint64_t held = content ? info.seq / 2 : info.seq;
            if (rc == 0 && held > updates) {
                fprintf(stderr, "publisher: %s holds %llu updates, more than --updates %u: not ours to resume\n",
                        sdbs[i].full, (unsigned long long)held, updates);
                return 1;
            }
            if (rc == 0) {
                sdbs[i].published = (uint32_t)held;
                sdbs[i].content_ahead = content && info.seq % 2 != 0;
            }
        } else if (rc == SDB_ERR_EXISTS) {
            /* Left live by an earlier run: start a new instance; old tokens then resync. */
            sdb_pub_destroy(sdbs[i].full);
            rc = sdb_pub_create(sdbs[i].full);
        }
        if (rc != 0) {
            fprintf(stderr, "publisher: sdb_pub_create(%s): 0x%x (%s)\n", sdbs[i].full, rc, syserr2str(rc));
            return 1;
        }
    }
    /*
     * Keep the whole stream in the change log, so that a subscriber down
     * for a long time still resumes from its token instead of starting
     * over (the stand-in keeps 1024 entries unless told otherwise).
     */
    uint32_t log_limit = updates + 16u;
    if (log_limit < 1024u) log_limit = 1024u;
    if (log_limit > 1048576u) log_limit = 1048576u;
    if (log_limit_arg != 0) log_limit = log_limit_arg;
    sdb_stub_set_log_limit(log_limit);

    /* 4. Subscribers ask us for tokens on this opcode; the library answers. */
    rc = qorm_register_token_query_opc(q, EX_OPC_QUERY);
    if (rc != 0) {
        fprintf(stderr, "publisher: qorm_register_token_query_opc: 0x%x (%s)\n", rc, syserr2str(rc));
        return 1;
    }

    /*
     * 5. The VDC's subscriber side, reading LATEST: once it is initialised
     * the library opens our SDBs and hands our queue's messages to their
     * handlers (the token-query responder among them).
     */
    uint32_t queues[1] = {q};
    qorm_sdb_sbcr_init_arg_t sbcr;
    memset(&sbcr, 0, sizeof sbcr);
    sbcr.flags = QORM_SBCR_READ_LATEST;
    static char suffix[] = "demo_pub";
    sbcr.pss_suffix = suffix;
    sbcr.uuid = 0; /* a publisher reads no VDC share map */
    sbcr.num_q = 1;
    sbcr.mts_q = queues;
    sbcr.sdbq = q;
    rc = qorm_sdb_subscriber_init(&sbcr);
    if (rc != 0) {
        fprintf(stderr, "publisher: qorm_sdb_subscriber_init: 0x%x (%s)\n", rc, syserr2str(rc));
        return 1;
    }

    for (uint32_t i = 0; i < num_sdbs; ++i)
        if (prepare(&sdbs[i]) != 0) return 1;

    ex_status_t state;
    if (ex_status_open(&state, state_path, num_sdbs, "published", "of") != 0) {
        fprintf(stderr, "publisher: %s: %s\n", state_path, strerror(errno));
        return 1;
    }
    for (uint32_t i = 0; i < num_sdbs; ++i) ex_status_write(&state, i, sdbs[i].published, updates);
    for (uint32_t i = 0; resume && i < num_sdbs; ++i) {
        if (sdbs[i].published == 0) continue;
        uint32_t sent = 0;
        const uint64_t last_seq = content ? 2ull * sdbs[i].published : sdbs[i].published;
        rc = sdb_pub_resend(q, sdbs[i].full, last_seq - 1u, &sent);
        if (rc != 0) {
            fprintf(stderr, "publisher: sdb_pub_resend(%s): 0x%x (%s)\n", sdbs[i].full, rc, syserr2str(rc));
            return 1;
        }
        say("sdb %u resumes after update %u (sent again)\n", i, sdbs[i].published);
    }

    say("ready: %u SDBs (%s ...), queue %u\n", num_sdbs, sdbs[0].full, q);

    struct stat st;
    while (hold_path != NULL && stat(hold_path, &st) != 0 && !stop_requested) serve_wait(q);

    /* 6. The stream: update n of every SDB, then n + 1, ... paced to the rate. */
    say("publishing %u updates to each of %u SDBs at %u/s\n", updates, num_sdbs, rate);
    const double start = ex_now();
    const double interval = rate != 0 ? 1.0 / rate : 0.0;
    double next = start;
    uint32_t full_receivers = 0, done = 0, first = updates;
    for (uint32_t i = 0; i < num_sdbs; ++i)
        if (sdbs[i].published < first) first = sdbs[i].published;
    for (uint32_t n = first + 1; n <= updates && !stop_requested; ++n) {
        for (uint32_t i = 0; i < num_sdbs && !stop_requested; ++i) {
            if (sdbs[i].published >= n) continue; /* a resumed SDB ahead of the others */
            if (publish(q, vdc, i, &sdbs[i], &full_receivers) != 0) return 1;
            ex_status_write(&state, i, sdbs[i].published, updates);
            ++done;
            serve_pending(q);
            next += interval;
            const double now = ex_now();
            if (next > now) ex_sleep_us((long)((next - now) * 1e6));
        }
        if (n % 500 == 0 || n == updates) say("published %u/%u to each SDB\n", n, updates);
    }
    const double took = ex_now() - start;
    say("published %u updates in %.2f s%s\n", done, took,
        full_receivers != 0 ? " (some receivers were full: they resume from the change log)" : "");
    if (full_receivers != 0) say("%u updates met a full receiver queue\n", full_receivers);

    /* 7. Keep answering until told to stop. */
    while (!stop_requested) serve_wait(q);
    say("stopping: %u token queries answered\n", queries_answered);
    mts_queue_close(q);
    return 0;
}
