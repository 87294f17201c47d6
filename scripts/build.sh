#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures and builds one flavour of the tree with CMake + Ninja.
#   scripts/build.sh asan      sanitizer build (ASan + UBSan) used by the tests   -> build/asan
#   scripts/build.sh release   optimised build for the demo and the benchmarks    -> build/release
# Targets after the flavour build only those (e.g. src/agent/agent).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-release}"
shift || true
jobs="$(bash scripts/jobs.sh)"  # follows the CPUs, bounded by memory
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/agent-ccache}"
# Paths relative to the checkout, so a fresh clone elsewhere still hits the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
case "$flavour" in
  asan)
    cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS="-O1" >/dev/null ;;
  release)
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_SANITIZE=OFF \
      -DAGENT_BUILD_TESTS=OFF -DAGENT_STATIC_DEPS=ON >/dev/null ;;
  *)
    echo "usage: $0 asan|release" >&2
    exit 2 ;;
esac
ninja -C "build/$flavour" -j "$jobs" "$@"
