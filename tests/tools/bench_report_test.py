#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The benchmark report from a run's raw figures: what a reader of the
report sees, for a run that meets every aim, one that misses many, one
that misses a single aim, and the choice of the CPUs a run is pinned to.

    bench_report_test.py <source dir> <work dir>
"""
import importlib.machinery
import json
import os
import re
import subprocess
import sys
import types

src, work = sys.argv[1], sys.argv[2]
bench = os.path.join(src, "scripts", "bench")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


# Figures of a run meeting every aim; each case changes some.
MET = {
    "library": lambda n: 900 + 0.0005 * n, "floor": lambda n: 500.0, "sqlite": lambda n: 10 * (900 + 0.0005 * n),
    "redis": lambda n: 20 * (900 + 0.0005 * n), "xproc_rate": 320000.0, "xproc_rate_1cpu": 150000.0,
    "init_store": lambda n: 1500.0 * n, "init_process": lambda n: 15000.0 * n, "init_thread": lambda n: 48000.0 * n,
    "bytes_per_record": 700.0, "bytes_per_copy": 480.0, "pss_per_queue": 138608.0,
    # Updates spread over live SDBs: the time ratio, and instructions (library, floor), by live count.
    "spread": {1: 1.8, 64: 1.85, 256: 1.9, 1000: 1.95},
    "icount": {1: (8000.0, 5000.0), 64: (8100.0, 5000.0), 256: (8200.0, 5000.0), 1000: (8300.0, 5000.0)},
    "xproc_floor": 750000.0, "xproc_rate_1000": 500000.0, "xproc_floor_1000": 1250000.0,
    "fresh_store": 25e6, "fresh_queried": 35e6, "bare_open": 12e6,
}


def raw_file(path, f):
    benchmarks = []

    def add(name, ns, **counters):
        b = {"name": name + "_median", "run_name": name, "run_type": "aggregate", "aggregate_name": "median",
             "real_time": ns, "cpu_time": ns, "time_unit": "ns", "iterations": 10}
        b.update(counters)
        benchmarks.append(b)

    for n in (10, 30, 100, 256, 1000, 3000, 10000, 30000, 100000):
        add("BM_MsgPath_Library/records:%d/match_last:1" % n, f["library"](n), records=n, match_last=1)
        add("BM_MsgPath_Floor/records:%d/match_last:1" % n, f["floor"](n), records=n, match_last=1)
        if n <= 10000:
            add("BM_MsgPath_Sqlite/records:%d/match_last:1" % n, f["sqlite"](n), records=n, match_last=1)
        if n in (10, 256, 1000, 10000):
            add("BM_MsgPath_Redis/records:%d/match_last:1" % n, f["redis"](n), records=n, match_last=1)
    for n, r in (f.get("paired") or {}).items():
        add("BM_MsgPath_Paired/records:%d/match_last:1/manual_time" % n, 1e5, records=n, match_last=1,
            library_ns=500.0 * r, floor_ns=500.0, library_over_floor=r)
    for n in (10, 100, 1000):
        add("BM_SubscriberInit_FromStore/sdbs:%d/real_time" % n, f["init_store"](n), queries_per_init=0.0, sdbs=n)
        add("BM_SubscriberInit_FromPublisherProcess/sdbs:%d/iterations:10/manual_time" % n, f["init_process"](n),
            queries_per_init=float(n), sdbs=n)
        add("BM_SubscriberInit_FromPublisher/sdbs:%d/real_time" % n, f["init_thread"](n), queries_per_init=float(n),
            sdbs=n)
    # The floor as a benchmark of its own (older runs), or run in turns
    # with the library, its figures and the pairs' median share among the
    # library's counters ("paired_shares": the share of each live count).
    paired = f.get("paired_shares")
    for family, records, sdbs, cpus, rate, floor in (
            ("EndToEnd", 256, 8, 2, f["xproc_rate"], f["xproc_floor"]),
            ("EndToEnd", 10000, 1000, 2, f["xproc_rate_1000"], f["xproc_floor_1000"]),
            ("EndToEnd", 256, 8, 1, f["xproc_rate_1cpu"], None), ("Floor", 256, 8, 2, f["xproc_floor"], None),
            ("Floor", 10000, 1000, 2, f["xproc_floor_1000"], None)):
        if paired and family == "Floor":
            continue
        extra = {}
        if paired and floor is not None:
            extra = dict(floor_updates_per_second=floor, floor_pub_cpu_ns_per_update=400.0,
                         floor_sub_cpu_ns_per_update=420.0, share_of_floor=paired[sdbs])
        add("BM_Xproc_%s/records:%d/sdbs:%d/updates:50000/cpus:%d/iterations:4/manual_time" % (
            family, records, sdbs, cpus), 5e4 / rate * 1e9, updates_per_second=rate, pub_cpu_ns_per_update=23015.4,
            sub_cpu_ns_per_update=19240.0, publishes_refused=0.0, cpus=cpus, records=records, sdbs=sdbs, **extra)
    for k, r in f["spread"].items():
        add("BM_MsgPath_Spread/records:10000/live:%d/manual_time" % k, 1e5, records=10000, live=k,
            library_ns=500.0 * r, floor_ns=500.0, library_over_floor=r)
    for family, key in (("FreshProcess", "fresh_store"), ("FreshProcessQueried", "fresh_queried"),
                        ("FreshBareOpen", "bare_open")):
        add("BM_SubscriberInit_%s/sdbs:1000/iterations:5/manual_time" % family, f[key], sdbs=1000,
            queries_per_init=1000.0 if family == "FreshProcessQueried" else 0.0)
    add("BM_Memory_FiledRecord/records:10000/iterations:1", 2.6e7, bytes_per_record=f["bytes_per_record"],
        heap_bytes_per_record=f["bytes_per_record"] + 5, uri_bytes_per_record=40.0, records=10000)
    add("BM_Memory_VdcCopy/records:1000/iterations:1", 3.3e6, bytes_per_copy=f["bytes_per_copy"],
        heap_bytes_per_copy=556.8, bytes_per_vdc=f["bytes_per_copy"] * 1000, records=1000)
    add("BM_Memory_TransportQueue/queues:64/iterations:1", 4e7, rss_bytes_per_queue=145024.0,
        pss_bytes_per_queue=f["pss_per_queue"], mapped_bytes_per_queue=12288.0, broker_pss_bytes_per_queue=6144.0,
        directory_rss_bytes_per_queue=130176.0,
        queues=64)
    context = {"date": "2026-12-24T10:00:00+00:00", "host_name": "benchbox", "num_cpus": 16, "mhz_per_cpu": 2000,
               "load_avg": [0.5, 0.5, 0.5], "cpu_model": "Made-up CPU 9000", "kernel": "6.1.0",
               "load_at_start": "1.25 1.50 1.75", "suite_cpus": "7 8", "suite_cpu_pick": "idlest",
               "suite_cpus_allowed": "16", "suite_cpus_idle": "99% 97%",
               "suite_cpus_busy": "71%", "others_on_suite_cpus": "6%"}
    with open(path, "w") as fh:
        json.dump({"context": context, "benchmarks": benchmarks}, fh)
    counts = os.path.join(os.path.dirname(path), "icount.json")
    if f["icount"] is None and os.path.exists(counts):
        os.remove(counts)
    if f["icount"] is not None:
        with open(counts, "w") as fh:
            json.dump({"records": 10000, "messages": 4000,
                       "live": {str(k): {"library": v[0], "floor": v[1]} for k, v in f["icount"].items()}}, fh)


def report(name, check_flag, **changes):
    figures = dict(MET)
    figures.update(changes)
    out = os.path.join(work, name)
    os.makedirs(out, exist_ok=True)
    raw = os.path.join(out, "raw.json")
    raw_file(raw, figures)
    cmd = [sys.executable, bench, "--report-only", "--raw", raw, "--out", out] + (["--check"] if check_flag else [])
    run = subprocess.run(cmd, capture_output=True, text=True)
    with open(os.path.join(out, "report.md")) as fh:
        md = fh.read()
    with open(os.path.join(out, "per_message.svg")) as fh:
        svg = fh.read()
    with open(os.path.join(out, "summary.json")) as fh:
        summary = json.load(fh)
    return run, md, svg, summary


def aim_result(md, aim):
    """The result cell of the aims table's row that starts with `aim`."""
    for line in md.splitlines():
        if line.startswith("| " + aim + " |"):
            return line.rstrip(" |").rsplit("| ", 1)[1]
    return None


