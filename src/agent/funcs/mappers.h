// SPDX-License-Identifier: Apache-2.0
// The collectors of one agent and the table of collector groups: which collectors run together,
// on which interval.
#ifndef AGENT_FUNCS_MAPPERS_H_
#define AGENT_FUNCS_MAPPERS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/klog.h"
#include "agent/funcs/cpu.h"
#include "agent/funcs/disk.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/klog.h"
#include "agent/funcs/net.h"
#include "agent/funcs/process.h"
#include "agent/funcs/process_cpu.h"
#include "agent/funcs/record.h"
#include "agent/funcs/self.h"
#include "agent/funcs/watch_lists.h"
#include "agent/stats/counters.h"
#include "agent/toolkits/sys/klog.h"
#include "common/clock.h"

namespace agent::funcs {

// A collector: no arguments; a list of records, or nothing when it failed.
using CollectorFn = std::function<std::optional<std::vector<MetricValue>>()>;

struct Collector {
  std::string name;  // qualified name for log lines, e.g. "agent/funcs.LoadAvgMetrics"
  CollectorFn fn;
  // When set, called once the pass has handed its records (these included) to the send queue.
  std::function<void()> after_put;
};

struct FuncsAndInterval {
  std::vector<Collector> Fs;
  int64_t Interval = 0;
  // Its collectors only read what the history refreshers keep in memory and never wait: a pass
  // takes microseconds and may run without a thread of its own.
  bool quick = false;
};

struct CollectorsOptions {
  std::string proc_root = toolkits::sys::kProcRoot;
  std::string sys_root = toolkits::sys::kSysRoot;
  common::Clock* clock = nullptr;  // nullptr: the system clock
};

// The collector families of one agent with the history each keeps between rounds, and the lists
// they read (watched processes and ports, kernel-log rules and the matches noted against them).
// The refreshers and the collection groups of the agent work on one instance; `counters` (the
// agent's own figures, shown by the retry collector) and `registry` (where the host gauges are
// registered) must outlive it.
class Collectors {
 public:
  Collectors(const stats::Counters& counters, framework::metrics::Registry& registry,
             CollectorsOptions options = {});
  Collectors(const Collectors&) = delete;
  Collectors& operator=(const Collectors&) = delete;

  // Builds the groups from the current configuration (intervals below 1 taken as 60). Only
  // groups whose collectors exist in this build are listed, in the table's order. The groups
  // refer to this instance.
  std::vector<FuncsAndInterval> BuildMappers();

  // Told, with the alarm's held take, each time the kernel-log collector's records have been
  // handed to the send queue; it settles the take once they are delivered or spooled. Unset, the
  // take is settled at once. Set before collection starts.
  void SetKernelLogHandOver(std::function<void(uint64_t take)> fn) {
    klog_hand_over_ = std::move(fn);
  }

  // Where the kernel-log collector writes the records of a round beyond its memory bound (see
  // KlogSpill). Set before collection starts.
  void SetKernelLogSpill(KlogSpill fn) { klog_spill_ = std::move(fn); }
  const KlogSpill& kernel_log_spill() const { return klog_spill_; }

  // The names of the watched processes, for the CPU-table refresher.
  std::vector<std::string> WatchedNames() const;

  common::Clock& clock() { return clock_; }
  const std::string& proc_root() const { return options_.proc_root; }

  HostGauges gauges;  // before the families that set them
  CpuHistory cpu;
  IfaceHistory ifaces;
  DiskHistory disks;
  ProcessCpuTable process_cpu;
  ProcessWatch process_watch;
  WatchLists watch_lists;
  config::KlogRules klog_rules;
  toolkits::sys::KernelLogAlarm klog_alarm;

 private:
  const stats::Counters& counters_;
  const CollectorsOptions options_;
  std::function<void(uint64_t)> klog_hand_over_;
  KlogSpill klog_spill_;
  FailureTeller updater_missing_;  // the updater lookup's failure, told once per change
  common::Clock& clock_;
};

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_MAPPERS_H_
