#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is needed, builds the sanitizer flavour and runs the whole test suite:
# formatting and static checks, unit tests and whole-process tests (through CTest), then the
# ThreadSanitizer run of the threaded modules, every fuzz target for a bounded time, and a short
# soak of the release agent under injected faults (root only; skipped otherwise) and, on CI, the
# Debian package's install, upgrade, remove and purge.
#   AGENT_FUZZ_SECONDS  seconds per fuzz target (default 20)
#   AGENT_SOAK_MINUTES  fault time of the soak (default 2; one fault cycle always runs)
#   AGENT_PACKAGE_TEST  1: also build, install, upgrade, remove and purge the Debian package
#                       (always on CI; root only)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh asan
# The release agent: whole-process tests measure memory with it, the soak runs it.
bash scripts/build.sh release src/agent/agent tools/upstream-sim/upstream-sim

# Formatting, licence lines, wall-clock reads and clang-tidy over every file (scripts/lint.sh
# without arguments looks at what changed, before a commit).
bash scripts/lint.sh --all

echo "== tests"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}"
jobs="$(bash scripts/jobs.sh)"
(cd build/asan && ctest -j "$jobs" --output-on-failure --timeout 600)

echo "== unit-test binaries whole, shuffled and repeated"
bash scripts/whole_binaries.sh

echo "== ThreadSanitizer"
bash scripts/tsan.sh

echo "== fuzzing"
bash scripts/fuzz.sh "${AGENT_FUZZ_SECONDS:-20}"

echo "== soak"
if [ "$(id -u)" -eq 0 ]; then
  python3 tests/soak/soak.py --minutes "${AGENT_SOAK_MINUTES:-2}" --json build/soak.json
else
  echo "soak skipped: it needs root (a private mount namespace)"
fi

echo "== package"
# It really installs the package (and purges it afterwards): on CI, or when asked for.
if [ "$(id -u)" -eq 0 ] && { [ "${CI:-}" = true ] || [ "${AGENT_PACKAGE_TEST:-}" = 1 ]; }; then
  python3 tests/package/package_test.py -v
else
  echo "package test skipped: root on CI (CI=true) or AGENT_PACKAGE_TEST=1"
fi