def missed_rows(md):
    return [line for line in md.splitlines() if line.startswith("| ") and "| MISSED" in line]


def common(name, md, svg, paired=False):
    for label in ("library (match last)", "floor (LMDB)", "SQLite variant", "Redis variant", "aim: 2.0x the floor",
                  "compass: 1.5x the floor"):
        check(">%s</text>" % label in svg, "%s: plot legend lacks %s" % (name, label))
    # Counters as numbers with units, never in exponent form.
    check(not re.search(r"\de[+-]\d", md), "%s: a number in exponent form: %s" % (name, re.findall(r".{30}\de[+-]\d.{10}", md)))
    check("1,000 token queries per initialisation" in md, "%s: query counter text" % name)
    check("publisher CPU 23.02 us per update" in md, "%s: CPU counter text" % name)
    check("0 publishes refused" in md, "%s: refused counter text" % name)
    check("owner's RSS 141.6 KiB per queue, of it the shared directory 127.1 KiB" in md and
          "owner's Pss 135.4 KiB per queue" in md and "broker's Pss 6,144 B per queue" in md,
          "%s: transport memory counters" % name)
    check("| filed records (10,000 records) |" in md and "| per-VDC copies after a share (1,000 records) |" in md,
          "%s: memory rows" % name)
    check("resident 480 B per record copied" in md and "resident 468.8 KiB per VDC" in md,
          "%s: VDC copy counters" % name)
    # Date, machine, load and the pinning.
    for text in ("2026-12-24T10:00:00+00:00", "benchbox", "Made-up CPU 9000", "16 CPUs at 2000 MHz",
                 "Load average 1.25 1.50 1.75 (1, 5 and 15 minutes) at the start",
                 "CPUs 7,8, the two idlest of the 16 this process may use over 0.5 s at the start (idle 99% 97%)",
                 "other work (other processes, or the hypervisor) took 6% of these CPUs' time, and they were busy "
                 "71% in all"):
        check(text in md, "%s: the header lacks %r" % (name, text))
    # Both cross-process runs, and every subscriber-init size, in their tables.
    rows = ["publisher process -> subscriber process, 8 live SDBs of 256, 2 CPUs",
            "publisher process -> subscriber process, 1000 live SDBs of 10,000, 2 CPUs",
            "publisher process -> subscriber process, 8 live SDBs of 256, 1 CPU"]
    if not paired:
        rows += ["floor, 8 live SDBs of 256, 2 CPUs", "floor, 1000 live SDBs of 10,000, 2 CPUs"]
    for row in rows:
        check("| %s |" % row in md, "%s: no cross-process row %r" % (name, row))
    check(re.search(r"^\| 1,000 \| [^|]+ \| 500 ns \| [^|]+ \| [\d,]+ \| [\d,]+ \| [^|]+ \|$", md, re.M) is not None,
          "%s: no spread row for 1,000 live SDBs" % name)
    check(re.search(r"^\| 1,000 \| [^|]+ \| [^|]+ \| [^|]+ \| [^|]+ \| [^|]+ \| [^|]+ \|$", md, re.M) is not None,
          "%s: no init row for 1,000 SDBs" % name)
    check(re.search(r"^\| 100,000 \| ", md, re.M) is not None, "%s: no per-message row for 100,000 records" % name)
    # Reported figures carry no verdict.
    for aim in ("cross-process end to end, 8 SDBs, 1 CPU", "resident bytes per record copied for a shared VDC",
                "cross-process transport, per queue (owner's Pss)", "subscriber CPU per update, 8 SDBs, 1 CPU",
                "fresh process's floor: a bare open of the same 1,000 SDB files",
                "warm re-initialisation, 1,000 TOKEN SDBs, every token from the tokens store (files open)",
                "cross-process end to end, 8 live SDBs, 2 CPUs",
                "per-message path / floor by time, one live SDB of 256 (paired)"):
        check(aim_result(md, aim) == "reported", "%s: %s reads %r, not reported" % (name, aim, aim_result(md, aim)))
    fit = re.search(r"Least-squares fit[^\n]*", md)
    check(fit is not None, "%s: no fit line" % name)
    if fit:
        check(not re.search(r"-\d[\d.,]* (ns|us|ms)", fit.group(0)), "%s: negative intercept: %s" % (name, fit.group(0)))
    if os.path.exists(os.path.join(src, "bench", "results", "profile.md")):
        m = re.search(r"^## Earlier profiling \(written \d{4}-\d\d-\d\d; not measured in this run\)$", md, re.M)
        check(m is not None, "%s: the hand-written profile has no dated section of its own" % name)
        if m:
            check(md.rfind("\n## ", 0, m.start()) < m.start() and "\n## " not in md[m.end():],
                  "%s: a section of the run after the profile" % name)


