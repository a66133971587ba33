#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Publishers killed twice in the middle of the stream and restarted with
# --resume while their subscriber goes on: the restarted publishers keep
# their SDBs and go on after the last update each holds, and the one
# subscriber run receives every update, repeating only those the
# restarted publishers sent once more.
#   publisher_restart_test.sh <source dir> <example binaries> <work dir>
source "$(dirname "$0")/lib.sh"
repo=$1 bin=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
seed=$(kill_seed)
updates=600 sdbs=3

"$repo/scripts/demo" --no-build --bin-dir "$bin" --work-dir "$work/run" --root "$work/root" --keep --quiet \
  --updates $updates --sdbs $sdbs --vdcs 1 --kills 0 --pub-kills 2 --rate 450 --seed "$seed" --strict ||
  fail "the demo reported a loss (seed $seed)"

run=$work/run
for r in 2 3; do
  out=$run/pub1.run$r.out
  [ -f "$out" ] || fail "publisher run $r did not start"
  [ "$(grep -c "resumes after update" "$out")" = $sdbs ] || fail "publisher run $r did not resume every SDB: $(cat "$out")"
  # Kept its SDBs: a new instance would have started every SDB at 0.
  ! grep -q "resumes after update 0$" "$out" || fail "publisher run $r resumed an SDB at 0"
done
# The later restart resumes each SDB further on.
for s in $(seq 0 $((sdbs - 1))); do
  a=$(sed -n "s/.*sdb $s resumes after update \([0-9]*\).*/\1/p" "$run/pub1.run2.out")
  b=$(sed -n "s/.*sdb $s resumes after update \([0-9]*\).*/\1/p" "$run/pub1.run3.out")
  [ "$b" -gt "$a" ] || fail "sdb $s: the second restart resumed after $b, the first after $a"
done

# One active subscriber run lived through both restarts: it repeats only
# what the restarted publishers sent once more. With the standby's run
# (whose own open may repeat what was published meanwhile), every update
# of every SDB arrives.
grep -c "^run 1 active" "$run/manifest" | grep -qx 1 || fail "the subscriber was restarted"
awk -v resent="$run/resent.1" '
  BEGIN { while ((getline l < resent) > 0) { split(l, f, " "); again[f[1] + 0, f[2] + 0] = 1 } }
  { k = ++c[$1 + 0, $2 + 0]; if (k > 2 || (k == 2 && !(($1 + 0, $2 + 0) in again))) { printf "sdb %d: update %d received %d times\n", $1, $2, k; bad++ } }
  END { exit bad > 0 }' "$run/sub1.run1.log" || fail "the live subscriber repeated updates not sent again (seed $seed)"
sort -u "$run/sub1.run1.log" "$run/sb1.log" | awk -v updates=$updates -v sdbs=$sdbs '
  { c[$1 + 0, $2 + 0] = 1 }
  END {
    for (s = 0; s < sdbs; s++)
      for (n = 1; n <= updates; n++)
        if (!((s, n) in c)) { printf "sdb %d: update %d never received\n", s, n; bad++ }
    exit bad > 0 }' || fail "updates lost (seed $seed)"
echo "PASS"
