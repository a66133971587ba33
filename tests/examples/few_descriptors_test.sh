#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A subscriber started with 16 descriptors: the transport tells it what
# it could not get for want of descriptors (EMFILE on the call that needed
# one) and keeps its queues and its link to the broker, so it goes on
# serving and receives the whole stream instead of exiting on a lost
# transport.
#   few_descriptors_test.sh <example binaries> <work dir>
source "$(dirname "$0")/lib.sh"
bin=$1 work=$2
rm -rf "$work"
mkdir -p -m 0700 "$work/root"
export PLATFORM_ROOT=$work/root PLATFORM_MTS=xproc PLATFORM_SETTINGS="mts_recv_timeout_ms=200;qorm_token_wait_ms=2000"
pub=$bin/qorm_example_publisher sub=$bin/qorm_example_subscriber

"$pub" --sdbs 2 --updates 300 --rate 300 --hold "$work/go" >"$work/pub.out" 2>&1 &
pub_pid=$!
wait_for 30 "the publisher" has_line "$work/pub.out" "ready:"
(ulimit -n 16 && exec "$sub" --sdbs 2 --state "$work/sub.state" --log "$work/sub.log" --expect 300) >"$work/sub.out" 2>&1 &
sub_pid=$!
wait_for 60 "the subscriber's initialisation" has_line "$work/sub.out" "ready in"
touch "$work/go"
wait_for 120 "the stream to reach the subscriber" gone "$sub_pid"
wait "$sub_pid" || fail "the subscriber with 16 descriptors failed: $(cat "$work/sub.out")"
for s in 0 1; do
  [ "$(awk -v s=$s '$1 == s { print $2 }' "$work/sub.log" | sort -un | wc -l)" = 300 ] ||
    fail "sdb $s: the subscriber did not get updates 1 to 300: $(cat "$work/sub.out")"
done
kill -TERM "$pub_pid"
wait "$pub_pid" || true
echo "PASS"
