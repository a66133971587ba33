#!/usr/bin/env bash
# VDC paths end to end, with real processes on real stores over the
# cross-process transport:
#   share      a TOKEN subscriber of VDC 1 is shared VDC 2 by the VDC
#              manager: VDC 2's copies are queried from VDC 2's publisher,
#              opened, updated and saved in VDC 2's store; killed and
#              restarted (the share map lists VDC 2) it resumes VDC 2 from
#              VDC 2's tokens; unshared, it handles no VDC 2 update after.
#   global     a global service with publishers in VDC 1 and 2: both VDCs
#              open from the right publisher, resume after a kill.
#   others     a subscriber restarted beside another subscriber of the same
#              SDBs: the other gets nothing twice, the restarted one each
#              missed update once.
#   vdc_paths_test.sh <scenario> <example binaries> <work dir>
source "$(dirname "$0")/lib.sh"
scenario=$1 bin=$2 work=$3
rm -rf "$work"
mkdir -p "$work/root"
export PLATFORM_ROOT=$work/root PLATFORM_MTS=xproc PLATFORM_SETTINGS="mts_recv_timeout_ms=100;qorm_token_wait_ms=20000"
pub=$bin/qorm_example_publisher sub=$bin/qorm_example_subscriber vdcmgr=$bin/qorm_example_vdcmgr
sdbs=2 updates=300

lines_at_least() { [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]; }
published() { awk -v s="${2:-0}" '$1 == "sdb" && $2 == s { print $4 + 0 }' "$1" 2>/dev/null; }
published_at_least() { [ "$(published "$1")" -ge "$2" ] 2>/dev/null; }

# start_pub <vdc> <name> [args...]: a publisher of VDC <vdc> holding its stream until <work>/go.<name>.
start_pub() {
  local v=$1 name=$2; shift 2
  PLATFORM_VDC=$v "$pub" --sdbs $sdbs --updates $updates --rate 300 --state "$work/$name.state" \
    --hold "$work/go.$name" "$@" >"$work/$name.out" 2>&1 &
  eval "${name}_pid=$!"
  wait_for 60 "publisher $name" has_line "$work/$name.out" "ready:"
}
# start_sub <run> [args...]: a subscriber of VDC 1 (environment as set by the caller).
start_sub() {
  local run=$1; shift
  PLATFORM_VDC=1 "$sub" --sdbs $sdbs --state "$work/sub.state" --log "$work/$run.log" "$@" >"$work/$run.out" 2>&1 &
  eval "${run}_pid=$!"
  wait_for 90 "subscriber $run" has_line "$work/$run.out" "ready in"
}
# every_update <vdc label> <logs...>: every update 1..$updates of every SDB is in one of them.
every_update() {
  local what=$1; shift
  cat "$@" | awk -v updates=$updates -v sdbs=$sdbs -v what="$what" '
    { c[$1 + 0, $2 + 0] = 1 }
    END {
      for (s = 0; s < sdbs; s++)
        for (n = 1; n <= updates; n++)
          if (!((s, n) in c)) { printf "%s sdb %d: update %d never received\n", what, s, n; bad++ }
      exit bad > 0 }' || fail "$what: updates lost"
}
# no_repeats <log> [allowed per SDB]: no update twice, but for up to <allowed> per SDB (the one in flight at a kill).
no_repeats() {
  sort "$1" | uniq -d | awk -v allowed="${2:-0}" '{ n[$1]++ } END { for (s in n) if (n[s] > allowed) { print "sdb " s ": " n[s] " repeats"; bad++ } exit bad > 0 }' ||
    fail "$1: updates repeated"
}
kill_run() { kill -KILL "$1"; wait "$1" 2>/dev/null || true; }
store_ok() { [ -s "$1" ] && mdb_dump -a -n "$1" >/dev/null || fail "store $1 missing or unreadable"; }

