#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The transport's broker killed with SIGKILL in the middle of the stream,
# three times, on a device of three VDCs: every service stops on a failed
# send or receive, publishers and subscribers restart through a new
# broker, and no VDC loses an update (the one a publisher had stored when
# its send failed comes back to its own VDC's subscriber from the change
# log).
#   broker_kill_test.sh <source dir> <example binaries> <work dir>
source "$(dirname "$0")/lib.sh"
repo=$1 bin=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
seed=$(kill_seed)

"$repo/scripts/demo" --no-build --bin-dir "$bin" --work-dir "$work/run" --root "$work/root" --keep --quiet \
  --updates 2000 --sdbs 3 --vdcs 3 --kills 2 --broker-kills 3 --rate 1500 --pause-ms 40 --seed "$seed" --strict \
  --no-vdc-scenarios >"$work/demo.out" 2>&1 || { cat "$work/demo.out" >&2; fail "the demo reported a loss (seed $seed)"; }
grep -q "^kills: .* 3 brokers$" "$work/demo.out" || fail "expected 3 broker kills: $(grep '^kills:' "$work/demo.out")"
[ "$(grep -c "^ *lost: 0$" "$work/demo.out")" = 3 ] || fail "a VDC lost updates (seed $seed)"
grep -q "^all VDCs: published [0-9]*, received [0-9]*, lost 0$" "$work/demo.out" || fail "updates lost (seed $seed)"
grep "^all VDCs" "$work/demo.out"
echo "PASS"
