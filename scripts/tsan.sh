#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the ThreadSanitizer flavour of the unit tests of the modules with threads, locks or
# atomics of their own (those declared `THREADS yes` by agent_add_test, which the configuration
# writes to build/tsan/tsan_tests.txt; their cases carry the ctest label "tsan") and runs them
# -> build/tsan. Any report fails the run;
# tests/tsan.supp holds suppressions for third-party code only, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/agent-ccache}" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGENT_TSAN=ON -DAGENT_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-O1" >/dev/null
mapfile -t tests < <(grep -v '^$' build/tsan/tsan_tests.txt)
[ ${#tests[@]} -gt 0 ] || { echo "no test is declared THREADS yes"; exit 1; }
ninja -C build/tsan -j "$(bash scripts/jobs.sh)" "${tests[@]}"
# Debian's gRPC, abseil, protobuf and libstdc++ are not instrumented: accesses their code makes
# through the sanitizer's interceptors (memcpy, memcmp) are not checked, since their
# synchronisation is invisible; our own code is checked in full.
# Fixture trees are found from the source directory.
export AGENT_SOURCE_DIR="$PWD"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 suppressions=$PWD/tests/tsan.supp"
failed=()
for t in "${tests[@]}"; do
  bin=$(find build/tsan -name "$t" -type f -perm -u+x | head -n 1)
  echo "== $t"
  if ! (cd "$(dirname "$bin")" && "./$t" --gtest_brief=1 >"$t.tsan.log" 2>&1); then
    failed+=("$t")
    grep -A30 -m3 'WARNING: ThreadSanitizer\|FAILED\|Failure' "$(dirname "$bin")/$t.tsan.log" | head -80
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "ThreadSanitizer run failed: ${failed[*]} (logs: build/tsan/**/<test>.tsan.log)"
  exit 1
fi
echo "ThreadSanitizer: ${#tests[@]} test binaries clean"
