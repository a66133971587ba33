#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Outside projects built against an installed package, as a service
# developer builds them: a C99 and a C++17 project, each with
# find_package(qorm_client_ver) and with pkg-config, against the shared
# library and the static archive; then each program is run.
#   consumers_test.sh <source dir> <build dir> <work dir> <cmake> <cc> <c++> [OFF|ON|thread: sanitizers]
set -euo pipefail
repo=$1 build=$2 work=$3 cmake=$4 cc=$5 cxx=$6 sanitize=${7:-OFF}
here=$repo/tests/packaging
source "$here/lib.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }
# quiet <log> <command...>: the command's output only when it fails.
quiet() {
  local log=$1; shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$* (log: $log)"; }
}
# needs <program> <library prefix>: the program names the library among its NEEDED entries.
needs() {
  local list
  list=$(readelf -d "$1" | awk '/\(NEEDED\)/ { gsub(/[][]/, "", $5); print $5 }')
  [[ $'\n'$list == *$'\n'$2* ]]
}
run() { "$@" || fail "$* exited $?"; }

read -r -a san <<<"$(sanitizer_cflags "$sanitize")"

rm -rf "$work"
mkdir -p "$work"
# Installed under one prefix, then moved: nothing may keep the first one.
quiet "$work/install.log" "$cmake" --install "$build" --prefix "$work/staged"
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
pcdir=$(dirname "$(find "$prefix" -name qorm_client_ver.pc | head -1)")
[ -n "$pcdir" ] || fail "no qorm_client_ver.pc installed"
libdir=$(dirname "$pcdir")
version=$(sed -n 's/^Version: //p' "$pcdir/qorm_client_ver.pc")

step "layout"
for f in include/qorm/qorm.h include/qorm/qorm_version.h include/qorm_platform/platform/sdb.h \
         libexec/qorm_client_ver/qorm_mts_broker share/doc/qorm_client_ver/LICENSE \
         share/doc/qorm_client_ver/CHANGELOG.md share/doc/qorm_client_ver/README.md; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
[ ! -e "$prefix/include/platform" ] || fail "the stand-in's headers are in the generic include/platform/"
# The contract headers apart from what only the stand-in has.
[ -e "$prefix/include/qorm_platform_testkit/platform/testkit.h" ] || fail "the test kit's headers are not installed"
[ ! -e "$prefix/include/qorm_platform/platform/testkit.h" ] || fail "the test kit's headers sit with the contract headers"
[ ! -e "$prefix/libexec/qorm_mts_broker" ] || fail "the broker is straight in libexec/"
for lib in libqorm_client_ver.so.1 libqorm_platform.so.1; do
  dyn=$(readelf -d "$libdir/$lib")
  [[ $dyn == *'(RUNPATH)'*'[$ORIGIN]'* ]] || fail "$lib has no RUNPATH \$ORIGIN"
done

step "pkg-config: relocatable"
export PKG_CONFIG_PATH=$pcdir
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR || true
for pc in qorm_client_ver qorm_client_ver_static qorm_platform qorm_platform_testkit; do
  p=$(pkg-config --variable=prefix "$pc")
  [ "$(readlink -f "$p")" = "$(readlink -f "$prefix")" ] || fail "$pc: prefix $p, installed in $prefix"
  [ "$(pkg-config --modversion "$pc")" = "$version" ] || fail "$pc: version differs"
done
[[ " $(pkg-config --static --libs qorm_client_ver_static) " == *" -lqorm_platform "* ]] ||
  fail "no -lqorm_platform for a static link"

# pkg_build <lang> <out> <pc module> [--static] -- <extra flags...>
pkg_build() {
  local lang=$1 out=$2 module=$3; shift 3
  local static=()
  if [ "${1:-}" = --static ]; then static=(--static); shift; fi
  [ "${1:-}" = -- ] && shift
  local compiler std src
  if [ "$lang" = c ]; then compiler=$cc std=-std=c99 src=$here/consumer.c
  else compiler=$cxx std=-std=c++17 src=$here/consumer.cpp; fi
  # shellcheck disable=SC2046
  quiet "$out.log" "$compiler" "$std" -Wall -Wextra -pedantic -Werror "${san[@]}" \
    "-DQORM_EXPECTED_VERSION=\"$version\"" "$src" -o "$out" "$@" \
    $(pkg-config "${static[@]}" --cflags --libs "$module") -Wl,-rpath,"$libdir"
}

for lang in c cxx; do
  if [ $lang = c ]; then project=c99; else project=cxx17; fi
  step "$project: find_package"
  flags=()
  if [ ${#san[@]} -gt 0 ]; then
    flags=("-DCMAKE_C_FLAGS=${san[*]}" "-DCMAKE_CXX_FLAGS=${san[*]}" "-DCMAKE_EXE_LINKER_FLAGS=${san[*]}")
  fi
  quiet "$work/$project.configure.log" "$cmake" -S "$here/$project" -B "$work/$project" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${flags[@]}"
  quiet "$work/$project.build.log" "$cmake" --build "$work/$project"
  run "$work/$project/consumer_shared"
  run "$work/$project/consumer_static"
  if needs "$work/$project/consumer_static" libqorm_client_ver; then
    fail "$project: the static program loads the shared library"
  fi

  step "$project: pkg-config"
  pkg_build $lang "$work/$project/pc_shared" qorm_client_ver
  run "$work/$project/pc_shared"
  pkg_build $lang "$work/$project/pc_static" qorm_client_ver_static --static
  run "$work/$project/pc_static"
  if needs "$work/$project/pc_static" libqorm_client_ver; then
    fail "$project: the static program loads the shared library"
  fi
  # Linked with only what it uses, a qorm-only program needs the client
  # library alone; the platform library is found through that library's
  # RUNPATH, not the program's.
  pkg_build $lang "$work/$project/pc_qorm_only" qorm_client_ver -- -Wl,--as-needed -Wl,--enable-new-dtags
  if needs "$work/$project/pc_qorm_only" libqorm_platform; then
    fail "$project: the qorm-only program links the platform itself: it tests nothing"
  fi
  env -u LD_LIBRARY_PATH "$work/$project/pc_qorm_only" || fail "$project: a qorm-only program does not start"
done

step "C programs link no C++ runtime"
for exe in c99/consumer_static c99/pc_static; do
  if needs "$work/$exe" libstdc++; then fail "$exe needs the C++ runtime"; fi
done

step "the transport finds the installed broker"
quiet "$work/probe.log" "$cc" -std=c99 -Wall -Wextra -pedantic -Werror "${san[@]}" "$here/broker_probe.c" \
  -o "$work/broker_probe" $(pkg-config --cflags --libs qorm_platform_testkit) -Wl,-rpath,"$libdir"
mkdir -p "$work/root"
run env -u PLATFORM_MTS_BROKER PLATFORM_ROOT="$work/root" PLATFORM_MTS=xproc \
  "$work/broker_probe" "$prefix/libexec/qorm_client_ver/qorm_mts_broker"
echo "PASS"