LIVE = (1, 64, 256, 1000)
AIMS = ["per-message path / floor by time, updates over {:,} live SDBs of 10,000".format(k) for k in LIVE] + [
        "per-message path / floor by instructions, updates over {:,} live SDBs of 10,000".format(k) for k in LIVE] + [
        "cross-process rate / its floor, 8 live SDBs of 256, 2 CPUs",
        "cross-process rate / its floor, 1,000 live SDBs of 10,000, 2 CPUs",
        "fresh subscriber process, 1,000 TOKEN SDBs, every token from its tokens store",
        "fresh subscriber process, 1,000 TOKEN SDBs, every token from a publisher process",
        "SQLite variant / library, 256 records", "Redis variant / library, 256 records",
        "resident bytes per filed record at 10,000 records, beyond its URI",
        "per-message cost slope over 10 to 100,000 records",
        "token queries linear in SDB count: init from a publisher process, per-SDB cost at 1,000 / at 100",
        "subscriber init linear in SDB count: from the tokens store, per-SDB cost at 1,000 / at 100"]

# Every aim met (the compass not reached: information only): --check exits 0.
run, md, svg, summary = report("met", True)
check(run.returncode == 0, "met: --check exit %d: %s" % (run.returncode, run.stderr))
check(missed_rows(md) == [], "met: aims read MISSED: %s" % missed_rows(md))
for aim in AIMS:
    res = aim_result(md, aim) or ""
    check(res.startswith("met ("), "met: %s reads %r" % (aim, res))
