// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/gauges.h"

#include <string>
#include <vector>

namespace agent::funcs {

namespace {

framework::metrics::GaugeVec* Host(framework::metrics::Registry& r, const char* name,
                                   const char* help, std::vector<std::string> labels) {
  return &r.Add("sys", "host", name, help, std::move(labels));
}

}  // namespace

HostGauges::HostGauges(framework::metrics::Registry& r) : registry_(r) {
  const std::vector<std::string> cpu = {"cpu"};
  const std::vector<std::string> dev = {"device"};
  const std::vector<std::string> mount = {"device", "mount"};
  const std::vector<std::string> iface = {"iface"};
  cpu_usage = Host(r, "cpu_usage", "node cpu usage", cpu);
  cpu_iowait = Host(r, "cpu_iowait", "node cpu iowait", cpu);
  cpu_irq = Host(r, "cpu_irq", "node cpu irq", cpu);
  cpu_softirq = Host(r, "cpu_softirq", "node cpu softirq", cpu);
  cpu_idle = Host(r, "cpu_idle", "node cpu idle", cpu);
  cpu_user = Host(r, "cpu_user", "node cpu user", cpu);
  cpu_nice = Host(r, "cpu_nice", "node cpu nice", cpu);
  cpu_system = Host(r, "cpu_system", "node cpu system", cpu);
  cpu_steal = Host(r, "cpu_steal", "node cpu steal", cpu);
  cpu_guest = Host(r, "cpu_guest", "node cpu guest", cpu);
  disk_io_read_requests = Host(r, "disk_io_read_requests", "node disk read iops", dev);
  disk_io_write_requests = Host(r, "disk_io_write_requests", "node disk write iops", dev);
  disk_io_util = Host(r, "disk_io_util", "node disk io util", dev);
  disk_io_read_bytes = Host(r, "disk_io_read_bytes", "node disk io read bytes", dev);
  disk_io_write_bytes = Host(r, "disk_io_Write_bytes", "node disk io write bytes", dev);
  disk_df_free = Host(r, "disk_df_free", "node disk df free", mount);
  disk_df_used = Host(r, "disk_df_used", "node disk df used", mount);
  disk_df_free_percent = Host(r, "disk_df_free_percent", "node disk df free percent", mount);
  disk_df_used_percent = Host(r, "disk_df_used_percent", "node disk df used percent", mount);
  disk_inodes_free = Host(r, "disk_inodes_free", "node disk inodes free", mount);
  disk_inodes_used = Host(r, "disk_inodes_used", "node disk inodes used", mount);
  disk_inodes_free_percent =
      Host(r, "disk_inodes_free_percent", "node disk inodes free percent", mount);
  disk_inodes_used_percent =
      Host(r, "disk_inodes_used_percent", "node disk inodes used percent", mount);
  net_in_bytes = Host(r, "net_in_bytes", "node net in bytes", iface);
  net_out_bytes = Host(r, "net_out_bytes", "node net out bytes", iface);
  net_in_percent = Host(r, "net_in_percent", "node net in percent", iface);
  net_out_percent = Host(r, "net_out_percent", "node net out percent", iface);
  loadavg1min = Host(r, "loadavg1min", "node load avg 1 min", {});
  loadavg5min = Host(r, "loadavg5min", "node load avg 5 min", {});
  loadavg15min = Host(r, "loadavg15min", "node load avg 15 min", {});
}

const HostGauges::Memory& HostGauges::memory() const {
  std::call_once(memory_once_, [this] {
    memory_ = Memory{Host(registry_, "memory_used", "node memory used", {}),
                     Host(registry_, "memory_free", "node memory free", {}),
                     Host(registry_, "memory_used_percent", "node memory used percent", {}),
                     Host(registry_, "memory_free_percent", "node memory free percent", {})};
  });
  return memory_;
}

}  // namespace agent::funcs
