#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The quickstart as a reader follows it: the package installed into a
# prefix, docs/quickstart copied out, then the compile lines and the run
# lines of docs/quickstart.md run as they stand (the C compiler and the
# sanitizer flags of this build in place of `cc`). The subscriber must see
# every update; a second run of the publisher and the subscriber resumes
# from the saved token.
#   quickstart_test.sh <source dir> <build dir> <work dir> <cmake> <cc> [sanitizer flags...]
set -euo pipefail
repo=$1 build=$2 work=$3 cmake=$4 compiler=$5; shift 5
san=("$@")
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/src"
"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install"; }
export PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR || true
cp "$work/prefix/share/doc/qorm_client_ver/quickstart/"* "$work/src/" || fail "the quickstart sources are not installed"

# The shell blocks of the quickstart: its compile lines and its run lines.
mapfile -t lines < <(awk '/^```sh$/ { inside = 1; next } /^```/ { inside = 0 } inside' "$repo/docs/quickstart.md")
compile=() runs=()
for l in "${lines[@]}"; do
  case "$l" in
    "cc "*) compile+=("$l") ;;
    "./quick_"*) runs+=("$l") ;;
    *) fail "unexpected line in a shell block of the quickstart: $l" ;;
  esac
done
[ ${#compile[@]} -eq 2 ] && [ ${#runs[@]} -eq 2 ] || fail "want two compile lines and two run lines: ${lines[*]}"
[[ ${runs[0]} == ./quick_publisher*"&" ]] && [[ ${runs[1]} == ./quick_subscriber* ]] ||
  fail "the publisher runs first, in the background: ${runs[*]}"

cc() { "$compiler" -Wall -Wextra -Werror "${san[@]}" "$@"; }
cd "$work/src"
for l in "${compile[@]}"; do
  eval "$l" >"$work/compile.log" 2>&1 || { cat "$work/compile.log"; fail "$l"; }
done
mkdir -m 0700 "$work/root"
export PLATFORM_ROOT=$work/root

round() {
  local n=$1
  eval "${runs[0]}" >"$work/pub.$n.out" 2>&1
  local pub=$!
  local rc=0
  eval "${runs[1]}" >"$work/sub.$n.out" 2>&1 || rc=$?
  kill "$pub" 2>/dev/null || true
  wait "$pub" 2>/dev/null || true
  [ $rc -eq 0 ] || { cat "$work/pub.$n.out" "$work/sub.$n.out"; fail "run $n: the subscriber exited $rc"; }
  local last
  last=$(sed -n 's/^\.\/quick_subscriber \([0-9]*\)$/\1/p' <<<"${runs[1]}")
  grep -qx "quick_subscriber: update $last, value $((last * last))" "$work/sub.$n.out" ||
    { cat "$work/sub.$n.out"; fail "run $n: update $last not seen"; }
}
round 1
# Every update of the first run, in order, once.
expected=$(for i in $(seq 1 20); do echo "quick_subscriber: update $i, value $((i * i))"; done)
[ "$(grep '^quick_subscriber: update' "$work/sub.1.out")" = "$expected" ] ||
  { cat "$work/sub.1.out"; fail "run 1: not every update once, in order"; }
# Both started again: the subscriber opens with the token it saved (it
# asks no one), and reads the publisher's new instance of the SDB.
round 2
echo "PASS: the quickstart builds and runs"
