// SPDX-License-Identifier: Apache-2.0
// The host gauges served by the metrics route: registered in this order when the collectors are
// built (the memory gauges by the memory collector on its first run).
#ifndef AGENT_FUNCS_GAUGES_H_
#define AGENT_FUNCS_GAUGES_H_

#include <array>
#include <mutex>

#include "framework/metrics/gauge.h"

namespace agent::funcs {

class HostGauges {
 public:
  using G = framework::metrics::GaugeVec;

  // Registers the table into `registry`, which must outlive this object.
  explicit HostGauges(framework::metrics::Registry& registry);
  HostGauges(const HostGauges&) = delete;
  HostGauges& operator=(const HostGauges&) = delete;

  // label "cpu"
  G* cpu_usage;
  G* cpu_iowait;
  G* cpu_irq;
  G* cpu_softirq;
  G* cpu_idle;
  G* cpu_user;
  G* cpu_nice;
  G* cpu_system;
  G* cpu_steal;
  G* cpu_guest;
  // label "device"
  G* disk_io_read_requests;
  G* disk_io_write_requests;
  G* disk_io_util;
  G* disk_io_read_bytes;
  G* disk_io_write_bytes;
  // labels "device", "mount"
  G* disk_df_free;
  G* disk_df_used;
  G* disk_df_free_percent;
  G* disk_df_used_percent;
  G* disk_inodes_free;
  G* disk_inodes_used;
  G* disk_inodes_free_percent;
  G* disk_inodes_used_percent;
  // label "iface"
  G* net_in_bytes;
  G* net_out_bytes;
  G* net_in_percent;
  G* net_out_percent;
  // no labels
  G* loadavg1min;
  G* loadavg5min;
  G* loadavg15min;

  // The gauges of one interface, and of one mounted file system: deleted together when it goes.
  std::array<G*, 4> Iface() const {
    return {net_in_bytes, net_out_bytes, net_in_percent, net_out_percent};
  }
  std::array<G*, 8> Mount() const {
    return {disk_df_free,     disk_df_used,     disk_df_free_percent,     disk_df_used_percent,
            disk_inodes_free, disk_inodes_used, disk_inodes_free_percent, disk_inodes_used_percent};
  }

  // used, free, used percent, free percent: registered by the first call.
  struct Memory {
    G* used;
    G* free;
    G* used_percent;
    G* free_percent;
  };
  const Memory& memory() const;

 private:
  framework::metrics::Registry& registry_;
  mutable std::once_flag memory_once_;
  mutable Memory memory_{};
};

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_GAUGES_H_
