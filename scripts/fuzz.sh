#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
bash scripts/deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/agent-ccache}" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="-O1" -DAGENT_SANITIZE=ON -DAGENT_FUZZ=ON \
  -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=OFF >/dev/null
# The targets are those tests/fuzz/CMakeLists.txt declares.
mapfile -t targets < <(grep -v '^$' build/fuzz/fuzz_targets.txt)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz target declared"; exit 1; }
ninja -C build/fuzz -j "$(bash scripts/jobs.sh)" "${targets[@]}"
for target in "${targets[@]}"; do
  corpus="build/fuzz/corpus/$target"
  mkdir -p "$corpus"
  echo "== $target ($seconds s)"
  extra=()
  # The readers' log lines are handed to the logger's writer thread, so every input that logs
  # looks like a leak to the per-input check, which then scans the heap each time (about 200
  # inputs a second instead of tens of thousands). Memory errors are still caught.
  case "$target" in host_text_fuzz | push_body_fuzz) extra=(-detect_leaks=0) ;; esac
  "build/fuzz/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "${extra[@]}" "$corpus" tests/fuzz/seeds 2>&1 | tail -n 12
done
