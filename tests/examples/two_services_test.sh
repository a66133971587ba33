#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Two TOKEN services reading the same SDBs in one VDC, both started with
# the platform's defaults (no file prefix given), each under its own
# program name as services are: each keeps its own tokens store. One of
# them is killed at random points and restarted; neither loses an update.
# A third process of the same name as a running one is refused: it says
# which store another process holds, and exits non-zero.
#   two_services_test.sh <example binaries> <work dir>
source "$(dirname "$0")/lib.sh"
bin=$1 work=$2
rm -rf "$work"
mkdir -p -m 0700 "$work/root"
export PLATFORM_ROOT=$work/root PLATFORM_MTS=xproc PLATFORM_SETTINGS="mts_recv_timeout_ms=100"
unset PLATFORM_FILE_PREFIX
pub=$bin/qorm_example_publisher sub=$bin/qorm_example_subscriber
updates=1500 sdbs=2
seed=$(kill_seed)
RANDOM=$seed
lines_at_least() { [ -f "$1" ] && [ "$(cat "$1" | wc -l)" -ge "$2" ]; }

# start <service name> <run> [args...]: the example subscriber under its own program name.
start() {
  local name=$1 run=$2; shift 2
  (exec -a "$name" "$sub" --sdbs $sdbs --state "$work/$name.state" --log "$work/$name.$run.log" "$@" \
    >"$work/$name.$run.out" 2>"$work/$name.$run.err") &
  eval "${name}_pid=$!"
  wait_for 60 "$name ($run)" has_line "$work/$name.$run.out" "ready in"
}

"$pub" --sdbs $sdbs --updates $updates --rate 600 --state "$work/pub.state" --hold "$work/go" >"$work/pub.out" 2>&1 &
pub_pid=$!
wait_for 30 "the publisher" has_line "$work/pub.out" "ready:"
start svc_a 1
start svc_b 1 --sap 21008  # a SAP of a VDC is one process's: each service has its own
touch "$work/go"

# The same name once more, beside the running svc_a: refused, with the store and its holder named.
# (On a SAP of its own, so that it is the store, not the transport, that stops it.)
(exec -a svc_a "$sub" --sdbs $sdbs --sap 21520 --state "$work/dup.state" --log "$work/dup.log" >"$work/dup.out" \
  2>"$work/dup.err") &
dup=$!
wait_for 60 "the second svc_a to end" gone "$dup"
if wait "$dup"; then fail "a second svc_a in the same VDC ran: $(cat "$work/dup.out")"; fi
grep -q "platform: PSS store \".*svc_a_sdb_tokens\" .* is held by process $svc_a_pid (svc_a)" "$work/dup.err" ||
  fail "no note naming the busy store and its holder: $(cat "$work/dup.err")"
grep -q "refusing to run" "$work/dup.err" || fail "the second svc_a did not say why it stopped: $(cat "$work/dup.err")"
[ ! -s "$work/dup.log" ] || fail "the refused svc_a handled updates"

# svc_b killed at random points of the stream and restarted.
for run in 2 3 4 5; do
  wait_for 60 "svc_b to get updates" lines_at_least "$work/svc_b.$((run - 1)).log" $((RANDOM % 150 + 20))
  kill -KILL "$svc_b_pid"
  wait "$svc_b_pid" 2>/dev/null || true
  start svc_b $run --sap 21008
done
kill -KILL "$svc_b_pid"
wait "$svc_b_pid" 2>/dev/null || true
start svc_b 6 --sap 21008 --expect $updates
wait_for 120 "svc_b to see the end of the stream" gone "$svc_b_pid"
wait "$svc_b_pid" || fail "svc_b failed: $(cat "$work/svc_b.6.err")"
wait_for 120 "svc_a to see the whole stream" lines_at_least "$work/svc_a.1.log" $((updates * sdbs))
kill -TERM "$svc_a_pid"
wait "$svc_a_pid" 2>/dev/null || true
kill -TERM "$pub_pid"
wait "$pub_pid" 2>/dev/null || true

for name in svc_a svc_b; do
  cat "$work/$name".*.log | awk -v updates=$updates -v sdbs=$sdbs -v name=$name '
    { got[$1 + 0, $2 + 0] = 1 }
    END { for (s = 0; s < sdbs; s++) for (n = 1; n <= updates; n++) if (!((s, n) in got)) lost++
          if (lost) { printf "%s: %d updates lost\n", name, lost; exit 1 } }' || fail "$name lost updates (seed $seed)"
  ! grep -h "platform: PSS store" "$work/$name".*.err || fail "$name met a busy store"
done
for f in svc_a svc_b; do
  [ -n "$(find "$work/root" -name "${f}_sdb_tokens.mdb")" ] || fail "no tokens store of $f"
done
echo "PASS"
