#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A parent project that takes the library with add_subdirectory: it
# configures with the library's tests and examples left out, builds its own
# programs against qorm::qorm_client_ver and qorm::qorm_client_ver_static,
# and runs them.
#   subproject_test.sh <source dir> <work dir> <cmake> <cc> <c++> [OFF|ON|thread: sanitizers]
source "$(dirname "$0")/lib.sh"
repo=$1 work=$2 cmake=$3 cc=$4 cxx=$5 sanitize=${6:-OFF}
mapfile -t flags < <(sanitizer_flags "$sanitize")
rm -rf "$work"
mkdir -p "$work"
# No build type: unoptimised, without debug information, the quickest to build.
quiet "$work/configure.log" "$cmake" -S "$repo/tests/packaging/subproject" -B "$work/build" \
  -DCMAKE_BUILD_TYPE= -DQORM_SOURCE_DIR="$repo" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${flags[@]}"
quiet "$work/build.log" "$cmake" --build "$work/build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
"$work/build/consumer_shared" || fail "consumer_shared"
"$work/build/consumer_static" || fail "consumer_static"
echo "PASS"
