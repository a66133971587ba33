#!/usr/bin/env python3
"""The benchmark report from a run's raw figures: what a reader of the
report sees, for a run that meets every aim and one that misses some.

    bench_report_test.py <source dir> <work dir>
"""
import json
import os
import re
import subprocess
import sys

src, work = sys.argv[1], sys.argv[2]
bench = os.path.join(src, "scripts", "bench")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def raw_file(path, library, floor, sqlite, redis, xproc_rate):
    benchmarks = []

    def add(name, ns, **counters):
        b = {"name": name + "_median", "run_name": name, "run_type": "aggregate", "aggregate_name": "median",
             "real_time": ns, "cpu_time": ns, "time_unit": "ns", "iterations": 10}
        b.update(counters)
        benchmarks.append(b)

    for n in (10, 30, 100, 256, 1000, 3000, 10000):
        add("BM_MsgPath_Library/records:%d/match_last:1" % n, library(n), records=n, match_last=1)
        add("BM_MsgPath_Floor/records:%d/match_last:1" % n, floor(n), records=n, match_last=1)
        add("BM_MsgPath_Sqlite/records:%d/match_last:1" % n, sqlite(n), records=n, match_last=1)
        if n in (10, 256, 1000, 10000):
            add("BM_MsgPath_Redis/records:%d/match_last:1" % n, redis(n), records=n, match_last=1)
    add("BM_SubscriberInit_FromPublisher/sdbs:1000/real_time", 4.5e7, queries_per_init=1000.0)
    add("BM_Xproc_EndToEnd/real_time", 5e4 / xproc_rate * 1e9, updates_per_second=xproc_rate,
        pub_cpu_ns_per_update=23015.4, sub_cpu_ns_per_update=19240.0, publishes_refused=0.0)
    with open(path, "w") as f:
        json.dump({"context": {"date": "2026-12-24T10:00:00+00:00", "num_cpus": 2, "mhz_per_cpu": 2000,
                               "load_avg": [0.5, 0.5, 0.5]}, "benchmarks": benchmarks}, f)


def report(name, check_flag, **figures):
    out = os.path.join(work, name)
    os.makedirs(out, exist_ok=True)
    raw = os.path.join(out, "raw.json")
    raw_file(raw, **figures)
    cmd = [sys.executable, bench, "--report-only", "--raw", raw, "--out", out] + (["--check"] if check_flag else [])
    run = subprocess.run(cmd, capture_output=True, text=True)
    with open(os.path.join(out, "report.md")) as f:
        md = f.read()
    with open(os.path.join(out, "per_message.svg")) as f:
        svg = f.read()
    return run, md, svg


def common(name, md, svg):
    # The plot: every variant and the aim beside the library and the floor.
    for label in ("library (match last)", "floor (LMDB)", "SQLite variant", "Redis variant", "aim: 1.5x the floor"):
        check(">%s</text>" % label in svg, "%s: plot legend lacks %s" % (name, label))
    # Counters as numbers with units, never in exponent form.
    check(not re.search(r"\de[+-]\d", md), "%s: a number in exponent form: %s" % (name, re.findall(r".{30}\de[+-]\d.{10}", md)))
    check("1,000 token queries per initialisation" in md, "%s: query counter text" % name)
    check("publisher CPU 23.02 us per update" in md, "%s: CPU counter text" % name)
    check("0 publishes refused" in md, "%s: refused counter text" % name)
    # No fit with a negative intercept.
    fit = re.search(r"Least-squares fit[^\n]*", md)
    check(fit is not None, "%s: no fit line" % name)
    if fit:
        check(not re.search(r"-\d[\d.,]* (ns|us|ms)", fit.group(0)), "%s: negative intercept: %s" % (name, fit.group(0)))
    # Figures from elsewhere only in their own, dated section, after the run's tables.
    if os.path.exists(os.path.join(src, "bench", "results", "profile.md")):
        m = re.search(r"^## Earlier profiling \(written \d{4}-\d\d-\d\d; not measured in this run\)$", md, re.M)
        check(m is not None, "%s: the hand-written profile has no dated section of its own" % name)
        if m:
            check(md.rfind("\n## ", 0, m.start()) < m.start() and "\n## " not in md[m.end():],
                  "%s: a section of the run after the profile" % name)


# A run that meets every aim: --check exits 0.
run, md, svg = report("met", True, library=lambda n: 1200 + 1.0 * n, floor=lambda n: 1000.0,
                      sqlite=lambda n: 10 * (1200 + 1.0 * n), redis=lambda n: 20 * (1200 + 1.0 * n), xproc_rate=200000.0)
check(run.returncode == 0, "met: --check exit %d: %s" % (run.returncode, run.stderr))
check("MISSED" not in md, "met: an aim reads MISSED")
common("met", md, svg)
check("200,000 updates/s" in md, "met: rate counter text")

# A run whose cost grows faster than linearly: aims missed, --check exits 1.
run, md, svg = report("missed", True, library=lambda n: 3000 + 0.03 * n * n, floor=lambda n: 1000.0,
                      sqlite=lambda n: 20000.0, redis=lambda n: 130000.0, xproc_rate=34835.0)
check(run.returncode == 1, "missed: --check exit %d, not 1" % run.returncode)
check("aims missed" in run.stderr, "missed: --check says nothing on stderr")
check("| MISSED |" in md, "missed: no aim reads MISSED")
common("missed", md, svg)
check("through the origin" in md, "missed: the fit's negative intercept was not dropped")

# Without --check the report is written and the exit is 0, aims missed or not.
run, _, _ = report("nocheck", False, library=lambda n: 3000 + 0.03 * n * n, floor=lambda n: 1000.0,
                   sqlite=lambda n: 20000.0, redis=lambda n: 130000.0, xproc_rate=34835.0)
check(run.returncode == 0, "no --check: exit %d" % run.returncode)

for f in failures:
    print("FAIL: " + f)
if not failures:
    print("the report reads as it should")
sys.exit(1 if failures else 0)
