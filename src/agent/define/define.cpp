// SPDX-License-Identifier: Apache-2.0
#include "agent/define/define.h"

#include <functional>
#include <set>

#include "common/json.h"

namespace agent::define {

const Metric CpuUsage{"sys.host.cpu.usage", "cpu使用率", "cpu usage percent"};
const Metric CpuIoWait{"sys.host.cpu.iowait", "cpu等待IO时间", "cpu io wait time"};
const Metric CpuIrq{"sys.host.cpu.irq", "cpu硬中断时间", "cpu irq time"};
const Metric CpuSoftIrq{"sys.host.cpu.softirq", "cpu软中断时间", "cpu soft irq time"};
const Metric CpuIdle{"sys.host.cpu.idle", "cpu空闲时间", "cpu idle time"};
const Metric CpuUser{"sys.host.cpu.user", "cpu用户态时间", "cpu user time"};
const Metric CpuNice{"sys.host.cpu.nice", "cpu低优先级用户态时间", "cpu nice"};
const Metric CpuSystem{"sys.host.cpu.system", "cpu内核态时间", "cpu system time"};
const Metric CpuSteal{"sys.host.cpu.steal", "cpu其他虚拟机占用时间", "cpu steal time"};
const Metric CpuGuest{"sys.host.cpu.guest", "cpu运行虚拟机时间", "cpu guest time"};
const Metric CpuSoftIrqHigher50{"sys.host.cpu.softirq.higher50", "cpu软中断超过%50的核数",
                                "cpu number(soft_irq > 50)"};
const Metric CpuSoftIrqHigher70{"sys.host.cpu.softirq.higher70", "cpu软中断超过%70的核数",
                                "cpu number(soft_irq > 70)"};
const Metric CpuSoftIrqHigher85{"sys.host.cpu.softirq.higher85", "cpu软中断超过%85的核数",
                                "cpu number(soft_irq > 85)"};
const Metric CpuSoftIrqHigher90{"sys.host.cpu.softirq.higher90", "cpu软中断超过%90的核数",
                                "cpu number(soft_irq > 90)"};

const Metric DiskUsed{"sys.host.disk.df.used", "磁盘使用量", "disk used"};
const Metric DiskFree{"sys.host.disk.df.free", "磁盘空闲量", "disk free"};
const Metric DiskUsedPercent{"sys.host.disk.df.used.percent", "磁盘使用率", "disk used percent"};
const Metric DiskFreePercent{"sys.host.disk.df.free.percent", "磁盘空闲率", "disk free percent"};
const Metric DiskFsReadOnly{"sys.host.disk.fs.ro", "磁盘是否只读", "disk read only"};
const Metric DiskInodesFree{"sys.host.disk.inodes.free", "磁盘inode空闲量", "disk inode free"};
const Metric DiskInodesUsed{"sys.host.disk.inodes.used", "磁盘inode使用量", "disk inode used"};
const Metric DiskInodesFreePercent{"sys.host.disk.inodes.free.percent", "磁盘inode空闲率",
                                   "disk inode free percent"};
const Metric DiskInodesUsedPercent{"sys.host.disk.inodes.used.percent", "磁盘inode使用率",
                                   "disk inode used percent"};

const Metric DiskIoRead{"sys.host.disk.io.read.bytes", "磁盘读流量", "disk io read bytes"};
const Metric DiskIoReadReq{"sys.host.disk.io.read.requests", "磁盘读请求数", "disk read requests"};
const Metric DiskIoRrqm{"sys.host.disk.io.rrqm.requests", "磁盘每秒merge的读请求数",
                        "disk read requests merged per second"};
const Metric DiskIoUtil{"sys.host.disk.io.util", "磁盘IO耗时占比(描述待准确)",
                        "disk io util percent"};
const Metric DiskIoWait{"sys.host.disk.io.await", "磁盘平均IO延迟", "disk io average wait time"};
const Metric DiskIoWrite{"sys.host.disk.io.write.bytes", "磁盘写流量", "disk io write bytes"};
const Metric DiskIoWriteReq{"sys.host.disk.io.write.requests", "磁盘写请求数",
                            "disk write requests"};
const Metric DiskIoWrqm{"sys.host.disk.io.wrqm.requests", "磁盘每秒merge的写请求数",
                        "disk write requests merged per second"};

const Metric LoadAvg1Min{"sys.host.loadavg1min", "CPU1分钟平均负载",
                         "cpu load average in past 1 min"};
const Metric LoadAvg5Min{"sys.host.loadavg5min", "CPU5分钟平均负载",
                         "cpu load average in past 5 min"};
const Metric LoadAvg15Min{"sys.host.loadavg15min", "CPU15分钟平均负载",
                          "cpu load average in past 15 min"};

const Metric ProcETime{"sys.host.process.etime", "进程运行时间", "process execute time"};
const Metric ProcOpenFile{"sys.host.process.open.file", "进程打开文件数", "process open file"};
const Metric ProcMemRss{"sys.host.process.rss", "进程占用内存RSS", "process memory rss"};
const Metric ProcAlive{"sys.host.process.alive", "进程是否存活", "process alive"};
const Metric ProcMemUsage{"sys.host.process.memory.usage", "进程内存使用率",
                          "process memory usage"};
const Metric ProcCpuUsage{"sys.host.process.cpu.usage", "进程cpu使用率", "process cpu usage"};
const Metric ProcCountStatusR{"sys.host.process.count.status.r", "当前进总程数(R状态)",
                              "process total count(R)"};
const Metric ProcCountStatusD{"sys.host.process.count.status.d", "当前进总程数(D状态)",
                              "process total count(D)"};
const Metric ProcCountStatusS{"sys.host.process.count.status.s", "当前进总程数(S状态)",
                              "process total count(S)"};
const Metric ProcCountStatusZ{"sys.host.process.count.status.z", "当前进总程数(Z状态)",
                              "process total count(Z)"};

const Metric ProcCountUsedPercent{"sys.host.process.count.percent", "当前进程数使用率",
                                  "process count used percent"};
const Metric ProcTotalCount{"sys.host.process.count", "当前进总程数", "process total count"};

const Metric MemUsed{"sys.host.memory.used", "内存使用量", "memory used (KiB)"};
const Metric MemFree{"sys.host.memory.free", "内存空闲量", "memory free (KiB)"};
const Metric MemSwapUsed{"sys.host.memory.swap.used", "swap使用量", "swap used (KiB)"};
const Metric MemSwapFree{"sys.host.memory.swap.free", "swap空闲量", "swap free (KiB)"};
const Metric MemFreePercent{"sys.host.memory.free.percent", "内存空闲率", "memory free percent"};
const Metric MemUsedPercent{"sys.host.memory.used.percent", "内存使用率", "memory used percent"};
const Metric MemSwapFreePercent{"sys.host.memory.swap.free.percent", "swap空闲率",
                                "swap free percent"};
const Metric MemSwapUsedPercent{"sys.host.memory.swap.used.percent", "swap使用率",
                                "swap used percent"};

const Metric NetIfInBytes{"sys.host.net.in.bytes", "网卡入流量", "net in bytes per second"};
const Metric NetIfOutBytes{"sys.host.net.out.bytes", "网卡出流量", "net out bytes per second"};
const Metric NetIfInPackets{"sys.host.net.in.packets", "网卡入包数", "net in packets per second"};
const Metric NetIfOutPackets{"sys.host.net.out.packets", "网卡出包数",
                             "net out packets per second"};
const Metric NetIfInErrors{"sys.host.net.in.errors", "网卡入错包数", "net in errors per second"};
const Metric NetIfOutErrors{"sys.host.net.out.errors", "网卡出错包数", "net out errors per second"};
const Metric NetIfInDropped{"sys.host.net.in.dropped", "网卡入丢包数", "net in dropped packets"};
const Metric NetIfOutDropped{"sys.host.net.out.dropped", "网卡出丢包数", "net out dropped packets"};
const Metric NetIfInPercent{"sys.host.net.in.percent", "网卡入带宽使用率",
                            "net in bandwidth used percent"};
const Metric NetIfOutPercent{"sys.host.net.out.percent", "网卡出带宽使用率",
                             "net out bandwidth used percent"};
const Metric NetIfInDroppedPercent{"sys.host.net.in.dropped.percent", "网卡入丢包率",
                                   "net in dropped percent"};
const Metric NetIfOutDroppedPercent{"sys.host.net.out.dropped.percent", "网卡出丢包率",
                                    "net out dropped percent"};

const Metric TcpEstablishCount{"sys.host.tcp.establish.count", "TCP ESTABLISHED连接数",
                               "tcp connections established"};
const Metric TcpTimeWaitCount{"sys.host.tcp.timewait.count", "TCP TIME-WAIT连接数",
                              "tcp connections in time-wait"};
const Metric TcpCloseWaitCount{"sys.host.tcp.closewait.count", "TCP CLOSE-WAIT连接数",
                               "tcp connections in close-wait"};
const Metric PortAlive{"sys.host.port.alive", "端口是否监听", "port listening"};

const Metric OpenFileUsed{"sys.host.open.file.used", "系统已打开文件数", "open files of the host"};
const Metric OpenFileUsedPercent{"sys.host.open.file.used.percent", "系统打开文件数占比",
                                 "open files as a ratio of the limit"};
const Metric OpenFileMax{"sys.host.open.file.max", "系统最大打开文件数", "open file limit"};

const Metric TopProcCpuUsage{"sys.host.topprocess.cpu.usage", "top进程cpu使用率",
                             "top process cpu usage"};
const Metric TopProcMemUsage{"sys.host.topprocess.memory.usage", "top进程内存使用率",
                             "top process memory usage"};
const Metric TopProcOpenFile{"sys.host.topprocess.open.file", "top进程打开文件数",
                             "top process open files"};

const Metric KernelLogMatch{"sys.host.kernel.log", "内核日志匹配", "kernel log rule matches"};

const Metric AgentAlive{"sys.host.agent.alive", "agent是否存活", "agent alive"};
const Metric AgentCpuUsage{"sys.host.agent.cpu.usage", "agent cpu使用率", "agent cpu usage"};
const Metric AgentMemUsed{"sys.host.agent.memory.used", "agent内存使用量",
                          "agent memory used (MiB)"};
const Metric AgentUpdateCpuUsage{"sys.host.agentupdate.cpu.usage", "agent升级进程cpu使用率",
                                 "agent updater cpu usage"};
const Metric AgentUpdateMemUsed{"sys.host.agentupdate.memory.used", "agent升级进程内存使用量",
                                "agent updater memory used (MiB)"};
const Metric AgentAddrResolution{"sys.host.agent.addr.resolution", "插件下载地址是否不可达",
                                 "plugin download address unreachable"};
const Metric AgentRetryNum{"sys.host.agent.retry", "agent发送重试次数", "agent send retries"};
const Metric AgentGrayRetryNum{"sys.host.agent.gray.retry", "agent灰度发送重试次数",
                               "agent gray send retries"};
const Metric FilledDataVolume{"sys.host.filled.data.volume", "agent积压数据量",
                              "undelivered data in the spool (MiB)"};

const Overview& MetricOverview() {
  static const Overview* overview = [] {
    auto* o = new Overview();
    (*o)[CPU] = std::vector<const Metric*>{&CpuUsage,
                                           &CpuIoWait,
                                           &CpuIrq,
                                           &CpuSoftIrq,
                                           &CpuIdle,
                                           &CpuUser,
                                           &CpuNice,
                                           &CpuSystem,
                                           &CpuSteal,
                                           &CpuGuest,
                                           &CpuSoftIrqHigher50,
                                           &CpuSoftIrqHigher70,
                                           &CpuSoftIrqHigher85,
                                           &CpuSoftIrqHigher90};
    (*o)[DISK] = std::vector<const Metric*>{&DiskUsed,
                                            &DiskFree,
                                            &DiskUsedPercent,
                                            &DiskFreePercent,
                                            &DiskFsReadOnly,
                                            &DiskInodesFree,
                                            &DiskInodesUsed,
                                            &DiskInodesFreePercent,
                                            &DiskInodesUsedPercent};
    (*o)[IO] =
        std::vector<const Metric*>{&DiskIoRead, &DiskIoReadReq, &DiskIoRrqm,     &DiskIoUtil,
                                   &DiskIoWait, &DiskIoWrite,   &DiskIoWriteReq, &DiskIoWrqm};
    (*o)[LOAD] = std::vector<const Metric*>{&LoadAvg1Min, &LoadAvg5Min, &LoadAvg15Min};
    for (const MetricType* t : {&NET, &MEM, &SOCKET, &PROC, &KLOG, &SELF}) (*o)[*t] = std::nullopt;
    (*o)[PROC] = std::vector<const Metric*>{
        &ProcETime,    &ProcOpenFile,     &ProcMemRss,       &ProcAlive,        &ProcMemUsage,
        &ProcCpuUsage, &ProcCountStatusR, &ProcCountStatusD, &ProcCountStatusS, &ProcCountStatusZ};
    return o;
  }();
  return *overview;
}

const std::vector<const Metric*>& AllMetrics() {
  static const std::vector<const Metric*>* all = [] {
    auto* v = new std::vector<const Metric*>();
    for (const auto& [type, list] : MetricOverview()) {
      if (list) v->insert(v->end(), list->begin(), list->end());
    }
    v->insert(v->end(), {&ProcCountUsedPercent,
                         &ProcTotalCount,
                         &MemUsed,
                         &MemFree,
                         &MemSwapUsed,
                         &MemSwapFree,
                         &MemFreePercent,
                         &MemUsedPercent,
                         &MemSwapFreePercent,
                         &MemSwapUsedPercent,
                         &NetIfInBytes,
                         &NetIfOutBytes,
                         &NetIfInPackets,
                         &NetIfOutPackets,
                         &NetIfInErrors,
                         &NetIfOutErrors,
                         &NetIfInDropped,
                         &NetIfOutDropped,
                         &NetIfInPercent,
                         &NetIfOutPercent,
                         &NetIfInDroppedPercent,
                         &NetIfOutDroppedPercent,
                         &TcpEstablishCount,
                         &TcpTimeWaitCount,
                         &TcpCloseWaitCount,
                         &PortAlive,
                         &OpenFileUsed,
                         &OpenFileUsedPercent,
                         &OpenFileMax,
                         &TopProcCpuUsage,
                         &TopProcMemUsage,
                         &TopProcOpenFile,
                         &KernelLogMatch,
                         &AgentAlive,
                         &AgentCpuUsage,
                         &AgentMemUsed,
                         &AgentUpdateCpuUsage,
                         &AgentUpdateMemUsed,
                         &AgentAddrResolution,
                         &AgentRetryNum,
                         &AgentGrayRetryNum,
                         &FilledDataVolume});
    return v;
  }();
  return *all;
}

bool Catalogued(std::string_view name) {
  static const std::set<std::string, std::less<>>* names = [] {
    auto* s = new std::set<std::string, std::less<>>();
    for (const Metric* m : AllMetrics()) s->insert(m->Name);
    return s;
  }();
  return names->contains(name);
}

std::string MetricOverviewJson() {
  common::json::Writer w;
  w.BeginObject();
  for (const auto& [type, list] : MetricOverview()) {  // std::map: ascending byte order
    w.Key(type);
    if (!list) {
      w.Null();
      continue;
    }
    w.BeginArray();
    for (const Metric* m : *list) {
      w.BeginObject();
      w.Key("Name").String(m->Name);
      w.Key("NameCHN").String(m->NameCHN);
      w.Key("Annotation").String(m->Annotation);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace agent::define
