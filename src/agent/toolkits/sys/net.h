// SPDX-License-Identifier: Apache-2.0
// Per-interface counters from /proc/net/dev, with the link speed from /sys/class/net.
#ifndef AGENT_TOOLKITS_SYS_NET_H_
#define AGENT_TOOLKITS_SYS_NET_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "agent/toolkits/sys/proc.h"
#include "common/clock.h"

namespace agent::toolkits::sys {

struct NetIf {
  std::string Iface;
  int64_t InBytes = 0;
  int64_t InPackages = 0;
  int64_t InErrors = 0;
  int64_t InDropped = 0;
  int64_t InFifoErrs = 0;
  int64_t InFrameErrs = 0;
  int64_t InCompressed = 0;
  int64_t InMulticast = 0;
  int64_t OutBytes = 0;
  int64_t OutPackages = 0;
  int64_t OutErrors = 0;
  int64_t OutDropped = 0;
  int64_t OutFifoErrs = 0;
  int64_t OutCollisions = 0;
  int64_t OutCarrierErrs = 0;
  int64_t OutCompressed = 0;
  int64_t TotalBytes = 0;
  int64_t TotalPackages = 0;
  int64_t TotalErrors = 0;
  int64_t TotalDropped = 0;
  // Cumulative bits as a percentage of one second at link speed (0 when the speed is unknown).
  double InPercent = 0;
  double OutPercent = 0;
  absl::Time TS;          // wall time when the record was completed
  absl::Duration MonoTS;  // the monotonic reading taken with TS; intervals are measured on it
};

// Interfaces whose name begins with one of `only_prefix` (all when it is empty) and that carried
// at least one packet. The speed (Mbit/s) is read from <sys_root>/class/net/<name>/speed.
absl::StatusOr<std::vector<NetIf>> NetIfs(const std::vector<std::string>& only_prefix,
                                          const std::string& proc_root = kProcRoot,
                                          const std::string& sys_root = kSysRoot,
                                          common::Clock* clock = nullptr);

}  // namespace agent::toolkits::sys

#endif  // AGENT_TOOLKITS_SYS_NET_H_
