#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A hostile peer of the same user beside the example services: it sends
# every real update again with its token 1,000 ahead, answers every token
# query first with a context 1,000 ahead, and sends answers nobody asked
# for. A TOKEN subscriber is started (its queries answered by the peer
# first), killed before the stream, started again, killed mid-stream and
# started a third time. No real update of the 4,000 may be missing from
# its logs, no open may resync, and no saved token may be a forged one.
#   forged_update_test.sh <example binaries> <hostile peer> <work dir>
source "$(dirname "$0")/lib.sh"
bin=$1 hostile=$2 work=$3
rm -rf "$work"
mkdir -p -m 0700 "$work/root"
export PLATFORM_ROOT=$work/root PLATFORM_MTS=xproc
export PLATFORM_SETTINGS="qorm_token_wait_ms=10000;mts_recv_timeout_ms=100"
pub=$bin/qorm_example_publisher sub=$bin/qorm_example_subscriber
sdbs=4 updates=1000 total=4000

# The publisher answers each query only after 300 ms: the peer's answer comes first.
"$pub" --sdbs $sdbs --updates $updates --rate 800 --content --hold "$work/go" --answer-delay-ms 300 \
  --state "$work/pub.state" >"$work/pub.out" 2>&1 &
pub_pid=$!
wait_for 30 "the publisher" has_line "$work/pub.out" "ready:"
"$hostile" --sdbs $sdbs --ahead 1000 --status "$work/hostile.status" >"$work/hostile.out" 2>&1 &
hostile_pid=$!
wait_for 30 "the hostile peer" has_line "$work/hostile.out" "ready"

start_sub() { # <run>
  "$sub" --sdbs $sdbs --state "$work/sub.state" --log "$work/sub$1.log" --expect $updates \
    >"$work/sub$1.out" 2>&1 &
  sub_pid=$!
  wait_for 60 "subscriber run $1" has_line "$work/sub$1.out" "ready in"
  grep -q "$sdbs of $sdbs SDBs open" "$work/sub$1.out" || fail "run $1 did not open every SDB: $(cat "$work/sub$1.out")"
}
# Distinct real updates in a log (the peer's copies come twice).
received_at_least() { [ -f "$2" ] && [ "$(sort -u "$2" | wc -l)" -ge "$1" ]; }
kill_sub() {
  kill -KILL "$sub_pid"
  wait "$sub_pid" 2>/dev/null || true
}

# 1. Every SDB asked for: the peer answers first, the publisher after it.
start_sub 1
kill_sub
# 2. Restarted from what run 1 saved, then killed in the middle of the stream.
start_sub 2
touch "$work/go"
wait_for 60 "a third of the stream" received_at_least $((total / 3)) "$work/sub2.log"
kill_sub
# 3. Restarted again: it runs to the end of the stream.
start_sub 3
wait_for 120 "the end of the stream at run 3" gone "$sub_pid"
wait "$sub_pid" || fail "run 3 failed: $(tail -5 "$work/sub3.out")"
kill -TERM "$hostile_pid"
wait "$hostile_pid" || true

read -r _ _ forged_updates _ forged_answers _ unasked <"$work/hostile.status"
skipped=$(cat "$work"/sub[123].log | awk -v n=$updates -v s=$sdbs '
  NF == 2 { got[$1 " " $2] = 1 }
  END { for (i = 0; i < s; i++) for (u = 1; u <= n; u++) if (!((i " " u) in got)) m++; print m + 0 }')
resyncs=$(cat "$work"/sub[123].out | grep -c ": resync (" || true)
echo "forged: $forged_updates updates, $forged_answers answers, $unasked unasked answers;" \
  "real updates never received: $skipped of $total; resyncs: $resyncs"
[ "$forged_answers" -ge $sdbs ] && [ "$unasked" -ge $sdbs ] || fail "the peer answered too few queries"
[ "$forged_updates" -ge $((total / 2)) ] || fail "the peer forged too few updates"
[ "$skipped" = 0 ] || fail "$skipped real updates never received"
[ "$resyncs" = 0 ] || fail "$resyncs opens resynced: a forged token was taken"
# Every open started or resumed at a change the SDB had made: before the
# stream (runs 1 and 2) none of the peer's (1,000 ahead); at run 3 at most
# the last (two changes per update with --content).
for run in 1 2 3; do
  limit=$((2 * updates)); [ $run = 3 ] || limit=999
  [ "$(grep -cE "(resumes|starts) from token" "$work/sub$run.out")" = $sdbs ] || fail "run $run: not every SDB's token shown"
  grep -E "(resumes|starts) from token" "$work/sub$run.out" | while read -r l; do
    tok=$(sed -E 's/.*from token ([0-9a-f]+).*/\1/' <<<"$l")
    seq=$(( 16#${tok:16:16} ))
    [ "$seq" -le $limit ] || fail "run $run opened at change $seq, one the SDB never made: $l"
  done || exit 1
done
kill -TERM "$pub_pid"
wait "$pub_pid" || true
echo "PASS"
