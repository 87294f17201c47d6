// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/mappers.h"

#include "agent/config/config.h"
#include "agent/funcs/cpu.h"
#include "agent/funcs/disk.h"
#include "agent/funcs/files.h"
#include "agent/funcs/host.h"
#include "agent/funcs/klog.h"
#include "agent/funcs/load.h"
#include "agent/funcs/net.h"
#include "agent/funcs/process.h"
#include "agent/funcs/self.h"
#include "agent/funcs/top.h"
#include "agent/funcs/watch_lists.h"

namespace agent::funcs {
namespace {

int64_t OrSixty(int64_t v) { return v < 1 ? 60 : v; }

}  // namespace

std::vector<FuncsAndInterval> BuildMappers() {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  const config::IntervalConfig& iv = cfg->interval();
  // The full table lists fifteen groups; the groups of collectors that this build does not have
  // yet are left out rather than filled with anything else.
  const int64_t transfer_interval = OrSixty(cfg->Transfer ? cfg->Transfer->Interval : 0);
  std::vector<FuncsAndInterval> mappers;
  mappers.push_back(
      FuncsAndInterval{{{"agent/funcs.PortMetrics", [] { return PortMetrics(*MonitorPorts()); }},
                        {"agent/funcs.ProcessMetricsSafe", [] { return ProcessMetricsSafe(); }},
                        {"agent/funcs.ProcessStatus", [] { return ProcessStatus(); }}},
                       transfer_interval});
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.IOStatsMetrics", [] { return IOStatsMetrics(); }}}, OrSixty(iv.DiskIo)});
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.Top", [] { return Top(); }},
       {"agent/funcs.SocketStatSummaryMetrics", [] { return SocketStatSummaryMetrics(); }}},
      transfer_interval});
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.LoadAvgMetrics", [] { return LoadAvgMetrics(); }}}, OrSixty(iv.Load)});
  mappers.push_back(
      FuncsAndInterval{{{"agent/funcs.MemMetrics", [] { return MemMetrics(); }}}, OrSixty(iv.Mem)});
  mappers.push_back(
      FuncsAndInterval{{{"agent/funcs.CpuMetrics", [] { return CpuMetrics(); }}}, OrSixty(iv.Cpu)});
  mappers.push_back(
      FuncsAndInterval{{{"agent/funcs.NetMetrics", [] { return NetMetrics(); }}}, OrSixty(iv.Net)});
  mappers.push_back(
      FuncsAndInterval{{{"agent/funcs.DfMetrics", [] { return DfMetrics(); }}}, transfer_interval});
  mappers.push_back(FuncsAndInterval{{{"agent/funcs.AgentMetrics", [] { return AgentMetrics(); }}},
                                     OrSixty(iv.Agent)});
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.ProcessPercent", [] { return ProcessPercent(); }}}, transfer_interval});
  mappers.push_back(
      FuncsAndInterval{{{"agent/funcs.AgentAddrResolution", [] { return AgentAddrResolution(); }}},
                       transfer_interval});
  mappers.push_back(FuncsAndInterval{{{"agent/funcs.AgentRetry", [] { return AgentRetry(); }}},
                                     transfer_interval});
  mappers.push_back(FuncsAndInterval{
      {{"agent/funcs.FilledDataMetrics", [] { return FilledDataMetrics(); }}}, transfer_interval});
  mappers.push_back(
      FuncsAndInterval{{{"agent/funcs.KernelLog", [] { return KernelLog(); }}}, transfer_interval});
  mappers.push_back(FuncsAndInterval{{{"agent/funcs.OpenFileNum", [] { return OpenFileNum(); }}},
                                     transfer_interval});
  return mappers;
}

}  // namespace agent::funcs
