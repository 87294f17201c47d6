// SPDX-License-Identifier: Apache-2.0
// Block-device rates between the two newest one-second samples of /proc/diskstats, and
// file-system capacity per mounted file system.
#ifndef AGENT_FUNCS_DISK_H_
#define AGENT_FUNCS_DISK_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/record.h"
#include "agent/toolkits/sys/disk.h"
#include "common/clock.h"

namespace agent::funcs {

using toolkits::sys::DiskStats;

// Unsigned differences between the newest and the previous sample of one device.
uint64_t IOReadSectors(const DiskStats& now, const DiskStats& before);
uint64_t IOWriteSectors(const DiskStats& now, const DiskStats& before);
uint64_t IOReadRequests(const DiskStats& now, const DiskStats& before);
uint64_t IOWriteRequests(const DiskStats& now, const DiskStats& before);
uint64_t IOReadMerged(const DiskStats& now, const DiskStats& before);
uint64_t IOWriteMerged(const DiskStats& now, const DiskStats& before);
uint64_t IOMsecTotal(const DiskStats& now, const DiskStats& before);
// Milliseconds per request over the interval (integer division; 0 without requests).
uint64_t IOAwait(const DiskStats& now, const DiskStats& before);
// Whole milliseconds between the two samples, on the monotonic reading.
uint64_t TS(const DiskStats& now, const DiskStats& before);
using IODeltaFn = uint64_t (*)(const DiskStats&, const DiskStats&);

using DiskPair = std::pair<std::shared_ptr<const DiskStats>, std::shared_ptr<const DiskStats>>;

// The same capacity records over given mount entries with a given capacity reader.
using UsageFn = std::function<absl::StatusOr<toolkits::sys::DeviceUsage>(
    const std::string& device, const std::string& mount_point, const std::string& read_only)>;
std::optional<std::vector<MetricValue>> DfMetricsOf(
    const HostGauges& gauges, const std::vector<toolkits::sys::MountEntry>& mounts,
    const UsageFn& usage);

// The disk family: the two newest one-second samples of every block device, and the capacity
// of the mounted file systems, each statfs bounded to 5 seconds.
class DiskHistory {
 public:
  DiskHistory(const HostGauges& gauges, std::string proc_root, common::Clock& clock)
      : gauges_(gauges),
        proc_root_(std::move(proc_root)),
        clock_(clock),
        statfs_(toolkits::sys::Statfs, absl::Seconds(5), &clock) {}

  // Reads /proc/diskstats and makes each sample the newest of its device's pair (a sample taken
  // in the same whole second of wall time as the newest kept one is ignored). When the number of
  // devices changed, the history is rebuilt from this read, dropping devices that are gone.
  absl::Status UpdateDiskStats();
  // A copy of the history, taken under its lock.
  std::map<std::string, DiskPair> Samples() const;
  // 0 when the device is unknown or has only one sample.
  uint64_t IODelta(const std::string& device, IODeltaFn f) const;

  // Eight records per admitted device with two samples at least a second apart; no list when
  // none.
  std::optional<std::vector<MetricValue>> IOStatsMetrics() const;

  // Five capacity records per admitted mount with a size (nine with inodes); no list when none.
  // A dead network mount is skipped for the pass with an error line, and the gauge series of
  // mounts no longer listed are deleted.
  std::optional<std::vector<MetricValue>> DfMetrics();

 private:
  const HostGauges& gauges_;
  const std::string proc_root_;
  common::Clock& clock_;
  toolkits::sys::BoundedStatfs statfs_;
  mutable std::shared_mutex mu_;
  std::string release_;                      // guarded by mu_; read once it is known
  std::map<std::string, DiskPair> devices_;  // guarded by mu_
};

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_DISK_H_
