#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every script and tool answers --help with its usage on stdout and exit 0,
# starting nothing; a bad argument gets one line on stderr and a non-zero
# exit, also starting nothing; check-stores refuses a missing or empty root.
#
#   help_test.sh <source dir> <broker> <example bin dir> <work dir>
set -uo pipefail
src=$1 broker=$2 bin=$3 work=$4
rm -rf "$work"; mkdir -p "$work/fake" "$work/run"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Anything a script would start to build or install leaves a mark.
for tool in cmake ctest make apt-get sudo dpkg clang clang++ mdb_dump; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/started"\nexit 1\n' "$tool" "$work" >"$work/fake/$tool"
  chmod +x "$work/fake/$tool"
done
export PATH="$work/fake:$PATH"

# check <name> <expected exit: 0 or nz> <stdout pattern or -> <stderr lines: 0/1> <command...>
check() {
  local name=$1 want=$2 pattern=$3 errlines=$4; shift 4
  rm -f "$work/started"
  (cd "$work/run" && "$@") >"$work/out" 2>"$work/err" </dev/null
  local rc=$?
  if [ "$want" = 0 ] && [ "$rc" -ne 0 ]; then fail "$name: exit $rc"; fi
  if [ "$want" = nz ] && [ "$rc" -eq 0 ]; then fail "$name: exit 0"; fi
  if [ "$pattern" != - ] && ! head -n 1 "$work/out" | grep -q -- "$pattern"; then
    fail "$name: stdout does not start with '$pattern': $(head -n 2 "$work/out")"
  fi
  local n; n=$(wc -l <"$work/err")
  if [ "$n" -ne "$errlines" ]; then fail "$name: $n lines on stderr, not $errlines: $(cat "$work/err")"; fi
  if [ -s "$work/started" ]; then fail "$name: started $(cat "$work/started")"; fi
  if [ -n "$(ls -A "$work/run")" ]; then fail "$name: left $(ls -A "$work/run")"; rm -rf "${work:?}/run/"*; fi
}

for s in test fuzz demo soak check-stores install-deps bench vdc-scenario device-scenario; do
  check "$s --help" 0 "^usage:" 0 "$src/scripts/$s" --help
  check "$s -h" 0 "^usage:" 0 "$src/scripts/$s" -h
  check "$s --bogus" nz - 1 "$src/scripts/$s" --bogus
done
check "broker --help" 0 "^usage:" 0 "$broker" --help
check "broker --bogus" nz - 1 "$broker" --bogus
check "broker, no root" nz - 1 "$broker"
check "vdc-scenario, no arguments" nz - 1 "$src/scripts/vdc-scenario"
check "vdcmgr --share" nz - 1 "$bin/qorm_example_vdcmgr" --share
check "vdcmgr --share x" nz - 1 "$bin/qorm_example_vdcmgr" --share x
check "vdcmgr, no operation" nz - 1 "$bin/qorm_example_vdcmgr" --vdc 2
for e in qorm_example_publisher qorm_example_subscriber qorm_example_vdcmgr; do
  check "$e --help" 0 "^usage:" 0 "$bin/$e" --help
  check "$e --bogus" nz - 1 "$bin/$e" --bogus
  check "$e --sdbs" nz - 1 "$bin/$e" --sdbs
  check "$e --sdbs x" nz - 1 "$bin/$e" --sdbs x
  check "$e stray" nz - 1 "$bin/$e" stray
done

# Values: missing, not a number.
check "demo --seed" nz - 1 "$src/scripts/demo" --seed
check "demo --seed x" nz - 1 "$src/scripts/demo" --seed x
check "demo --updates" nz - 1 "$src/scripts/demo" --updates
check "demo --updates 5" nz - 1 "$src/scripts/demo" --updates 5
check "soak --kills" nz - 1 "$src/scripts/soak" --kills
check "soak --rounds x" nz - 1 "$src/scripts/soak" --rounds x
check "fuzz --runs" nz - 1 "$src/scripts/fuzz" --runs
check "fuzz --runs x" nz - 1 "$src/scripts/fuzz" --runs x
check "fuzz x" nz - 1 "$src/scripts/fuzz" x
check "test x" nz - 1 "$src/scripts/test" x
check "bench --repetitions x" nz - 1 "$src/scripts/bench" --repetitions x
check "bench --repetitions" nz - 1 "$src/scripts/bench" --repetitions

# check-stores: no root, a missing one, an empty one.
mkdir -p "$work/empty"
check "check-stores, no root" nz - 1 "$src/scripts/check-stores"
check "check-stores, missing root" nz - 1 "$src/scripts/check-stores" "$work/missing"
check "check-stores, empty root" nz - 1 "$src/scripts/check-stores" "$work/empty"
[ ! -e "$work/missing" ] || fail "check-stores made the missing root"

[ "$failed" = 0 ] && echo "every script and tool answers as it should"
exit $failed
