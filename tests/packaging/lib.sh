# Helpers of the packaging tests that build outside projects (sourced).
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
# quiet <log> <command...>: the command's output goes to the log, shown when it fails.
quiet() {
  local log=$1; shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$* (log: $log)"; }
}
# sanitizer_flags <ON|OFF>: the CMake flags that sanitize a parent project's own programs as the library is.
sanitizer_flags() {
  if [ "$1" = ON ]; then
    printf '%s\n' -DQORM_SANITIZE=ON -DCMAKE_C_FLAGS=-fsanitize=address,undefined \
      -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined
  fi
}
