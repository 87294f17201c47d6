// SPDX-License-Identifier: Apache-2.0
// CPU time shares between the two newest one-second samples of /proc/stat.
#ifndef AGENT_FUNCS_CPU_H_
#define AGENT_FUNCS_CPU_H_

#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/record.h"
#include "agent/toolkits/sys/proc.h"
#include "agent/toolkits/sys/proc_stat.h"

namespace agent::funcs {

// The samples the CPU family keeps (read by toolkits/sys).
using toolkits::sys::CpuUsage;
using toolkits::sys::ProcStat;

// The CPU family: the two newest samples of <proc_root>/stat, refreshed once a second, and the
// records and gauges computed from them.
class CpuHistory {
 public:
  // `gauges` must outlive this object.
  explicit CpuHistory(const HostGauges& gauges, std::string proc_root = toolkits::sys::kProcRoot)
      : gauges_(gauges), proc_root_(std::move(proc_root)) {}

  // Takes a sample and makes it the newest of the two kept ones. A CPU whose counters did not
  // move since the previous sample keeps its previous pair, so its shares show the last interval
  // in which it moved. A failed read leaves the history as it was.
  absl::Status UpdateCpuStat();

  // The two kept samples, newest first; either may be absent. Each is a copy made under the lock.
  std::array<std::optional<ProcStat>, 2> Samples() const;
  // True once two samples are kept.
  bool Prepared() const;

  // Shares in percent of one CPU over the kept pair; NaN without a pair.
  double cpuUsage(const std::string& cpu) const;
  double cpuIdleUsage(const std::string& cpu) const;
  double cpuIowait(const std::string& cpu) const;
  double cpuIrq(const std::string& cpu) const;
  double cpuSoftIrq(const std::string& cpu) const;
  double cpuUser(const std::string& cpu) const;
  double cpuNice(const std::string& cpu) const;
  double cpuSystem(const std::string& cpu) const;
  double cpuSteal(const std::string& cpu) const;
  double cpuGuest(const std::string& cpu) const;

  // Ten records per CPU ("cpu" for the total line, "cpu0", ...) and the four soft-interrupt
  // counts; an empty list until two samples are kept.
  std::optional<std::vector<MetricValue>> CpuMetrics() const;

 private:
  double LockedShare(int which, const std::string& cpu) const;

  const HostGauges& gauges_;
  const std::string proc_root_;
  mutable std::shared_mutex mu_;
  // Index 0 the newest sample, index 1 the one before.
  std::shared_ptr<ProcStat> history_[2];  // guarded by mu_
};

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_CPU_H_
