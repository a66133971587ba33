#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every C block of docs/guide.md compiles. A block with #include lines is
# a whole translation unit: compiled as C11 with warnings as errors and
# linked into a shared object against the library and the platform with
# no undefined symbol of its own, so a snippet that names a wrong header,
# call or signature fails. A block without them is a fragment: the body of
# a function, compiled (not linked) with fragment_context.h. Every block
# is compiled as C++ too, as a C++ service would include it. Shell blocks
# are checked for syntax.
#
#   compile_snippets.sh <guide.md> <work dir> <C compiler> <C++ compiler> <include dirs (a:b)> <libraries (a:b)> [flags...]
set -euo pipefail
guide=$1 work=$2 cc=$3 cxx=$4 includes=$5 libs=$6; shift 6
rm -rf "$work"; mkdir -p "$work"

# Fenced blocks, their fence's indentation removed: snippet_<n>.c / .sh.
awk -v dir="$work" '
  match($0, /^[ ]*```/) {
    indent = RLENGTH - 3
    lang = substr($0, RLENGTH + 1)
    if (!inside) {
      inside = 1; n++
      ext = (lang == "c") ? "c" : (lang == "sh" ? "sh" : "")
      file = ext != "" ? sprintf("%s/snippet_%02d.%s", dir, n, ext) : ""
      if (file != "") printf "" > file
      line0[n] = NR
      next
    }
    inside = 0
    if (file != "") close(file)
    next
  }
  inside && file != "" { print substr($0, indent + 1) >> file }
' "$guide"

IFS=':' read -r -a inc <<<"$includes"
IFS=':' read -r -a lib <<<"$libs"
iflags=()
for d in "${inc[@]}"; do iflags+=(-I "$d"); done

here=$(cd "$(dirname "$0")" && pwd)
# clang's ThreadSanitizer runtime comes with the program, not the shared
# object: such a unit has undefined runtime references until it is loaded.
no_undefined=(-Wl,--no-undefined)
case " $* " in *" -fsanitize=thread "*) no_undefined=() ;; esac
failed=0 count=0 whole=0
for f in "$work"/snippet_*.c; do
  [ -e "$f" ] || continue
  count=$((count + 1))
  rc=0
  if grep -q '^#include' "$f"; then
    whole=$((whole + 1))
    "$cc" -std=c11 -Wall -Wextra -Werror -pedantic -fPIC "$@" "${iflags[@]}" -shared -o "${f%.c}.so" "$f" \
      "${lib[@]}" "${no_undefined[@]}" 2>"${f%.c}.log" || rc=$?
  else
    fragment=${f%.c}_fragment.c
    { echo '#include "fragment_context.h"'; echo "void guide_$(basename "${f%.c}")(void) {"; cat "$f"; echo "}"; } >"$fragment"
    "$cc" -std=c11 -Wall -Wextra -Werror -pedantic -Wno-unused-variable -Wno-unused-but-set-variable "$@" \
      "${iflags[@]}" -I "$here" -c -o "${f%.c}.o" "$fragment" 2>"${f%.c}.log" || rc=$?
  fi
  if [ "$rc" -eq 0 ]; then
    unit=$f
    [ -e "${f%.c}_fragment.c" ] && unit=${f%.c}_fragment.c
    "$cxx" -x c++ -std=c++17 -Wall -Wextra -Werror -pedantic -Wno-unused-variable -Wno-unused-but-set-variable "$@" \
      "${iflags[@]}" -I "$here" -c -o "${f%.c}.cxx.o" "$unit" 2>"${f%.c}.log" || rc=$?
  fi
  if [ "$rc" -ne 0 ]; then
    echo "FAIL: $(basename "$f"):"; sed 's/^/  /' "${f%.c}.log"; echo "  --- the snippet:"; cat -n "$f" | sed 's/^/  /'
    failed=1
  fi
done
for f in "$work"/snippet_*.sh; do
  [ -e "$f" ] || continue
  bash -n "$f" || { echo "FAIL: $(basename "$f") is not valid shell"; failed=1; }
done
[ "$count" -gt 0 ] || { echo "FAIL: no C block found in $guide"; exit 1; }
[ "$failed" = 0 ] && echo "$count C blocks of the guide compile as C and as C++; the $whole whole units also link"
exit $failed
