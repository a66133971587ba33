#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The tokens stores' file system fills up mid-stream (a small tmpfs mounted
# at each of the platform root's store areas, pss/ and volatile/, in a
# mount namespace of this test's own; the SDB files live apart, in sdb/):
# the running subscriber goes on, one started on the full disk goes on
# without a tokens store, a
# subscriber killed and restarted on the full disk resumes, every store
# opens; once there is room again a last restart runs to the end of the
# stream and no update is lost. Exits 77 (skipped) where no tmpfs can be
# mounted.
#   disk_full_test.sh <example binaries> <work dir>
if [ -z "${QORM_DISK_FULL_NS:-}" ]; then
  if ! unshare -m --propagation private true 2>/dev/null; then
    echo "SKIP: no mount namespace can be made here (needs root with CAP_SYS_ADMIN)"
    exit 77
  fi
  QORM_DISK_FULL_NS=1 exec unshare -m --propagation private bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
bin=$(cd "$1" && pwd) work=$2
check_stores=$(cd "$(dirname "$0")/../../scripts" && pwd)/check-stores
rm -rf "$work"
areas="pss volatile"
mkdir -p "$work/root"
chmod 700 "$work/root"
for d in $areas; do
  mkdir -m 700 "$work/root/$d"
  if ! mount -t tmpfs -o size=4m,mode=0700 tmpfs "$work/root/$d"; then
    echo "SKIP: no tmpfs can be mounted here"
    exit 77
  fi
done
export PLATFORM_ROOT=$work/root PLATFORM_MTS=xproc PLATFORM_VDC=1
export PLATFORM_SETTINGS="mts_queue_depth=262144;mts_recv_timeout_ms=100;qorm_token_wait_ms=5000"
pub=$bin/qorm_example_publisher sub=$bin/qorm_example_subscriber
updates=3000
lines_at_least() { [ "$(wc -l <"$1")" -ge "$2" ]; }
alive_or_fail() { kill -0 "$1" 2>/dev/null || fail "$2 exited: $(tail -n 3 "$3")"; }

"$pub" --sdbs 2 --updates $updates --rate 500 --state "$work/pub.state" --hold "$work/go" >"$work/pub.out" 2>&1 &
p=$!
wait_for 30 "the publisher" has_line "$work/pub.out" "ready:"

start_a() {  # start_a <run>
  PLATFORM_FILE_PREFIX=df_sub "$sub" --sdbs 2 --state "$work/a.state" --log "$work/a$1.log" "${@:2}" >"$work/a$1.out" 2>&1 &
  a=$!
  wait_for 60 "subscriber run $1" has_line "$work/a$1.out" "ready in"
}
start_a 1
touch "$work/go"
wait_for 60 "the stream" lines_at_least "$work/a1.log" 300

# The file system fills to its last block (the filler goes once the
# subscribers have run on the full disk).
for d in $areas; do
  dd if=/dev/zero of="$work/root/$d/filler" bs=64k 2>/dev/null || true
  dd if=/dev/zero of="$work/root/$d/filler" bs=4k oflag=append conv=notrunc 2>/dev/null || true
  [ "$(df -k --output=avail "$work/root/$d" | tail -n 1)" -eq 0 ] || fail "$d/ did not fill"
done
[ -n "$(find "$work/root/pss" "$work/root/volatile" -name 'df_sub_sdb_tokens.mdb')" ] ||
  fail "the tokens store is not on the filled file systems"

# A subscriber of another service starts on the full disk: no tokens
# store can be made, it reads the stream all the same.
PLATFORM_FILE_PREFIX=df_new "$sub" --sdbs 2 --sap 21008 --state "$work/b.state" --log "$work/b.log" >"$work/b.out" 2>&1 &
b=$!
wait_for 60 "the subscriber started on the full disk" has_line "$work/b.out" "ready in"
[ ! -s "$(find "$work/root/pss" "$work/root/volatile" -name 'df_new_sdb_tokens.mdb' | head -n 1)" ] ||
  fail "a tokens store was made on the full disk"
wait_for 60 "updates to the subscriber started on the full disk" lines_at_least "$work/b.log" 200

# The running one goes on, and so does one killed and restarted on the full disk.
n=$(wc -l <"$work/a1.log")
wait_for 60 "the running subscriber to go on" lines_at_least "$work/a1.log" $((n + 300))
alive_or_fail "$a" "the running subscriber" "$work/a1.out"
kill -KILL "$a"; wait "$a" 2>/dev/null || true
start_a 2
wait_for 60 "the subscriber restarted on the full disk" lines_at_least "$work/a2.log" 200
alive_or_fail "$b" "the subscriber started on the full disk" "$work/b.out"
kill -KILL "$a"; wait "$a" 2>/dev/null || true
# What the full disk left, in a copy (LMDB's reader would want a lock
# file beside each store, and there is no room for one); then room again.
mkdir "$work/pss_full"
(cd "$work/root" && find $areas -name '*.mdb' -exec cp --parents {} "$work/pss_full/" \;)
for d in $areas; do rm -f "$work/root/$d/filler"; done
"$check_stores" "$work/pss_full" || fail "a store does not open after the disk full"

# Room again: a last restart runs to the end of the stream.
start_a 3 --expect $updates
wait_for 120 "the end of the stream" gone "$a"
wait "$a" || fail "the last subscriber run failed: $(tail -n 3 "$work/a3.out")"
kill -TERM "$b" "$p" 2>/dev/null || true
wait "$b" 2>/dev/null || true
wait "$p" 2>/dev/null || true
"$check_stores" "$work/root" || fail "a store does not open after the disk full"

cat "$work"/a[123].log | sort -u | awk -v want=$updates '{ n[$1]++ } END { for (s = 0; s < 2; s++) if (n[s] != want) { printf "sdb %d: %d of %d updates received\n", s, n[s], want; bad = 1 } exit bad }' ||
  fail "updates lost across the disk full"
grep -h "token not saved\|tokens not saved" "$work"/a[123].out | sed 's/^/  /' || true
echo "PASS: nothing lost; $(grep -c . "$work/b.log") updates to the subscriber without a tokens store"
