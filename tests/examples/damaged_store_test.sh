#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A subscriber's tokens store damaged on disk, in each of several ways
# (bytes changed, cut short, pages zeroed, a root past the end): the
# subscriber still starts every time, reads its SDBs and gets the stream;
# the platform moves a store it finds damaged aside and says so; and
# scripts/check-stores reports the damage (non-zero) where it is caught.
#   damaged_store_test.sh <source dir> <example binaries> <work dir>
source "$(dirname "$0")/lib.sh"
repo=$1 bin=$2 work=$3
rm -rf "$work"
mkdir -p -m 0700 "$work/root"
export PLATFORM_ROOT=$work/root PLATFORM_MTS=xproc PLATFORM_SETTINGS="mts_recv_timeout_ms=100"
pub=$bin/qorm_example_publisher sub=$bin/qorm_example_subscriber check=$repo/scripts/check-stores
page=4096

"$pub" --sdbs 2 --updates 100000 --rate 200 --state "$work/pub.state" >"$work/pub.out" 2>&1 &
pub_pid=$!
wait_for 30 "the publisher" has_line "$work/pub.out" "ready:"
# run <name> <n>: the subscriber until it has handled n more updates; it must start and end cleanly.
run() {
  local name=$1 n=$2
  PLATFORM_FILE_PREFIX=dmg_sub "$sub" --sdbs 2 --log "$work/$name.log" >"$work/$name.out" 2>"$work/$name.err" &
  local p=$!
  wait_for 60 "the subscriber ($name) to start" has_line "$work/$name.out" "ready in"
  grep -q "2 of 2 SDBs open" "$work/$name.out" || fail "$name: SDBs not open: $(cat "$work/$name.out")"
  wait_for 60 "updates ($name)" eval '[ -f "$work/$name.log" ] && [ "$(wc -l <"$work/$name.log")" -ge '"$n"' ]'
  kill -TERM "$p"
  wait "$p" || fail "$name: the subscriber ended with $? (stderr: $(cat "$work/$name.err"))"
}
run first 50
store=$(find "$work/root" -name 'dmg_sub_sdb_tokens.mdb')
[ -n "$store" ] || fail "no tokens store"
"$check" "$work/root" >/dev/null || fail "check-stores finds a sound root damaged"
cp "$store" "$work/pristine.mdb"

rnd() { # rnd <seed> <count>: bytes changed at random past the meta pages
  python3 - "$store" "$1" "$2" <<'PY'
import os, random, sys
f, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
r = random.Random(seed)
size = os.path.getsize(f)
with open(f, "r+b") as h:
    for _ in range(count):
        h.seek(r.randrange(2 * 4096, size)); h.write(bytes([r.randrange(256)]))
PY
}
zero() { dd if=/dev/zero of="$store" bs=$page seek="$1" count="$2" conv=notrunc status=none; }
far_root() { for m in 0 1; do printf '\x00\x00\x10\x00\x00\x00\x00\x00' | dd of="$store" bs=1 seek=$((m * page + 128)) conv=notrunc status=none; done; }

# what | damage | caught: 1 when no sound store looks so
cases=(
  "both meta pages zeroed|zero 0 2|1"
  "every data page zeroed|zero 2 \$(( \$(stat -c %s \$store) / page - 2 ))|1"
  "main root past the end|far_root|1"
  "cut to three pages|truncate -s $((3 * page)) \$store|1"
  "random bytes 1|rnd 1 8|0"
  "random bytes 2|rnd 2 32|0"
  "random bytes 3|rnd 3 64|0"
)
i=0
for c in "${cases[@]}"; do
  IFS='|' read -r what damage caught <<<"$c"
  i=$((i + 1))
  find "$work/root" -name '*.damaged-*' -delete
  cp "$work/pristine.mdb" "$store"
  eval "$damage"
  rc=0; "$check" "$work/root" >"$work/check$i.out" 2>&1 || rc=$?
  if [ "$caught" = 1 ] && [ "$rc" = 0 ]; then fail "$what: check-stores passed a damaged store"; fi
  run "case$i" 20
  aside=$(find "$work/root" -name 'dmg_sub_sdb_tokens.mdb.damaged-*' | wc -l)
  if [ "$aside" != 0 ]; then
    grep -q "platform: PSS store \".*dmg_sub_sdb_tokens\" is damaged" "$work/case$i.err" ||
      fail "$what: moved aside without a word: $(cat "$work/case$i.err")"
    rc=0; "$check" "$work/root" >/dev/null 2>&1 || rc=$?
    [ "$rc" != 0 ] || fail "$what: check-stores says nothing of the store moved aside"
  elif [ "$caught" = 1 ]; then
    fail "$what: the platform trusted a damaged store"
  fi
  echo "  $what: service started; $( [ "$aside" != 0 ] && echo "moved aside" || echo "used as it was")"
done
kill -TERM "$pub_pid"
wait "$pub_pid" 2>/dev/null || true
echo "PASS"
