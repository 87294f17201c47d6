#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every unit-test binary of the sanitizer build whole in one process, its tests shuffled
# and repeated three times, two binaries at a time: a test that leans on what another left behind
# (published configuration, a pool, a counter) fails here even when each passes alone.
#   AGENT_WHOLE_REPEAT  repetitions (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export AGENT_SOURCE_DIR="$root"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}"
repeat="${AGENT_WHOLE_REPEAT:-3}"
logs=$(mktemp -d)
find build/asan -type f -name '*_test' -perm -u+x | sort >"$logs/binaries"
run_one() {
  local bin=$1 logs=$2 repeat=$3 name
  name=$(basename "$bin")
  if (cd "$(dirname "$bin")" && timeout 1800 "./$name" --gtest_shuffle --gtest_repeat="$repeat" \
        >"$logs/$name.log" 2>&1); then
    echo "ok    $name"
  else
    echo "FAIL  $name (log: $logs/$name.log)"
    return 1
  fi
}
export -f run_one
status=0
xargs -P 2 -I{} bash -c 'run_one "$@"' _ {} "$logs" "$repeat" <"$logs/binaries" || status=1
if [ "$status" -ne 0 ]; then
  for f in "$logs"/*.log; do
    grep -qE '^\[  FAILED  \]|ERROR: (Address|Leak|Undefined)Sanitizer|runtime error' "$f" || continue
    echo "== $(basename "$f")"
    grep -E -B2 -A15 'Failure|ERROR: (Address|Leak|Undefined)Sanitizer|runtime error' "$f" | head -80
  done
fi
exit "$status"
