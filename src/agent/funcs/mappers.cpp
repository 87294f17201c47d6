// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/mappers.h"

#include <utility>

#include "agent/config/config.h"
#include "agent/funcs/cpu.h"
#include "agent/funcs/disk.h"
#include "agent/funcs/files.h"
#include "agent/funcs/host.h"
#include "agent/funcs/klog.h"
#include "agent/funcs/load.h"
#include "agent/funcs/memory.h"
#include "agent/funcs/net.h"
#include "agent/funcs/process.h"
#include "agent/funcs/self.h"
#include "agent/funcs/shell.h"
#include "agent/funcs/top.h"
#include "agent/funcs/watch_lists.h"

namespace agent::funcs {

Collectors::Collectors(const stats::Counters& counters, framework::metrics::Registry& registry,
                       CollectorsOptions options)
    : gauges(registry),
      cpu(gauges, options.proc_root),
      ifaces(gauges, options.proc_root, options.sys_root,
             options.clock != nullptr ? *options.clock : common::SystemClock()),
      disks(gauges, options.proc_root,
            options.clock != nullptr ? *options.clock : common::SystemClock()),
      process_cpu(options.clock != nullptr ? *options.clock : common::SystemClock(),
                  options.proc_root),
      counters_(counters),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : common::SystemClock()) {}

std::vector<std::string> Collectors::WatchedNames() const {
  std::vector<std::string> names;
  for (const MonitorProcess& p : *watch_lists.MonitorProcesses()) names.push_back(p.ProcessName);
  return names;
}

std::vector<FuncsAndInterval> Collectors::BuildMappers() {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  const config::IntervalConfig& iv = cfg->interval();
  // The full table lists fifteen groups; the groups of collectors that this build does not have
  // yet are left out rather than filled with anything else.
  // An interval below 1 s means a minute.
  const auto every = [](int64_t seconds) { return config::SecondsOrMinute(seconds); };
  const int64_t transfer_interval = every(cfg->Transfer ? cfg->Transfer->Interval : 0);
  std::vector<FuncsAndInterval> mappers;
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.PortMetrics", [this] { return PortMetrics(*watch_lists.MonitorPorts()); }},
       {"agent/funcs.ProcessMetricsSafe",
        [this] {
          return process_watch.Collect(*watch_lists.MonitorProcesses(), process_cpu, clock_,
                                       options_.proc_root);
        }},
       {"agent/funcs.ProcessStatus", [this] { return ProcessStatus(options_.proc_root); }}},
      transfer_interval});
  mappers.push_back(
      FuncsAndInterval{{{"agent/funcs.IOStatsMetrics", [this] { return disks.IOStatsMetrics(); }}},
                       every(iv.DiskIo),
                       true});
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.Top", [] { return Top(); }},
       {"agent/funcs.SocketStatSummaryMetrics", [] { return SocketStatSummaryMetrics(); }}},
      transfer_interval});
  mappers.push_back(
      FuncsAndInterval{{{"agent/funcs.LoadAvgMetrics",
                         [this] { return LoadAvgMetrics(gauges, options_.proc_root); }}},
                       every(iv.Load),
                       true});
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.MemMetrics", [this] { return MemMetrics(gauges, options_.proc_root); }}},
      every(iv.Mem),
      true});
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.CpuMetrics", [this] { return cpu.CpuMetrics(); }}}, every(iv.Cpu), true});
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.NetMetrics", [this] { return ifaces.NetMetrics(); }}}, every(iv.Net), true});
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.DfMetrics", [this] { return disks.DfMetrics(); }}}, transfer_interval});
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.AgentMetrics",
        [this] {
          return AgentMetrics(
              process_cpu, [this] { return getPid(options_.proc_root); }, updater_missing_);
        }}},
      every(iv.Agent)});
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.ProcessPercent", [this] { return ProcessPercent(options_.proc_root); }}},
      transfer_interval});
  mappers.push_back(
      FuncsAndInterval{{{"agent/funcs.AgentAddrResolution", [] { return AgentAddrResolution(); }}},
                       transfer_interval});
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.AgentRetry", [this] { return AgentRetry(counters_); }}}, transfer_interval});
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.FilledDataMetrics", [] { return FilledDataMetrics(); }}}, transfer_interval});
  // The pass takes the matches as a held take (the task never overlaps itself, so one slot serves
  // from the collector to its hand-over).
  auto take = std::make_shared<uint64_t>(0);
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.KernelLog",
        [this, take] { return KernelLog(klog_rules, klog_alarm, take.get(), klog_spill_); },
        [this, take] {
          if (klog_hand_over_) {
            klog_hand_over_(*take);
          } else {
            klog_alarm.Settled(*take);
          }
        }}},
      transfer_interval});
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.OpenFileNum", [this] { return OpenFileNum(options_.proc_root); }}},
      transfer_interval});
  return mappers;
}

}  // namespace agent::funcs
