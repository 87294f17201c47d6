// SPDX-License-Identifier: Apache-2.0
// The catalogue of built-in metric definitions, grouped by metric class. Built at start-up and
// read-only afterwards: readable from any thread without a lock.
#ifndef AGENT_DEFINE_DEFINE_H_
#define AGENT_DEFINE_DEFINE_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::define {

// A metric class; its text form is the text itself.
using MetricType = std::string;
inline const MetricType CPU = "cpu";
inline const MetricType DISK = "disk";
inline const MetricType IO = "io";
inline const MetricType LOAD = "load";
inline const MetricType NET = "net";
inline const MetricType MEM = "memory";
inline const MetricType SOCKET = "socket";
inline const MetricType PROC = "process";
inline const MetricType KLOG = "kernel_log";
inline const MetricType SELF = "self_monitor";

struct Metric {
  std::string Name;
  std::string NameCHN;
  std::string Annotation;
};

extern const Metric CpuUsage, CpuIoWait, CpuIrq, CpuSoftIrq, CpuIdle, CpuUser, CpuNice, CpuSystem,
    CpuSteal, CpuGuest, CpuSoftIrqHigher50, CpuSoftIrqHigher70, CpuSoftIrqHigher85,
    CpuSoftIrqHigher90;
extern const Metric DiskUsed, DiskFree, DiskUsedPercent, DiskFreePercent, DiskFsReadOnly,
    DiskInodesFree, DiskInodesUsed, DiskInodesFreePercent, DiskInodesUsedPercent;
extern const Metric DiskIoRead, DiskIoReadReq, DiskIoRrqm, DiskIoUtil, DiskIoWait, DiskIoWrite,
    DiskIoWriteReq, DiskIoWrqm;
extern const Metric LoadAvg1Min, LoadAvg5Min, LoadAvg15Min;
extern const Metric ProcETime, ProcOpenFile, ProcMemRss, ProcAlive, ProcMemUsage, ProcCpuUsage,
    ProcCountStatusR, ProcCountStatusD, ProcCountStatusS, ProcCountStatusZ;
extern const Metric ProcCountUsedPercent, ProcTotalCount;
// Definitions the collectors emit under that the served overview does not list.
extern const Metric MemUsed, MemFree, MemSwapUsed, MemSwapFree, MemFreePercent, MemUsedPercent,
    MemSwapFreePercent, MemSwapUsedPercent;
extern const Metric NetIfInBytes, NetIfOutBytes, NetIfInPackets, NetIfOutPackets, NetIfInErrors,
    NetIfOutErrors, NetIfInDropped, NetIfOutDropped, NetIfInPercent, NetIfOutPercent,
    NetIfInDroppedPercent, NetIfOutDroppedPercent;
extern const Metric TcpEstablishCount, TcpTimeWaitCount, TcpCloseWaitCount, PortAlive;
extern const Metric OpenFileUsed, OpenFileUsedPercent, OpenFileMax;
extern const Metric TopProcCpuUsage, TopProcMemUsage, TopProcOpenFile;
extern const Metric KernelLogMatch;
extern const Metric AgentAlive, AgentCpuUsage, AgentMemUsed, AgentUpdateCpuUsage,
    AgentUpdateMemUsed, AgentAddrResolution, AgentRetryNum, AgentGrayRetryNum, FilledDataVolume;

// Class -> definitions; the five classes without definitions map to no list.
using Overview = std::map<MetricType, std::optional<std::vector<const Metric*>>>;
const Overview& MetricOverview();

// The served form: one member per class in ascending order, each an array of
// {"Name","NameCHN","Annotation"} or null.
std::string MetricOverviewJson();

// Every definition, each once: those of the overview in its order, then the ones it does not
// list. The collectors emit under these names and no other.
const std::vector<const Metric*>& AllMetrics();
// True when `name` is the name of a definition of AllMetrics().
bool Catalogued(std::string_view name);

}  // namespace agent::define

#endif  // AGENT_DEFINE_DEFINE_H_
