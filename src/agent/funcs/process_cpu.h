// SPDX-License-Identifier: Apache-2.0
// The per-process CPU table (pid to CPU percent) and what fills it. Each entry keeps the start
// time of the process it was measured on, so that a reused pid never shows another process's
// figure.
#ifndef AGENT_FUNCS_PROCESS_CPU_H_
#define AGENT_FUNCS_PROCESS_CPU_H_

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/toolkits/sys/proc.h"
#include "common/clock.h"

namespace agent::funcs {

// CPU percent of each process over one pause: all are sampled, the clock sleeps `pause` once, all
// are sampled again (one fully busy CPU gives 100). A process that ended, or whose pid now
// belongs to a process started later, is left out. Keys are pids; values carry the start time.
struct CpuSample {
  double percent = 0;
  uint64_t start_time = 0;
};
// A pause cut short by `stop` gives nothing.
std::map<int32_t, CpuSample> MeasureCpu(const std::vector<int32_t>& pids, common::Clock& clock,
                                        absl::Duration pause = absl::Seconds(1),
                                        const std::string& proc_root = toolkits::sys::kProcRoot,
                                        common::StopFlag* stop = nullptr);

// The pids in the second column of the "ps aux" lines that contain one of `names`.
std::vector<int32_t> PidsOfPsLines(const std::string& ps_output,
                                   const std::vector<std::string>& names);

// The per-process CPU table and its two refreshers. One instance per agent.
class ProcessCpuTable {
 public:
  explicit ProcessCpuTable(common::Clock& clock, std::string proc_root = toolkits::sys::kProcRoot)
      : clock_(clock), proc_root_(std::move(proc_root)) {}

  // Puts an entry under the write lock.
  void addProcessStat(int32_t pid, double cpu, uint64_t start_time);
  // The entry of `pid` measured on the process that started at `start_time` (clock ticks after
  // boot). A missing or stale entry logs "[funcs][getProcessStat] Pid is not existed." and gives
  // the error "[getProcessStat] GProcessCPUMap no this pid".
  absl::StatusOr<double> getProcessStat(int32_t pid, uint64_t start_time) const;
  // Removes the entries of pids not in `alive` (sorted).
  void PruneProcessStat(const std::vector<int32_t>& alive);

  // Refreshers. UpdateProcessStat measures the agent itself and the companion updater;
  // UpdateCommonProcessStat measures every process whose "ps aux" line holds one of the watched
  // names (with no watched name "ps aux" is not run; entries of ended processes still go).
  // Their one-second pause ends early when `stop` is raised (nothing is measured then).
  void UpdateProcessStat(common::StopFlag& stop);
  void UpdateCommonProcessStat(const std::vector<std::string>& watched_names,
                               common::StopFlag& stop);

 private:
  common::Clock& clock_;
  const std::string proc_root_;
  mutable std::shared_mutex mu_;
  std::map<int32_t, CpuSample> entries_;  // guarded by mu_
};

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_PROCESS_CPU_H_
