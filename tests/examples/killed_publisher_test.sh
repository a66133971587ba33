#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A publisher killed while a subscriber waits for its token answers: the
# subscriber's wait ends at the "qorm_token_wait_ms" bound, it finishes
# its initialisation with those SDBs closed, keeps serving, and once a
# publisher is back a restarted subscriber gets its tokens and the stream.
#   killed_publisher_test.sh <example binaries> <work dir>
source "$(dirname "$0")/lib.sh"
bin=$1 work=$2
rm -rf "$work"
mkdir -p -m 0700 "$work/root"
export PLATFORM_ROOT=$work/root PLATFORM_MTS=xproc
export PLATFORM_SETTINGS="qorm_token_wait_ms=1500;mts_recv_timeout_ms=100"
pub=$bin/qorm_example_publisher sub=$bin/qorm_example_subscriber

# A publisher that takes a token query and then answers only after ten minutes.
"$pub" --sdbs 2 --updates 0 --answer-delay-ms 600000 >"$work/pub1.out" 2>&1 &
pub1=$!
wait_for 30 "the publisher" has_line "$work/pub1.out" "ready:"

"$sub" --sdbs 2 --state "$work/sub.state" --log "$work/sub1.log" --dump "$work/sub1.dump" >"$work/sub1.out" 2>&1 &
sub1=$!
wait_for 60 "the token query to reach the publisher" has_line "$work/pub1.out" "token query received"
kill -KILL "$pub1"
wait "$pub1" 2>/dev/null || true

# Initialisation ends: the wait is bounded, not the subscriber's patience.
wait_for 60 "the subscriber to finish its initialisation (a hang)" has_line "$work/sub1.out" "ready in"
[ "$(grep -c "its publisher did not answer" "$work/sub1.out")" = 2 ] ||
  fail "expected both SDBs closed for want of an answer: $(cat "$work/sub1.out")"
grep -q "0 of 2 SDBs open" "$work/sub1.out" || fail "SDBs open without a token"

# Still serving: it answers a dump request, then stops cleanly.
kill -USR2 "$sub1"
wait_for 30 "the dump" test -s "$work/sub1.dump"
tr -d '\000' <"$work/sub1.dump" >"$work/sub1.dump.txt"
grep -q "subs_init\[1\]" "$work/sub1.dump.txt" || fail "the dump shows no finished initialisation"
[ "$(grep -c "uninit:with tokens" "$work/sub1.dump.txt")" = 2 ] || fail "the dump shows SDBs opened"
kill -TERM "$sub1"
wait_for 30 "the subscriber to stop" gone "$sub1"
wait "$sub1" || fail "the subscriber failed on SIGTERM"

# A publisher again (its SDBs start a new instance), and a restarted subscriber.
"$pub" --sdbs 2 --updates 50 --rate 500 --hold "$work/go" >"$work/pub2.out" 2>&1 &
pub2=$!
wait_for 30 "the second publisher" has_line "$work/pub2.out" "ready:"
"$sub" --sdbs 2 --state "$work/sub.state" --log "$work/sub2.log" --expect 50 >"$work/sub2.out" 2>&1 &
sub2=$!
wait_for 60 "the restarted subscriber" has_line "$work/sub2.out" "ready in"
grep -q "2 of 2 SDBs open" "$work/sub2.out" || fail "the restarted subscriber got no tokens: $(cat "$work/sub2.out")"
touch "$work/go"
wait_for 120 "the stream to reach the subscriber" gone "$sub2"
wait "$sub2" || fail "the restarted subscriber failed"
for s in 0 1; do
  [ "$(awk -v s=$s '$1 == s { print $2 }' "$work/sub2.log" | sort -un | tr '\n' ' ')" = "$(seq -s ' ' 1 50) " ] ||
    fail "sdb $s: the restarted subscriber did not get updates 1 to 50"
done
kill -TERM "$pub2"
wait "$pub2" || true
echo "PASS"