check(aim_result(md, "cross-process rate / its floor, 8 live SDBs of 256, 2 CPUs") == "met (1.07x margin)",
      "met: rate share margin")
check("43% (320,000 updates/s of 750,000 updates/s)" in md, "met: rate share figure")
check("1.66x (8,300 / 5,000)" in md, "met: instruction figure")
check(summary["xproc_updates_per_second"] == {"2_cpus": 320000.0, "2_cpus_1000_live": 500000.0, "1_cpu": 150000.0},
      "met: summary rates %r" % summary["xproc_updates_per_second"])
check(summary["settings"]["cpus"] == [7, 8], "met: summary CPUs %r" % summary["settings"]["cpus"])
common("met", md, svg)

# The floor in turns with the library: the share is the pairs' median as
# the run counted it, not the ratio of the two medians, and the floor's
# figures are in the library's row.
run, md, svg, summary = report("paired", True, paired_shares={8: 0.45, 1000: 0.31})
check(run.returncode == 0, "paired: --check exit %d: %s" % (run.returncode, run.stderr))
check(aim_result(md, "cross-process rate / its floor, 8 live SDBs of 256, 2 CPUs") == "met (1.12x margin)",
      "paired: share margin reads %r" % aim_result(md, "cross-process rate / its floor, 8 live SDBs of 256, 2 CPUs"))
check(aim_result(md, "cross-process rate / its floor, 1,000 live SDBs of 10,000, 2 CPUs") == "met (1.03x margin)",
      "paired: 1,000 live share margin")
