#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The static checks of the tree: formatting, licence lines, wall-clock reads and clang-tidy.
#   scripts/lint.sh         the files changed against HEAD (staged, unstaged and new ones): the
#                           quick look before a commit, seconds for a small change
#   scripts/lint.sh REF     the files changed since REF (e.g. main, for a branch)
#   scripts/lint.sh --all   every file (the test command runs this)
# clang-tidy reads build/asan/compile_commands.json, configured here when it is missing; a file
# that includes generated protobuf headers needs one `scripts/build.sh asan` first.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-HEAD}"
if [ "$mode" = --all ]; then
  list() { git ls-files "$@"; }
else
  changed=$( (git diff --name-only --diff-filter=d "$mode" --; git ls-files --others --exclude-standard) |
            sort -u)
  # The changed files among those the patterns select.
  list() {
    [ -n "$changed" ] || return 0
    # shellcheck disable=SC2086
    git ls-files --cached --others --exclude-standard -- "$@" | grep -Fx -f <(echo "$changed") || true
  }
fi

status=0

echo "== clang-format"
files=$(list 'src/*.cpp' 'src/*.h' 'bench/*.cpp' 'tools/*.cpp' 'tools/*.h' 'tests/*.cpp' 'tests/*.h')
if [ -n "$files" ]; then
  # shellcheck disable=SC2086
  clang-format --dry-run --Werror $files || status=1
fi

echo "== licence lines"
# Every source, script and build file names its licence in its first lines.
missing=$(list '*.cpp' '*.h' '*.proto' '*.py' '*.sh' '*.cmake' 'CMakeLists.txt' '*/CMakeLists.txt' \
            '.ci/run' 'packaging/deb/post*' 'packaging/deb/prerm' |
          while read -r f; do
            head -n 3 "$f" | grep -q 'SPDX-License-Identifier: Apache-2.0' || echo "$f"
          done)
if [ -n "$missing" ]; then
  echo "files without 'SPDX-License-Identifier: Apache-2.0' in their first lines:"
  echo "$missing"
  status=1
fi

echo "== wall-clock reads"
# Every reading of the wall clock goes through common::SystemClock(), which asks the kernel:
# absl::Now() extrapolates from the CPU's cycle counter and was seen to stall on a virtual machine.
sources=$(list '*.cpp' '*.h' | grep -vx 'src/common/clock.cpp' || true)
if [ -n "$sources" ]; then
  # shellcheck disable=SC2086
  hits=$(grep -n 'absl::Now()' $sources /dev/null || true)
  if [ -n "$hits" ]; then
    echo "absl::Now() outside src/common/clock.cpp (use common::SystemClock()):"
    echo "$hits"
    status=1
  fi
fi

echo "== clang-tidy"
if [ "$mode" = --all ]; then
  tidy='src/(?!.*_test\.cpp).*\.cpp$'
else
  tidy_files=$(list 'src/*.cpp' | grep -v '_test\.cpp$' || true)
  # run-clang-tidy takes regular expressions: each file, anchored.
  tidy=""
  if [ -n "$tidy_files" ]; then
    tidy=$(echo "$tidy_files" | sed -e 's/[.]/[.]/g' -e 's/.*/&$/' | paste -sd '|')
  fi
fi
if [ -z "$tidy" ]; then
  echo "no source file to look at"
else
  if [ ! -f build/asan/compile_commands.json ]; then
    cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS="-O1" >/dev/null
  fi
  run-clang-tidy -p build/asan -j "$(bash scripts/jobs.sh)" -quiet "$tidy" \
    >build/asan/clang-tidy.log 2>&1 || {
    grep -E '(warning|error):' build/asan/clang-tidy.log | sort -u | head -50
    echo "clang-tidy found problems (full output in build/asan/clang-tidy.log)"
    status=1
  }
fi

exit "$status"
