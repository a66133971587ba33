#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A TOKEN subscriber down for longer than its SDBs' change log: its saved
# tokens cannot resume. It must see the resync (the platform's marker),
# read where the SDB stands, count it, and then follow the stream: every
# update is either received or part of the content it read, and its
# content at the end equals the publisher's. A kill that stays within the
# log before that resumes without a resync.
#   resync_test.sh <example binaries> <work dir>
source "$(dirname "$0")/lib.sh"
bin=$1 work=$2
rm -rf "$work"
mkdir -p -m 0700 "$work/root"
export PLATFORM_ROOT=$work/root PLATFORM_MTS=xproc PLATFORM_SETTINGS="mts_recv_timeout_ms=100"
pub=$bin/qorm_example_publisher sub=$bin/qorm_example_subscriber
sdbs=2 updates=3000 log=300
lines_at_least() { [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]; }
published() { awk '$1 == "sdb" && $2 == 0 { print $4 + 0 }' "$work/pub.state" 2>/dev/null; }
published_at_least() { [ "$(published)" -ge "$1" ] 2>/dev/null; }
seen() { awk '$1 == "sdb" && $2 == 0 { print $4 + 0 }' "$work/sub.state"; }

"$pub" --sdbs $sdbs --updates $updates --rate 1000 --content --log-limit $log --state "$work/pub.state" \
  --hold "$work/go" >"$work/pub.out" 2>&1 &
pub_pid=$!
wait_for 30 "the publisher" has_line "$work/pub.out" "ready:"
# start <run> [args...]
start() {
  local run=$1; shift
  PLATFORM_FILE_PREFIX=resync_sub "$sub" --sdbs $sdbs --state "$work/sub.state" --log "$work/run$run.log" "$@" \
    >"$work/run$run.out" 2>&1 &
  sub_pid=$!
  wait_for 60 "the subscriber (run $run)" has_line "$work/run$run.out" "ready in"
}
start 1
touch "$work/go"
wait_for 60 "updates" lines_at_least "$work/run1.log" 200
kill -KILL "$sub_pid"; wait "$sub_pid" 2>/dev/null || true

# Down for less than the log: resumes, no resync.
wait_for 60 "the publisher to move on" published_at_least $(( $(seen) + log / 4 ))
start 2
wait_for 60 "updates after the restart" lines_at_least "$work/run2.log" 200
kill -KILL "$sub_pid"; wait "$sub_pid" 2>/dev/null || true
! grep -q "resync" "$work/run2.out" "$work/run2.log" || fail "a restart within the change log resynced: $(grep resync "$work/run2.out")"

# Down for three times the log: every SDB resyncs, once.
wait_for 60 "the publisher to pass the log" published_at_least $(( $(seen) + 3 * log ))
start 3 --expect $updates
wait_for 120 "the resynced subscriber to see the end of the stream" gone "$sub_pid"
wait "$sub_pid" || fail "the resynced subscriber failed: $(cat "$work/run3.out")"
[ "$(grep -c ': resync (' "$work/run3.out")" = $sdbs ] || fail "not one resync per SDB: $(grep -i resync "$work/run3.out")"
grep -q "stopping: .*, $sdbs resyncs" "$work/run3.out" || fail "the resyncs are not counted: $(tail -n 1 "$work/run3.out")"
kill -TERM "$pub_pid"; wait "$pub_pid" 2>/dev/null || true

# Nothing lost: every update received, or at or below the content a resync read;
# after a resync, the stream goes on from its content with no gap.
cat "$work"/run*.log | awk -v updates=$updates -v sdbs=$sdbs '
  $3 == "resync" { if ($2 > rs[$1]) rs[$1] = $2; next }
  { got[$1 + 0, $2 + 0] = 1 }
  END {
    for (s = 0; s < sdbs; s++) {
      if (!(s in rs)) { printf "sdb %d: no resync in the log\n", s; bad = 1 }
      for (n = 1; n <= updates; n++) if (!((s, n) in got) && n > rs[s]) { lost++; if (lost <= 5) printf "sdb %d: update %d lost\n", s, n }
      for (n = rs[s] + 1; n <= updates; n++) if (!((s, n) in got)) gap = 1
    }
    exit bad || lost || gap }' || fail "updates lost around the resync"
# The content a resync read was where the publisher stood: the first update after it is the next one.
awk '$3 == "resync" { r[$1] = $2; next } ($1 in r) && !($1 in nx) { nx[$1] = $2 }
  END { for (s in r) if (nx[s] > r[s] + 1) { printf "sdb %s: resynced at %d, next update %d\n", s, r[s], nx[s]; bad = 1 }; exit bad }' \
  "$work/run3.log" || fail "the content read at the resync was behind the stream"
# At the end the subscriber holds what the publisher holds.
for s in $(seq 0 $((sdbs - 1))); do
  p=$(awk -v s=$s '$1 == "sdb" && $2 == s { print $4 }' "$work/pub.state")
  q=$(awk -v s=$s '$1 == "sdb" && $2 == s { print $4 }' "$work/sub.state")
  [ "$p" = "$q" ] && [ "$p" = $updates ] || fail "sdb $s: the subscriber ends at $q, the publisher at $p"
done
echo "PASS"
