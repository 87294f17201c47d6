// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/gauges.h"

#include <string>
#include <vector>

namespace agent::funcs {
namespace {

using framework::metrics::GaugeVec;

GaugeVec* Host(const char* name, const char* help, std::vector<std::string> labels) {
  return new GaugeVec("sys", "host", name, help, std::move(labels));
}

HostGauges* Make() {
  const std::vector<std::string> cpu = {"cpu"};
  const std::vector<std::string> dev = {"device"};
  const std::vector<std::string> mount = {"device", "mount"};
  const std::vector<std::string> iface = {"iface"};
  return new HostGauges{
      Host("cpu_usage", "node cpu usage", cpu),
      Host("cpu_iowait", "node cpu iowait", cpu),
      Host("cpu_irq", "node cpu irq", cpu),
      Host("cpu_softirq", "node cpu softirq", cpu),
      Host("cpu_idle", "node cpu idle", cpu),
      Host("cpu_user", "node cpu user", cpu),
      Host("cpu_nice", "node cpu nice", cpu),
      Host("cpu_system", "node cpu system", cpu),
      Host("cpu_steal", "node cpu steal", cpu),
      Host("cpu_guest", "node cpu guest", cpu),
      Host("disk_io_read_requests", "node disk read iops", dev),
      Host("disk_io_write_requests", "node disk write iops", dev),
      Host("disk_io_util", "node disk io util", dev),
      Host("disk_io_read_bytes", "node disk io read bytes", dev),
      Host("disk_io_Write_bytes", "node disk io write bytes", dev),
      Host("disk_df_free", "node disk df free", mount),
      Host("disk_df_used", "node disk df used", mount),
      Host("disk_df_free_percent", "node disk df free percent", mount),
      Host("disk_df_used_percent", "node disk df used percent", mount),
      Host("disk_inodes_free", "node disk inodes free", mount),
      Host("disk_inodes_used", "node disk inodes used", mount),
      Host("disk_inodes_free_percent", "node disk inodes free percent", mount),
      Host("disk_inodes_used_percent", "node disk inodes used percent", mount),
      Host("net_in_bytes", "node net in bytes", iface),
      Host("net_out_bytes", "node net out bytes", iface),
      Host("net_in_percent", "node net in percent", iface),
      Host("net_out_percent", "node net out percent", iface),
      Host("loadavg1min", "node load avg 1 min", {}),
      Host("loadavg5min", "node load avg 5 min", {}),
      Host("loadavg15min", "node load avg 15 min", {}),
  };
}

}  // namespace

const HostGauges& Gauges() {
  static const HostGauges* gauges = Make();
  return *gauges;
}

}  // namespace agent::funcs
