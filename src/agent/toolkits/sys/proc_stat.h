// SPDX-License-Identifier: Apache-2.0
// The reader of /proc/stat: CPU time counters per CPU and the host's process counters.
#ifndef AGENT_TOOLKITS_SYS_PROC_STAT_H_
#define AGENT_TOOLKITS_SYS_PROC_STAT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "agent/toolkits/sys/proc.h"

namespace agent::toolkits::sys {

// Counters of one "cpu" line, in clock ticks. Total is the sum of every numeric column.
struct CpuUsage {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t Iowait = 0;
  uint64_t Irq = 0;
  uint64_t SoftIrq = 0;
  uint64_t Steal = 0;
  uint64_t Guest = 0;
  uint64_t Total = 0;
};

// One sample of /proc/stat. A CpuUsage may be shared by two kept samples, so it is immutable.
struct ProcStat {
  std::map<std::string, std::shared_ptr<const CpuUsage>> Cpus;  // "cpu", "cpu0", "cpu1", ...
  uint64_t Ctxt = 0;
  uint64_t Processes = 0;
  uint64_t ProcsRunning = 0;
  uint64_t ProcsBlocked = 0;
};

// The counters of /proc/stat text; a malformed counter is skipped with a warning.
ProcStat ParseProcStat(std::string_view text);
// One fresh sample of <proc_root>/stat.
absl::StatusOr<ProcStat> CurrentProcStat(const std::string& proc_root = kProcRoot);

}  // namespace agent::toolkits::sys

#endif  // AGENT_TOOLKITS_SYS_PROC_STAT_H_
