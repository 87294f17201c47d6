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
  cpu_usage = Host(r, "cpu_usage", "node cpu usage (percent)", cpu);
  cpu_iowait = Host(r, "cpu_iowait", "node cpu iowait (percent)", cpu);
  cpu_irq = Host(r, "cpu_irq", "node cpu irq (percent)", cpu);
  cpu_softirq = Host(r, "cpu_softirq", "node cpu softirq (percent)", cpu);
  cpu_idle = Host(r, "cpu_idle", "node cpu idle (percent)", cpu);
  cpu_user = Host(r, "cpu_user", "node cpu user (percent)", cpu);
  cpu_nice = Host(r, "cpu_nice", "node cpu nice (percent)", cpu);
  cpu_system = Host(r, "cpu_system", "node cpu system (percent)", cpu);
  cpu_steal = Host(r, "cpu_steal", "node cpu steal (percent)", cpu);
  cpu_guest = Host(r, "cpu_guest", "node cpu guest (percent)", cpu);
  disk_io_read_requests =
      Host(r, "disk_io_read_requests",
           "node disk read iops (requests completed in the last collection interval)", dev);
  disk_io_write_requests =
      Host(r, "disk_io_write_requests",
           "node disk write iops (requests completed in the last collection interval)", dev);
  disk_io_util = Host(r, "disk_io_util", "node disk io util (percent)", dev);
  disk_io_read_bytes =
      Host(r, "disk_io_read_bytes", "node disk io read bytes (bytes per second)", dev);
  disk_io_write_bytes =
      Host(r, "disk_io_Write_bytes", "node disk io write bytes (bytes per second)", dev);
  disk_df_free =
      Host(r, "disk_df_free", "node disk df free (bytes available to unprivileged users)", mount);
  disk_df_used = Host(r, "disk_df_used", "node disk df used (bytes)", mount);
  disk_df_free_percent =
      Host(r, "disk_df_free_percent", "node disk df free percent (percent)", mount);
  disk_df_used_percent =
      Host(r, "disk_df_used_percent", "node disk df used percent (percent)", mount);
  disk_inodes_free = Host(r, "disk_inodes_free", "node disk inodes free (inodes)", mount);
  disk_inodes_used = Host(r, "disk_inodes_used", "node disk inodes used (inodes)", mount);
  disk_inodes_free_percent =
      Host(r, "disk_inodes_free_percent", "node disk inodes free percent (percent)", mount);
  disk_inodes_used_percent =
      Host(r, "disk_inodes_used_percent", "node disk inodes used percent (percent)", mount);
  net_in_bytes = Host(r, "net_in_bytes", "node net in bytes (bytes per second)", iface);
  net_out_bytes = Host(r, "net_out_bytes", "node net out bytes (bytes per second)", iface);
  net_in_percent =
      Host(r, "net_in_percent", "node net in percent (percent of the link speed)", iface);
  net_out_percent =
      Host(r, "net_out_percent", "node net out percent (percent of the link speed)", iface);
  loadavg1min = Host(r, "loadavg1min", "node load avg 1 min (runnable and waiting tasks)", {});
  loadavg5min = Host(r, "loadavg5min", "node load avg 5 min (runnable and waiting tasks)", {});
  loadavg15min = Host(r, "loadavg15min", "node load avg 15 min (runnable and waiting tasks)", {});
}

const HostGauges::Memory& HostGauges::memory() const {
  std::call_once(memory_once_, [this] {
    memory_ =
        Memory{Host(registry_, "memory_used", "node memory used (KiB)", {}),
               Host(registry_, "memory_free", "node memory free (KiB)", {}),
               Host(registry_, "memory_used_percent", "node memory used percent (percent)", {}),
               Host(registry_, "memory_free_percent", "node memory free percent (percent)", {})};
  });
  return memory_;
}

}  // namespace agent::funcs
