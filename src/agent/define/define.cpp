// SPDX-License-Identifier: Apache-2.0
#include "agent/define/define.h"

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
