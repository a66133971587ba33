# SPDX-License-Identifier: Apache-2.0
# Helpers of the packaging tests that build outside projects (sourced).
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
# quiet <log> <command...>: the command's output goes to the log, shown when it fails.
quiet() {
  local log=$1; shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$* (log: $log)"; }
}
# sanitizer_cflags <OFF|ON|thread>: the compiler flags of that sanitizer mode.
sanitizer_cflags() {
  case "$1" in
    ON) echo "-fsanitize=address,undefined" ;;
    thread) echo "-fsanitize=thread" ;;
  esac
}
# sanitizer_flags <OFF|ON|thread>: the CMake flags that sanitize a parent project's own programs as the library is.
sanitizer_flags() {
  local f
  f=$(sanitizer_cflags "$1")
  if [ -n "$f" ]; then
    printf '%s\n' -DQORM_SANITIZE="$1" -DCMAKE_C_FLAGS="$f" -DCMAKE_EXE_LINKER_FLAGS="$f"
  fi
}