check("floor in turns 750,000 updates/s" in md and "share of the floor 45% (median of the pairs)" in md,
      "paired: the floor's figures are not in the library's row")
check("| floor, " not in md, "paired: a floor row of its own")
common("paired", md, svg, paired=True)
run, md, svg, summary = report("paired_missed", True, paired_shares={8: 0.20, 1000: 0.15})
check(run.returncode == 1, "paired_missed: --check exit %d, not 1" % run.returncode)
check(aim_result(md, "cross-process rate / its floor, 8 live SDBs of 256, 2 CPUs") == "MISSED by 2.00x",
      "paired_missed: share reads %r" % aim_result(md, "cross-process rate / its floor, 8 live SDBs of 256, 2 CPUs"))

# The figures of the tree before this performance work: aims missed by
# the factor each must still improve, --check exits 1 and says so.
run, md, svg, summary = report(
    "missed", True, library=lambda n: 1570.0 + 0.03 * n, floor=lambda n: 492.0, xproc_rate=105600.0,
    xproc_rate_1000=15900.0, spread={1: 2.0, 64: 2.0, 256: 93.0, 1000: 169.0},
    icount={1: (8574.0, 4728.0), 64: (8600.0, 4728.0), 256: (90000.0, 4728.0), 1000: (200000.0, 4728.0)},
    init_store=lambda n: {10: 90e3, 100: 1.1e6, 1000: 20.5e6}[n], fresh_store=85e6, fresh_queried=96e6,
    bytes_per_record=2048.0)
check(run.returncode == 1, "missed: --check exit %d, not 1" % run.returncode)
check("aims missed" in run.stderr, "missed: --check says nothing on stderr")
common("missed", md, svg)
for aim, want in (("cross-process rate / its floor, 8 live SDBs of 256, 2 CPUs", "MISSED by 2.84x"),
                  ("cross-process rate / its floor, 1,000 live SDBs of 10,000, 2 CPUs", "MISSED by 23.58x"),
                  ("per-message path / floor by time, updates over 1 live SDBs of 10,000", "met (1.00x margin)"),
                  ("per-message path / floor by time, updates over 1,000 live SDBs of 10,000", "MISSED by 84.50x"),
                  ("per-message path / floor by instructions, updates over 1 live SDBs of 10,000",
                   "MISSED by 1.07x"),
                  ("fresh subscriber process, 1,000 TOKEN SDBs, every token from its tokens store", "MISSED by 2.83x"),
                  ("fresh subscriber process, 1,000 TOKEN SDBs, every token from a publisher process",
                   "MISSED by 2.40x"),
                  ("resident bytes per filed record at 10,000 records, beyond its URI", "MISSED by 2.00x"),
                  ("per-message cost slope over 10 to 100,000 records", "met (33.33x margin)"),
                  ("subscriber init linear in SDB count: from the tokens store, per-SDB cost at 1,000 / at 100",
                   "MISSED by 1.24x"),
                  ("SQLite variant / library, 256 records", "met (1.14x margin)")):
    check(aim_result(md, aim) == want, "missed: %s reads %r, not %r" % (aim, aim_result(md, aim), want))
check("85.00 ms" in md and "<= 30.00 ms" in md, "missed: fresh init figure and target")

# One aim missed (the slope: a cost that grows past 10,000 records), the
# rest met: --check still exits 1.
run, md, _, _ = report("slope", True, library=lambda n: 900 + 2.0 * max(0, n - 10000))
check(run.returncode == 1, "slope: --check exit %d, not 1" % run.returncode)
slope = aim_result(md, "per-message cost slope over 10 to 100,000 records") or ""
check(slope.startswith("MISSED by "), "slope: reads %r" % slope)
check(len(missed_rows(md)) == 1, "slope: %d aims read MISSED, not 1: %s" % (len(missed_rows(md)), missed_rows(md)))

