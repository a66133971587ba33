#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The example sources built against the installed package
# (find_package(qorm_client_ver)), and the binaries run against the
# installed libraries: a publisher's stream reaches a subscriber whole.
#   standalone_test.sh <source dir> <build dir> <work dir> <cmake> [OFF|ON|thread: sanitizers]
source "$(dirname "$0")/lib.sh"
repo=$1 build=$2 work=$3 cmake=$4 sanitize=${5:-OFF}
rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null || fail "install"
flags=()
case "$sanitize" in
  ON) flags=(-DCMAKE_C_FLAGS=-fsanitize=address,undefined -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined) ;;
  thread) flags=(-DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread) ;;
esac
"$cmake" -S "$repo/examples/standalone" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" "${flags[@]}" \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
"$cmake" --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
pub=$work/build/qorm_example_publisher sub=$work/build/qorm_example_subscriber
[ -x "$pub" ] && [ -x "$sub" ] || fail "no binaries"
for b in "$pub" "$sub"; do
  lib=$(ldd "$b" | awk '$1 == "libqorm_client_ver.so.1" { print $3 }')
  [ "$lib" = "$work/prefix/lib/libqorm_client_ver.so.1" ] || [ "$(readlink -f "$lib")" = "$(readlink -f "$work/prefix/lib/libqorm_client_ver.so.1")" ] ||
    fail "$b loads libqorm_client_ver from '$lib', not from the installed package"
done

mkdir -p -m 0700 "$work/root"
export PLATFORM_ROOT=$work/root PLATFORM_MTS=xproc PLATFORM_SETTINGS="mts_recv_timeout_ms=100"
"$pub" --sdbs 2 --updates 100 --rate 1000 --hold "$work/go" >"$work/pub.out" 2>&1 &
p=$!
wait_for 30 "the publisher" has_line "$work/pub.out" "ready:"
"$sub" --sdbs 2 --log "$work/sub.log" --expect 100 >"$work/sub.out" 2>&1 &
s=$!
wait_for 60 "the subscriber" has_line "$work/sub.out" "ready in"
grep -q "2 of 2 SDBs open" "$work/sub.out" || fail "SDBs not open: $(cat "$work/sub.out")"
touch "$work/go"
wait_for 120 "the stream" gone "$s"
wait "$s" || fail "the subscriber failed"
for i in 0 1; do
  [ "$(awk -v s=$i '$1 == s { print $2 }' "$work/sub.log" | sort -un | wc -l)" = 100 ] || fail "sdb $i: updates missing"
done
kill -TERM "$p"
wait "$p" || true
echo "PASS"
