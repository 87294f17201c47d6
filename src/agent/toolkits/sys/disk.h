// SPDX-License-Identifier: Apache-2.0
// Mounted file systems (/proc/mounts and statfs) and block-device counters (/proc/diskstats).
#ifndef AGENT_TOOLKITS_SYS_DISK_H_
#define AGENT_TOOLKITS_SYS_DISK_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "agent/config/config.h"
#include "agent/toolkits/sys/proc.h"
#include "common/clock.h"

namespace agent::toolkits::sys {

// Device, mount point and read-only flag ("1" or "0").
using MountEntry = std::array<std::string, 3>;

// Admits a mount line when its device, else its mount point, else its file-system type passes the
// white list of the same name, and drops it when any of the three hits its black list. A "/dev"
// device is listed once, under the shortest of its mount points; pseudo devices are listed for
// every admitted line. Lines with fewer than four fields are skipped.
std::vector<MountEntry> ParseMounts(std::string_view text, const config::FileSysConfig& lists);
// Reads <proc_root>/mounts with the file-system lists of the current configuration.
absl::StatusOr<std::vector<MountEntry>> ListMountPoint(const std::string& proc_root = kProcRoot);

// Capacity of one mounted file system.
struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;   // bytes
  uint64_t BlocksUsed = 0;  // bytes
  uint64_t BlocksFree = 0;  // bytes available to unprivileged users
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;  // 1 when mounted read-only
};

// The kernel's statfs counts that the capacity is computed from.
struct FsCounts {
  uint64_t blocks = 0;
  uint64_t free_blocks = 0;
  uint64_t avail_blocks = 0;
  uint64_t fragment_size = 0;
  uint64_t files = 0;
  uint64_t free_files = 0;
};
DeviceUsage MakeDeviceUsage(const std::string& mount_device, const std::string& mount_point,
                            const std::string& read_only, const FsCounts& counts);
// The statfs system call on `mount_point`; its error is returned as it comes.
absl::StatusOr<FsCounts> Statfs(const std::string& mount_point);
using StatfsFn = std::function<absl::StatusOr<FsCounts>(const std::string& mount_point)>;

// statfs with a deadline. A call on a dead network mount can block in the kernel for ever, so
// each call runs on a helper thread and the caller waits at most `deadline` (on `clock`). A call
// that has not returned is left to finish on its own; until it does, further calls for the same
// mount point fail at once, so a dead mount holds at most one thread and delays one pass only.
// Thread-safe. Helper threads keep what they use alive, so this object may go before they end.
class BoundedStatfs {
 public:
  BoundedStatfs(StatfsFn fn, absl::Duration deadline, common::Clock* clock = nullptr);

  // The counts, the call's own error, DeadlineExceeded when no answer came in time, or
  // Unavailable when an earlier call on this mount point is still running.
  absl::StatusOr<FsCounts> operator()(const std::string& mount_point);
  // Number of calls started that have not returned.
  size_t pending() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  absl::Duration deadline_;
  common::Clock* clock_;
};

// Capacity of `mount_point` through `statfs`; its error is returned as it comes.
absl::StatusOr<DeviceUsage> BuildDeviceUsage(const std::string& mount_device,
                                             const std::string& mount_point,
                                             const std::string& read_only, BoundedStatfs& statfs);

// One line of /proc/diskstats.
struct DiskStats {
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0;
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;
  uint64_t MsecWeightedTotal = 0;
  absl::Time TS;  // when the read started; the same for every line of one read
  // The monotonic reading taken with TS (set by ListDiskStats); intervals are measured on it, so
  // a change of the host's time does not bend them.
  absl::Duration MonoTS;
};

struct KernelVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
  // Whether a /proc/diskstats line of `size` fields is what this kernel writes (14, 18 or 20).
  bool Compare(int64_t size) const;
};

// "4.18.0-305.el8.x86_64" gives 4 and 18.
absl::StatusOr<KernelVersion> GeneKernelVersion(std::string_view release);
// Compare(size) on the given release text; a release that does not parse gives false.
bool CheckKernelRelease(int64_t size, std::string_view release);

// The running kernel's release ("6.1.0-28-amd64"), the text of <proc_root>/sys/kernel/osrelease
// (what uname gives). Empty when it cannot be read. The kernel does not change under a running
// agent, so a reader of diskstats reads it once and keeps it.
std::string KernelRelease(const std::string& proc_root = kProcRoot);

// Parses /proc/diskstats text: never-read devices (reads completed "0") and lines whose field
// count does not suit `release` are skipped; a counter that does not parse fails the whole read.
absl::StatusOr<std::vector<DiskStats>> ParseDiskStats(std::string_view text, absl::Time ts,
                                                      std::string_view release);
// Reads <proc_root>/diskstats, its lines checked against `release` (the kernel release of the
// same root, read now when empty).
absl::StatusOr<std::vector<DiskStats>> ListDiskStats(const std::string& proc_root = kProcRoot,
                                                     common::Clock* clock = nullptr,
                                                     std::string_view release = {});

}  // namespace agent::toolkits::sys

#endif  // AGENT_TOOLKITS_SYS_DISK_H_