case $scenario in
share)
  export PLATFORM_FILE_PREFIX=shared_sub
  start_pub 1 pub1
  start_pub 2 pub2
  start_sub run1 --vdcs 2
  grep -q "vdc 2: no SDB filed" "$work/run1.out" || fail "VDC 2 filed before any share"
  "$vdcmgr" --share 2 >"$work/vdcmgr.share.out" 2>&1 || fail "vdcmgr --share: $(cat "$work/vdcmgr.share.out")"
  wait_for 60 "VDC 2's copies to open" has_line "$work/run1.out" "vdc 2: $sdbs of $sdbs SDBs open"
  grep -q "vdc 2 sdb 0: shared, TOKEN open, starts from token" "$work/run1.out" ||
    fail "VDC 2 not opened from its publisher's token: $(cat "$work/run1.out")"
  touch "$work/go.pub1" "$work/go.pub2"
  wait_for 60 "VDC 2's updates" lines_at_least "$work/run1.log.vdc2" 60
  kill_run "$run1_pid"
  store_ok "$work/root/volatile/dev/shm/2/shared_sub_sdb_tokens.mdb"

  # Restarted: the share map lists VDC 2, so its copies resume from VDC 2's tokens.
  start_sub run2 --vdcs 2 --expect $updates
  grep -q "vdc 2 sdb 0: TOKEN open, resumes from token" "$work/run2.out" ||
    fail "VDC 2 did not resume from its saved token: $(cat "$work/run2.out")"
  wait_for 120 "the restarted subscriber to see every update" gone "$run2_pid"
  wait "$run2_pid" || fail "the restarted subscriber failed: $(cat "$work/run2.out")"
  every_update "vdc 1" "$work/run1.log" "$work/run2.log"
  every_update "vdc 2" "$work/run1.log.vdc2" "$work/run2.log.vdc2"
  no_repeats "$work/run2.log.vdc2"
  awk '$1 == "sdb" && $4 + 0 < '$updates' { bad = 1 } END { exit bad }' "$work/sub.state.vdc2" ||
    fail "VDC 2's state: $(cat "$work/sub.state.vdc2")"

  # Unshared while VDC 2's publisher goes on: its copies close, and no
  # later VDC 2 update is handled.
  kill -TERM "$pub2_pid"; wait "$pub2_pid" || true
  updates=$((updates * 2))
  start_pub 2 pub2 --resume
  start_sub run3 --vdcs 2
  touch "$work/go.pub2b" 2>/dev/null
  mv "$work/go.pub2" "$work/go.pub2.done" 2>/dev/null || true
  touch "$work/go.pub2"
  wait_for 60 "VDC 2's updates after the restart" lines_at_least "$work/run3.log.vdc2" 20
  "$vdcmgr" --unshare 2 >"$work/vdcmgr.unshare.out" 2>&1 || fail "vdcmgr --unshare: $(cat "$work/vdcmgr.unshare.out")"
  wait_for 60 "VDC 2's copies to close" has_line "$work/run3.out" "vdc 2: no SDB filed"
  sleep 1  # what was in flight when the VDC manager unshared it
  at_unshare=$(wc -l <"$work/run3.log.vdc2")
  wait_for 120 "VDC 2's publisher to finish" published_at_least "$work/pub2.state" $updates
  sleep 1
  [ "$(wc -l <"$work/run3.log.vdc2")" = "$at_unshare" ] || fail "VDC 2 updates handled after the unshare"
  [ "$at_unshare" -lt $((updates - 300)) ] || fail "the unshare came too late to tell ($at_unshare)"
  kill -TERM "$run3_pid"; wait "$run3_pid" || fail "run 3 failed: $(cat "$work/run3.out")"
  ;;
global)
  export PLATFORM_FILE_PREFIX=global_sub
  start_pub 1 pub1
  start_pub 2 pub2
  PLATFORM_SRV_TYPE=1 start_sub run1 --vdcs 2
  for v in "sdb 0" "vdc 2 sdb 0"; do
    grep -q "$v: TOKEN open, starts from token" "$work/run1.out" || fail "$v not opened from its publisher: $(cat "$work/run1.out")"
  done
  grep -q "vdc 2: $sdbs of $sdbs SDBs open" "$work/run1.out" || fail "VDC 2 not open: $(cat "$work/run1.out")"
  touch "$work/go.pub1" "$work/go.pub2"
  wait_for 60 "VDC 2's updates" lines_at_least "$work/run1.log.vdc2" 60
  kill_run "$run1_pid"
  store_ok "$work/root/volatile/dev/shm/global_sub_sdb_tokens.mdb"
  store_ok "$work/root/volatile/dev/shm/2/global_sub_sdb_tokens.mdb"
  PLATFORM_SRV_TYPE=1 start_sub run2 --vdcs 2 --expect $updates
  for v in "sdb 0" "vdc 2 sdb 0"; do
    grep -q "$v: TOKEN open, resumes from token" "$work/run2.out" || fail "$v did not resume: $(cat "$work/run2.out")"
  done
  wait_for 120 "the restarted global service to see every update" gone "$run2_pid"
  wait "$run2_pid" || fail "the restarted subscriber failed: $(cat "$work/run2.out")"
  every_update "vdc 1" "$work/run1.log" "$work/run2.log"
  every_update "vdc 2" "$work/run1.log.vdc2" "$work/run2.log.vdc2"
  no_repeats "$work/run2.log"
  no_repeats "$work/run2.log.vdc2"
  ;;
others)
  start_pub 1 pub1
  # A subscriber that stays up all along, under a file prefix of its own.
  PLATFORM_FILE_PREFIX=steady PLATFORM_VDC=1 "$sub" --sdbs $sdbs --state "$work/steady.state" --log "$work/steady.log" \
    --expect $updates >"$work/steady.out" 2>&1 &
  steady_pid=$!
  wait_for 90 "the steady subscriber" has_line "$work/steady.out" "ready in"
  export PLATFORM_FILE_PREFIX=restarted
  start_sub run1
  touch "$work/go.pub1"
  wait_for 60 "updates" lines_at_least "$work/run1.log" 80
  kill_run "$run1_pid"
  start_sub run2 --expect $updates
  wait_for 120 "the restarted subscriber" gone "$run2_pid"
  wait "$run2_pid" || fail "the restarted subscriber failed: $(cat "$work/run2.out")"
  wait_for 120 "the steady subscriber" gone "$steady_pid"
  wait "$steady_pid" || fail "the steady subscriber failed: $(cat "$work/steady.out")"
  every_update "steady" "$work/steady.log"
  no_repeats "$work/steady.log"  # the restart's replay went to the restarted subscriber only
  every_update "restarted" "$work/run1.log" "$work/run2.log"
  no_repeats "$work/run2.log"
  # Across the kill, only the update in flight may come twice.
  cat "$work/run1.log" "$work/run2.log" >"$work/both.log"
  no_repeats "$work/both.log" 1
  ;;
*) fail "unknown scenario $scenario" ;;
esac
kill -TERM $(jobs -p) 2>/dev/null || true
echo "PASS"
