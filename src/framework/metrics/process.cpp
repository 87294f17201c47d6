// SPDX-License-Identifier: Apache-2.0
#include "framework/metrics/process.h"

#include <unistd.h>

#include "common/proc_pid.h"

namespace framework::metrics {

// Turns the raw counters of a process into seconds and bytes. The figures come all together or not
// at all: a failed read of the process stat or the boot time returns its status.
absl::StatusOr<ProcessFigures> ReadProcessFigures(const std::string& proc_self,
                                                  const std::string& proc_root) {
  absl::StatusOr<common::proc::PidStat> stat = common::proc::ReadPidStat(proc_self);
  if (!stat.ok()) return stat.status();
  absl::StatusOr<int64_t> boot = common::proc::BootTime(proc_root);
  if (!boot.ok()) return boot.status();
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  ProcessFigures out;
  out.cpu_seconds = static_cast<double>(stat->utime + stat->stime) / ticks;
  out.threads = stat->num_threads;
  // The start is counted in ticks since boot: at 100 ticks a second, boot time 1000 and starttime
  // 250 give 1002.5.
  out.start_time_seconds =
      static_cast<double>(*boot) + static_cast<double>(stat->starttime) / ticks;
  out.virtual_bytes = static_cast<double>(stat->vsize);
  out.resident_bytes = static_cast<double>(stat->rss) * page;
  return out;
}

int64_t CountOpenFds(const std::string& proc_self) {
  absl::StatusOr<int64_t> n = common::proc::CountFds(proc_self);
  // No real count is negative, so -1 can stand for failure.
  return n.ok() ? *n : -1;
}

}  // namespace framework::metrics
