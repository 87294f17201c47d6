// SPDX-License-Identifier: Apache-2.0
// The agent's own CPU weight: it joins a version-1 "cpu" control group with a low cpu.shares,
// so that under contention it yields to the host's workloads.
#ifndef AGENT_CGROUP_CGROUP_H_
#define AGENT_CGROUP_CGROUP_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "common/clock.h"

namespace agent::cgroup {

inline constexpr char kShares[] = "110";
inline constexpr char kMountsPath[] = "/proc/self/mounts";

// Joining (true, always) or removing the group.
bool CGroupSwitch();

// The group of one agent: where it is, found from the mounts.
class CpuGroup {
 public:
  // The kernel release text (uname), empty until SetCGroupSwitch has run.
  const std::string& ReleaseVersion() const { return release_; }
  const std::string& CGroupDirArmCpu() const { return dir_; }
  const std::string& CGroupDirArmCpuShare() const { return share_; }

  // Records the kernel release.
  void SetCGroupSwitch();

  // Finds the first version-1 "cgroup" mount in `mounts_text` and sets the group directory from
  // the parent of its mount point; "cgroup arm is not mount" when there is none.
  absl::Status FindInMounts(std::string_view mounts_text);
  // The same on /proc/self/mounts (or `mounts_path`).
  absl::Status findCGroupsMountPoint(const std::string& mounts_path = "/proc/self/mounts");

  // After a 2-second pause: finds the group, creates its directory when the controller
  // directory exists, writes the weight to cpu.shares and the agent's pid to cgroup.procs (the
  // whole process with all its threads).
  // A raised `stop` ends the pause and the call does nothing more.
  void StartCGroup(common::Clock& clock, const std::string& mounts_path = kMountsPath,
                   common::StopFlag* stop = nullptr);
  // After a 2-second pause: removes the group directory.
  void DeleteCGroupsMountPoint(common::Clock& clock, const std::string& mounts_path = kMountsPath,
                               common::StopFlag* stop = nullptr);

  void AddTaskArm(const std::string& pid);

 private:
  std::string release_;
  std::string dir_;
  std::string share_;
};

void removeFile(const std::string& whole_path);

}  // namespace agent::cgroup

#endif  // AGENT_CGROUP_CGROUP_H_
