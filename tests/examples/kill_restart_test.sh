#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The demo's scenario at a small scale, with several kills at random
# points, then checks of our own on what it left: no update lost, repeats
# only of the update in flight at a kill, and every restart resumed from
# the token saved for the last update its predecessor handled.
#   kill_restart_test.sh <source dir> <example binaries> <work dir>
source "$(dirname "$0")/lib.sh"
repo=$1 bin=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
seed=$(kill_seed)

"$repo/scripts/demo" --no-build --bin-dir "$bin" --work-dir "$work/run" --root "$work/root" --keep --quiet \
  --updates 600 --sdbs 3 --vdcs 2 --kills 5 --rate 450 --work-us 1000 --seed "$seed" --strict ||
  fail "the demo reported a loss or an inexact resumption (seed $seed)"

run=$work/run
manifest=$run/manifest
[ -s "$manifest" ] || fail "no manifest"
for pubstate in "$run"/pub*.state; do
  v=${pubstate##*/pub}; v=${v%.state}
  # 1. Every published update reached one of the runs.
  mapfile -t logs < <(awk -v v="$v" '$1 == "run" && $2 == v { print $4 }' "$manifest")
  [ "${#logs[@]}" -ge 7 ] || fail "vdc $v: expected 6 active runs and the standby, found ${#logs[@]} runs"
  cat "${logs[@]}" | sort -u -k1,1n -k2,2n | awk -v v="$v" -v pubstate="$pubstate" '
    BEGIN { while ((getline l < pubstate) > 0) { split(l, f, " "); P[f[2] + 0] = f[4] + 0; ns++ } }
    { n[$1]++; if ($2 > max[$1]) max[$1] = $2; if ($2 < 1) bad++ }
    END {
      for (s = 0; s < ns; s++) {
        if (P[s] < 600) { printf "vdc %s sdb %d: only %d published\n", v, s, P[s]; bad++ }
        if (n[s] != P[s] || max[s] != P[s]) { printf "vdc %s sdb %d: %d distinct updates received of %d\n", v, s, n[s], P[s]; bad++ }
      }
      exit bad > 0 }' || fail "vdc $v: updates lost (seed $seed)"

  # 2. What a run repeats of earlier runs is at most the update in flight
  #    at the kill; the standby repeats nothing. 3. Each run opened every
  #    SDB with the token of the last update saved before (the stand-in's
  #    token ends in the SDB's change number: one change per update).
  mapfile -t lines < <(awk -v v="$v" '$1 == "run" && $2 == v' "$manifest")
  earlier=$work/earlier.$v
  : >"$earlier"
  prev_end=""
  for line in "${lines[@]}"; do
    read -r _ _ kind log end out <<<"$line"
    if [ -n "$prev_end" ]; then
      repeats=$(comm -12 <(sort -u "$earlier") <(sort -u "$log"))
      if [ "$kind" = standby ]; then
        [ -z "$repeats" ] || fail "vdc $v: the standby repeated updates of the active: $repeats (seed $seed)"
      else
        while read -r s n; do
          [ -n "$s" ] || continue
          # In flight: the highest update seen before (status or log), its token not saved.
          top=$(awk -v s="$s" '$1 == s && $2 + 0 > m { m = $2 + 0 } END { print m + 0 }' "$earlier")
          awk -v s="$s" -v n="$n" -v top="$top" '$1 == "sdb" && $2 + 0 == s && n > $6 + 0 && (n == $4 + 0 || n == top) { ok = 1 } END { exit !ok }' "$prev_end" ||
            fail "vdc $v $kind: repeated sdb $s update $n, not the one in flight at the kill (seed $seed)"
        done <<<"$repeats"
        [ "$(printf '%s\n' "$repeats" | awk 'NF { print $1 }' | sort | uniq -d | wc -l)" = 0 ] ||
          fail "vdc $v $kind: more than one repeat of one SDB (seed $seed)"
      fi
      # The token each SDB was opened with, from the run's report.
      grep -E "resumes from token|starts from token" "$out" | while read -r l; do
        s=$(sed -E 's/.*sdb ([0-9]+):.*/\1/' <<<"$l")
        tok=$(sed -E 's/.*from token ([0-9a-f]+).*/\1/' <<<"$l")
        seq=$(( 16#${tok:16:16} ))
        awk -v s="$s" -v q="$seq" '$1 == "sdb" && $2 + 0 == s && (q == $6 + 0 || q == $4 + 0) { ok = 1 } END { exit !ok }' "$prev_end" ||
          fail "vdc $v $kind: sdb $s opened at change $seq, not at its last saved update (seed $seed)"
      done || exit 1
    fi
    cat "$log" >>"$earlier"
    prev_end=$end
  done
  echo "vdc $v: ${#lines[@]} runs, nothing lost, resumptions exact"
done
echo "PASS"
