#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The library built against a platform named with QORM_PLATFORM_TARGET
# instead of the stand-in, as a real platform would replace it: only the
# platform's contract headers and library are given (here the stand-in's
# built library under another target name, standing for a vendor's).
#   other_platform_test.sh <source dir> <work dir> <cmake> <cc> <c++> <platform library> [OFF|ON|thread: sanitizers]
source "$(dirname "$0")/lib.sh"
repo=$1 work=$2 cmake=$3 cc=$4 cxx=$5 platform_lib=$6 sanitize=${7:-OFF}
mapfile -t flags < <(sanitizer_flags "$sanitize")
rm -rf "$work"
mkdir -p "$work"
quiet "$work/configure.log" "$cmake" -S "$repo/tests/packaging/other_platform" -B "$work/build" \
  -DCMAKE_BUILD_TYPE= -DQORM_SOURCE_DIR="$repo" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DPLATFORM_LIB="$platform_lib" -DPLATFORM_INCLUDE="$repo/platform/include" "${flags[@]}"
quiet "$work/build.log" "$cmake" --build "$work/build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-2}" --target consumer
LD_LIBRARY_PATH=$(dirname "$platform_lib") "$work/build/consumer" || fail "consumer against the named platform"
echo "PASS"