# Beyond the compass, a slow 1-CPU run, large copies and a slow bare open are no aims: --check exits 0.
run, md, _, _ = report("compass", True, xproc_rate_1cpu=1000.0, bytes_per_copy=1e6, bare_open=1e9)
check(run.returncode == 0, "compass: --check exit %d: %s" % (run.returncode, run.stderr))
check(aim_result(md, "per-message path / floor by time, 256 live SDBs: compass") == "beyond the compass (1.27x)",
      "compass: reads %r" % aim_result(md, "per-message path / floor by time, 256 live SDBs: compass"))

# One live count beyond the time aim misses it, whatever the others; the
# paired run of one live SDB is shown in its own table and only reported.
run, md, _, _ = report("spread", True, spread={1: 1.8, 64: 2.4, 256: 1.9, 1000: 1.95}, paired={256: 2.4, 10000: 1.6})
check(run.returncode == 1, "spread: --check exit %d, not 1" % run.returncode)
check(aim_result(md, "per-message path / floor by time, updates over 64 live SDBs of 10,000") == "MISSED by 1.20x",
      "spread: 64 live reads %r" % aim_result(md, "per-message path / floor by time, updates over 64 live SDBs of 10,000"))
check(len(missed_rows(md)) == 1, "spread: %d aims read MISSED, not 1" % len(missed_rows(md)))
check(aim_result(md, "per-message path / floor by time, one live SDB of 256 (paired)") == "reported",
      "spread: the paired row reads %r" % aim_result(md, "per-message path / floor by time, one live SDB of 256 (paired)"))
check("| 256 | 1.20 us | 500 ns | 2.40x |" in md, "spread: no row of the paired run")

# Without instruction counts the aims by instructions read n/a and do not fail --check.
run, md, _, _ = report("noicount", True, icount=None)
check(run.returncode == 0, "noicount: --check exit %d: %s" % (run.returncode, run.stderr))
check(aim_result(md, "per-message path / floor by instructions, updates over 64 live SDBs of 10,000") == "n/a",
      "noicount: reads %r" % aim_result(md, "per-message path / floor by instructions, updates over 64 live SDBs of 10,000"))

# Without --check the report is written and the exit is 0, aims missed or not.
run, _, _, _ = report("nocheck", False, xproc_rate=34835.0, bytes_per_record=4096.0)
check(run.returncode == 0, "no --check: exit %d" % run.returncode)

# The CPUs a run is pinned to: the two idlest this process may use, the
# lower number first among equals; named CPUs as given; none when asked.
# The script loaded as a module of its own (it has no .py suffix).
script = types.ModuleType("bench_script")
script.__file__ = bench
importlib.machinery.SourceFileLoader("bench_script", bench).exec_module(script)
samples = iter([{0: (0, 0), 1: (0, 0), 2: (0, 0), 3: (0, 0), 4: (0, 0)},
                # idle ticks of 100: cpu 0 busy, 1 and 3 idle, 2 half, 4 idlest but not ours
                {0: (10, 100), 1: (100, 100), 2: (50, 100), 3: (100, 100), 4: (100, 100)}])
script.cpu_times = lambda: next(samples)
script.time.sleep = lambda s: None
script.os.sched_getaffinity = lambda pid: {0, 1, 2, 3}
cpus, how = script.pick_cpus("auto")
check(cpus == [1, 3] and how["pick"] == "idlest" and how["allowed"] == 4, "pick: auto chose %r %r" % (cpus, how))
check(script.pick_cpus("7,8")[0] == [7, 8], "pick: given CPUs")
check(script.pick_cpus("none")[0] == [], "pick: none")
ctx = script.machine_context([1, 3], how)
check(ctx["suite_cpus"] == "1 3" and ctx["suite_cpus_idle"] == "100% 100%" and
      all("," not in v and "=" not in v for v in ctx.values()), "pick: context %r" % ctx)
run = subprocess.run([sys.executable, bench, "--cpus", "7;8"], capture_output=True, text=True)
check(run.returncode == 2 and run.stderr.count("\n") == 1 and "--cpus" in run.stderr,
      "bad --cpus: exit %d, %r" % (run.returncode, run.stderr))

for f in failures:
    print("FAIL: " + f)
if not failures:
    print("the report reads as it should")
sys.exit(1 if failures else 0)
