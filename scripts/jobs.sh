#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints how many jobs a build or check may run at once on this machine: one per CPU this
# process may use, but no more than the available memory allows at about 1.5 GiB per job (a
# sanitizer build of a gRPC unit takes over 1 GiB), and at least one. AGENT_BUILD_JOBS overrides.
set -euo pipefail
if [ -n "${AGENT_BUILD_JOBS:-}" ]; then
  echo "$AGENT_BUILD_JOBS"
  exit 0
fi
cpus=$(nproc 2>/dev/null || echo 1)
avail_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
by_memory=$((avail_kib / (1536 * 1024)))
jobs=$cpus
if [ "$by_memory" -lt "$jobs" ]; then jobs=$by_memory; fi
if [ "$jobs" -lt 1 ]; then jobs=1; fi
echo "$jobs"
