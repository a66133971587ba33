#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A standby whose synchronisation comes late: the stream goes on, and the
# notifications that reach it before it is synchronised are kept and
# handled after it (the open from the active's tokens re-sends only what
# its queue never received). Nothing is lost and the standby repeats
# nothing the active handled.
#   standby_test.sh <example binaries> <work dir>
source "$(dirname "$0")/lib.sh"
bin=$1 work=$2
rm -rf "$work"
mkdir -p -m 0700 "$work/root"
export PLATFORM_ROOT=$work/root PLATFORM_MTS=xproc PLATFORM_SETTINGS="mts_recv_timeout_ms=100"
pub=$bin/qorm_example_publisher sub=$bin/qorm_example_subscriber
sdbs=2 updates=2000
lines_at_least() { [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]; }

"$pub" --sdbs $sdbs --updates $updates --rate 800 --state "$work/pub.state" --hold "$work/go" >"$work/pub.out" 2>&1 &
pub_pid=$!
wait_for 30 "the publisher" has_line "$work/pub.out" "ready:"
PLATFORM_FILE_PREFIX=sb_active "$sub" --sdbs $sdbs --state "$work/active.state" --log "$work/active.log" \
  --gsync-dir pss:/gsync/active >"$work/active.out" 2>&1 &
active=$!
wait_for 60 "the active" has_line "$work/active.out" "ready in"
touch "$work/go"
wait_for 60 "updates" lines_at_least "$work/active.log" 300
kill -USR1 "$active"
wait_for 60 "the hand-over" gone "$active"
wait "$active" || fail "the active failed: $(cat "$work/active.out")"
mkdir -p "$work/root/pss/gsync/standby"
cp "$work/root/pss/gsync/active/sb_active_sdb_tokens.mdb" "$work/root/pss/gsync/standby/sb_standby_sdb_tokens.mdb"
cp "$work/active.state" "$work/standby.state"

# The synchronisation 800 ms after the standby's initialisation: some 600 updates come before it.
PLATFORM_FILE_PREFIX=sb_standby PLATFORM_SUPSTATE=2 PLATFORM_STATELESS_RESTART=1 "$sub" --sdbs $sdbs \
  --state "$work/standby.state" --log "$work/standby.log" --standby pss:/gsync/standby --sync-after-ms 800 \
  --expect $updates >"$work/standby.out" 2>&1 &
standby=$!
wait_for 60 "the standby to synchronise" has_line "$work/standby.out" "standby ready"
kept=$(sed -n 's/.*; \([0-9]*\) notifications kept from before$/\1/p' "$work/standby.out")
[ "${kept:-0}" -gt 50 ] || fail "the standby kept only ${kept:-0} notifications from before its synchronisation"
wait_for 120 "the standby to see the end of the stream" gone "$standby"
wait "$standby" || fail "the standby failed: $(cat "$work/standby.out")"
kill -TERM "$pub_pid"; wait "$pub_pid" 2>/dev/null || true

cat "$work/active.log" "$work/standby.log" | awk -v updates=$updates -v sdbs=$sdbs '
  { got[$1 + 0, $2 + 0] = 1 }
  END { for (s = 0; s < sdbs; s++) for (n = 1; n <= updates; n++) if (!((s, n) in got)) { lost++; if (lost <= 5) printf "sdb %d: update %d lost\n", s, n }
        if (lost) printf "%d lost\n", lost; exit lost > 0 }' || fail "updates lost across the hand-over ($kept kept)"
repeats=$(comm -12 <(sort -u "$work/active.log") <(sort -u "$work/standby.log") | wc -l)
[ "$repeats" = 0 ] || fail "the standby repeated $repeats updates the active handled"
echo "PASS ($kept notifications kept until the synchronisation)"
