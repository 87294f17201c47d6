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

echo "== clang-format"
files=$(git ls-files 'src/*.cpp' 'src/*.h' 'bench/*.cpp' 'tools/*.cpp' 'tools/*.h' 'tests/*.cpp' \
        'tests/*.h' 2>/dev/null || true)
if [ -n "$files" ]; then
  # shellcheck disable=SC2086
  clang-format --dry-run --Werror $files
fi

echo "== licence lines"
# Every source, script and build file names its licence in its first lines.
missing=$(git ls-files '*.cpp' '*.h' '*.proto' '*.py' '*.sh' '*.cmake' 'CMakeLists.txt' \
            '*/CMakeLists.txt' '.ci/run' 'packaging/deb/post*' 'packaging/deb/prerm' |
          while read -r f; do
            head -n 3 "$f" | grep -q 'SPDX-License-Identifier: Apache-2.0' || echo "$f"
          done)
if [ -n "$missing" ]; then
  echo "files without 'SPDX-License-Identifier: Apache-2.0' in their first lines:"
  echo "$missing"
  exit 1
fi

echo "== wall-clock reads"
# Every reading of the wall clock goes through common::SystemClock(), which asks the kernel:
# absl::Now() extrapolates from the CPU's cycle counter and was seen to stall on a virtual machine.
hits=$(git grep -n 'absl::Now()' -- '*.cpp' '*.h' ':!src/common/clock.cpp' || true)
if [ -n "$hits" ]; then
  echo "absl::Now() outside src/common/clock.cpp (use common::SystemClock()):"
  echo "$hits"
  exit 1
fi

echo "== clang-tidy"
run-clang-tidy -p build/asan -j "$(bash scripts/jobs.sh)" -quiet 'src/(?!.*_test\.cpp).*\.cpp$' >build/asan/clang-tidy.log 2>&1 || {
  grep -E '(warning|error):' build/asan/clang-tidy.log | sort -u | head -50
  echo "clang-tidy found problems (full output in build/asan/clang-tidy.log)"
  exit 1
}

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
