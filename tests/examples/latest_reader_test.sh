#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A subscriber reading LATEST: it gets the stream, keeps no tokens store,
# and after a restart starts at the newest data: what was published while
# it was down does not come again.
#   latest_reader_test.sh <example binaries> <work dir>
source "$(dirname "$0")/lib.sh"
bin=$1 work=$2
rm -rf "$work"
mkdir -p -m 0700 "$work/root"
export PLATFORM_ROOT=$work/root PLATFORM_MTS=xproc PLATFORM_SETTINGS="mts_recv_timeout_ms=100"
pub=$bin/qorm_example_publisher sub=$bin/qorm_example_subscriber
lines_at_least() { [ "$(wc -l <"$1")" -ge "$2" ]; }
published_at_least() { [ "$(awk '$1 == "sdb" && $2 == 0 { print $4 }' "$work/pub.state")" -ge "$1" ]; }

"$pub" --sdbs 2 --updates 400 --rate 200 --state "$work/pub.state" --hold "$work/go" >"$work/pub.out" 2>&1 &
p=$!
wait_for 30 "the publisher" has_line "$work/pub.out" "ready:"
PLATFORM_FILE_PREFIX=latest_sub "$sub" --sdbs 2 --latest --log "$work/run1.log" >"$work/run1.out" 2>&1 &
s1=$!
wait_for 60 "the subscriber" has_line "$work/run1.out" "ready in"
grep -q "2 of 2 SDBs open" "$work/run1.out" || fail "LATEST SDBs not open: $(cat "$work/run1.out")"
# No VDC is shared with it: the missing share map is expected, and a
# healthy start reports no error.
wait_for 30 "the word on the share map" has_line "$work/run1.out" "initialisation: no share map (none expected)"
if grep -q "event-history errors" "$work/run1.out"; then fail "a healthy start reports errors: $(cat "$work/run1.out")"; fi
touch "$work/go"
wait_for 60 "updates to arrive" lines_at_least "$work/run1.log" 100
kill -KILL "$s1"
wait "$s1" 2>/dev/null || true
got1=$(awk '$1 == 0 && $2 > m { m = $2 } END { print m + 0 }' "$work/run1.log")
# Down for a while: the publisher goes on.
wait_for 60 "the publisher to move on" published_at_least $((got1 + 40))

PLATFORM_FILE_PREFIX=latest_sub "$sub" --sdbs 2 --latest --log "$work/run2.log" --expect 400 >"$work/run2.out" 2>&1 &
s2=$!
wait_for 120 "the restarted subscriber to see the end of the stream" gone "$s2"
wait "$s2" || fail "the restarted subscriber failed"

for s in 0 1; do
  # Within a run: every update from its first to the last, once.
  for r in 1 2; do
    awk -v s=$s '$1 == s { if (n && $2 != last + 1) bad = 1; last = $2; n++ } END { exit bad || n == 0 }' "$work/run$r.log" ||
      fail "sdb $s: run $r is not one unbroken run of updates"
  done
  last1=$(awk -v s=$s '$1 == s { m = $2 } END { print m + 0 }' "$work/run1.log")
  first2=$(awk -v s=$s '$1 == s { print $2; exit }' "$work/run2.log")
  [ "$first2" -gt $((last1 + 20)) ] || fail "sdb $s: the LATEST reader restarted at $first2, after $last1: it got what it missed"
done
[ -z "$(find "$work/root/pss" -name 'latest_sub_sdb_tokens*' 2>/dev/null)" ] || fail "a LATEST reader made a tokens store"
kill -TERM "$p"
wait "$p" || true
echo "PASS"
