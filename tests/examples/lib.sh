# SPDX-License-Identifier: Apache-2.0
# Helpers of the example tests (sourced).
set -euo pipefail

# Under LeakSanitizer: what the examples leave behind by design at exit.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# At exit, our own children that still run (never a pid reaped already).
stop_started() {
  local p
  for p in $(jobs -p); do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_started EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_for <seconds> <what> <command...>: a hang shows as a failure, not as a stuck test.
wait_for() {
  local limit=$1 what=$2; shift 2
  local end=$(( $(date +%s) + limit ))
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || fail "timed out waiting for $what"
    sleep 0.05
  done
}
has_line() { [ -f "$1" ] && grep -q -- "$2" "$1"; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# Hex of a text's bytes.
hex_of() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

# The seed of a run's random kill points: QORM_TEST_SEED repeats a run.
kill_seed() {
  local s=${QORM_TEST_SEED:-$(( $(date +%s%N) / 1000 % 100000 ))}
  echo "seed $s (QORM_TEST_SEED=$s repeats these kill points)" >&2
  echo "$s"
}
