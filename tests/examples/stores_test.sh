#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The files the scenario left are readable with mdb_dump: the tokens
# stores, the transfer files and the SDBs. Each store holds, per SDB, the
# token of the last update its subscriber saved, of the SDB's instance.
#   stores_test.sh <work dir of the scenario>
source "$(dirname "$0")/lib.sh"
work=$1
if ! command -v mdb_dump >/dev/null; then
  echo "mdb_dump not found (Debian package lmdb-utils): skipped"
  exit 77
fi
root=$work/root run=$work/run
[ -d "$root" ] && [ -s "$run/manifest" ] || fail "no scenario left in $work (run examples_kill_restart first)"

# records <file> [database]: "key value" hex pairs of one database of an LMDB file.
records() {
  local file=$1 db=${2:-}
  local out
  if [ -n "$db" ]; then out=$(mdb_dump -n -s "$db" "$file") || fail "mdb_dump -s $db $file"
  else out=$(mdb_dump -n "$file") || fail "mdb_dump $file"; fi
  awk '/^HEADER=END/ { on = 1; next } /^DATA=END/ { on = 0 } on && /^ / { sub(/^ /, ""); if (k == "") k = $0; else { print k, $0; k = "" } }' <<<"$out"
}

# check_store <file> <state file> <column>: per SDB, the token's change number equals the state's number.
# Where VDC v's names live: volatile:/dev/shm/ for VDC 1, volatile:/dev/shm/<v>/ otherwise.
vdc_dir() { if [ "$1" = 1 ]; then echo dev/shm; else echo "dev/shm/$1"; fi; }

check_store() {
  local file=$1 state=$2 col=$3 v=$4
  [ -f "$file" ] || fail "missing $file"
  local recs; recs=$(records "$file")
  grep -q '^6d ' <<<"$recs" || fail "$file: no parameter record"
  local n=0
  while read -r _ s _ seen _ saved; do
    local want=$seen; [ "$col" = saved ] && want=$saved
    local uri="volatile:/$(vdc_dir "$v")/demo_sdb$s"
    local key; key=7265$(hex_of "$uri")00
    local val; val=$(awk -v k="$key" '$1 == k { print $2 }' <<<"$recs")
    [ ${#val} = 32 ] || fail "$file: no 16-byte token for $uri"
    [ $(( 16#${val:16:16} )) = "$want" ] || fail "$file: $uri token at change $(( 16#${val:16:16} )), its subscriber saved $want"
    # The SDB's own file: readable, live, of the token's instance.
    local sdb=$root/sdb/volatile/$(vdc_dir "$v")/demo_sdb$s.mdb
    local meta; meta=$(records "$sdb" meta | awk '$1 == "6d" { print $2 }')
    [ -n "$meta" ] || fail "$sdb: no meta record"
    [ "${meta:16:16}" = "${val:0:16}" ] || fail "$uri: token of instance ${val:0:16}, the SDB is ${meta:16:16}"
    mdb_dump -n -a "$sdb" >/dev/null || fail "mdb_dump -a $sdb"
    n=$((n + 1))
  done <"$state"
  [ "$n" -gt 0 ] || fail "$state lists no SDB"
  echo "ok: $file ($n tokens)"
}

for pubstate in "$run"/pub*.state; do
  v=${pubstate##*/pub}; v=${v%.state}
  last_active=$(awk -v v="$v" '$1 == "run" && $2 == v && $3 != "standby" { e = $5 } END { print e }' "$run/manifest")
  # The active's store and its snapshot both hold what it saved before it handed over.
  check_store "$root/volatile/$(vdc_dir "$v")/demo_sub_sdb_tokens.mdb" "$last_active" saved "$v"
  check_store "$root/pss/gsync/vdc$v/active/demo_sub_sdb_tokens.mdb" "$last_active" saved "$v"
  check_store "$root/pss/gsync/vdc$v/standby/demo_sub_standby_sdb_tokens.mdb" "$last_active" saved "$v"
  # The standby's own store: the last update of every SDB.
  check_store "$root/volatile/$(vdc_dir "$v")/demo_sub_standby_sdb_tokens.mdb" "$run/sb$v.state" saved "$v"
done
echo "PASS"
