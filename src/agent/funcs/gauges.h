// SPDX-License-Identifier: Apache-2.0
// The host gauges served by the metrics route: created once, in this order, when the agent
// starts (the memory gauges are created by the memory collector on its first run).
#ifndef AGENT_FUNCS_GAUGES_H_
#define AGENT_FUNCS_GAUGES_H_

#include <array>

#include "framework/metrics/gauge.h"

namespace agent::funcs {

struct HostGauges {
  using G = framework::metrics::GaugeVec;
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
};

// The process-wide gauges; the first call registers them all.
const HostGauges& Gauges();
inline void RegisterHostGauges() { Gauges(); }

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_GAUGES_H_
