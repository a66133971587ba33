#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages of a build, as a service developer gets them: made
# with CPack, named as Debian names a library's packages (the runtime
# package carries the SONAME's version), each holding its own part, then
# unpacked with dpkg -x into an empty root, where a C program is built
# with pkg-config and with CMake against that root alone and run.
#   debian_packages_test.sh <source dir> <build dir> <work dir> <cpack> <cmake> <cc> [OFF|ON|thread: sanitizers]
source "$(dirname "$0")/lib.sh"
repo=$1 build=$2 work=$3 cpack=$4 cmake=$5 cc=$6 sanitize=${7:-OFF}
here=$repo/tests/packaging
step() { echo "== $*"; }
read -r -a san <<<"$(sanitizer_cflags "$sanitize")"

rm -rf "$work"
mkdir -p "$work"
step "cpack"
quiet "$work/cpack.log" "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out"
mapfile -t debs < <(find "$work/out" -maxdepth 1 -name '*.deb' | sort)
[ ${#debs[@]} -eq 3 ] || fail "${#debs[@]} packages made, not 3: ${debs[*]}"

soname=$(readelf -d "$build/src/libqorm_client_ver.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname =~ ^libqorm_client_ver\.so\.([0-9]+)$ ]] || fail "unexpected SONAME '$soname'"
runtime=libqorm-client-ver${BASH_REMATCH[1]}
deb_of() {
  local d
  for d in "${debs[@]}"; do [ "$(dpkg-deb -f "$d" Package)" = "$1" ] && { echo "$d"; return; }; done
  fail "no package $1 among: $(for d in "${debs[@]}"; do dpkg-deb -f "$d" Package; done | tr '\n' ' ')"
}
rt=$(deb_of "$runtime") dev=$(deb_of libqorm-client-ver-dev) kit=$(deb_of libqorm-platform-testkit-dev)
version=$(dpkg-deb -f "$rt" Version)
for d in "$dev" "$kit"; do
  [ "$(dpkg-deb -f "$d" Version)" = "$version" ] || fail "$(basename "$d"): another version than $version"
done
[[ $(dpkg-deb -f "$dev" Depends) == *"$runtime (= $version)"* ]] || fail "the -dev package does not need $runtime = $version"
[[ $(dpkg-deb -f "$rt" Depends) == *liblmdb0* ]] || fail "the runtime package does not name LMDB: $(dpkg-deb -f "$rt" Depends)"
[ "$(basename "$rt")" = "${runtime}_${version}_$(dpkg --print-architecture).deb" ] || fail "file name $(basename "$rt")"

step "contents"
files() { dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./|/|'; }
has() { grep -qx -- "$2" <(files "$1") || fail "$(basename "$1") has no $2"; }
hasnt() { ! grep -q -- "$2" <(files "$1") || fail "$(basename "$1") holds $2"; }
has "$rt" /usr/lib/libqorm_client_ver.so.1
has "$rt" /usr/lib/libqorm_platform.so.1
has "$rt" /usr/libexec/qorm_client_ver/qorm_mts_broker
hasnt "$rt" /usr/include/
hasnt "$rt" '\.a$'
hasnt "$rt" 'lib[a-z_]*\.so$'
has "$dev" /usr/include/qorm/qorm.h
has "$dev" /usr/include/qorm_platform/platform/sdb.h
has "$dev" /usr/lib/libqorm_client_ver.so
has "$dev" /usr/lib/libqorm_client_ver.a
has "$dev" /usr/lib/pkgconfig/qorm_client_ver.pc
has "$dev" /usr/lib/cmake/qorm_client_ver/qorm_client_verConfig.cmake
has "$dev" /usr/share/doc/qorm_client_ver/guide.md
has "$dev" /usr/share/doc/qorm_client_ver/examples/subscriber.c
hasnt "$dev" '\.so\.[0-9]'
hasnt "$dev" qorm_platform_testkit
has "$kit" /usr/include/qorm_platform_testkit/platform/testkit.h
has "$kit" /usr/lib/pkgconfig/qorm_platform_testkit.pc
hasnt "$kit" /usr/include/qorm/

step "dpkg -x into an empty root"
root=$work/root
for d in "$rt" "$dev" "$kit"; do dpkg -x "$d" "$root"; done
export PKG_CONFIG_LIBDIR=$root/usr/lib/pkgconfig
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR || true
pc_version=$(pkg-config --modversion qorm_client_ver) || fail "pkg-config does not find qorm_client_ver in $root"
[ "$version" = "$pc_version-1" ] || fail "package $version, pkg-config $pc_version"

step "a C program against the root: pkg-config"
# shellcheck disable=SC2046
quiet "$work/pc.log" "$cc" -std=c99 -Wall -Wextra -pedantic -Werror "${san[@]}" \
  "-DQORM_EXPECTED_VERSION=\"$pc_version\"" "$here/consumer.c" -o "$work/consumer" \
  $(pkg-config --cflags --libs qorm_client_ver) -Wl,-rpath,"$root/usr/lib"
lib=$(ldd "$work/consumer" | awk '$1 == "libqorm_client_ver.so.1" { print $3 }')
[ "$(readlink -f "$lib")" = "$(readlink -f "$root/usr/lib/libqorm_client_ver.so.1")" ] ||
  fail "the program loads libqorm_client_ver from '$lib', not from the unpacked root"
"$work/consumer" || fail "the program built against the packages exited $?"
# shellcheck disable=SC2046
quiet "$work/pc_static.log" "$cc" -std=c99 -Wall -Wextra -pedantic -Werror "${san[@]}" \
  "-DQORM_EXPECTED_VERSION=\"$pc_version\"" "$here/consumer.c" -o "$work/consumer_static" \
  $(pkg-config --static --cflags --libs qorm_client_ver_static) -Wl,-rpath,"$root/usr/lib"
"$work/consumer_static" || fail "the static program built against the packages exited $?"

step "a C program against the root: find_package"
flags=()
if [ ${#san[@]} -gt 0 ]; then flags=("-DCMAKE_C_FLAGS=${san[*]}" "-DCMAKE_EXE_LINKER_FLAGS=${san[*]}"); fi
quiet "$work/cmake.log" "$cmake" -S "$here/c99" -B "$work/c99" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_C_COMPILER="$cc" "${flags[@]}"
quiet "$work/cmake-build.log" "$cmake" --build "$work/c99"
"$work/c99/consumer_shared" || fail "the find_package program exited $?"
echo "PASS"
