// SPDX-License-Identifier: Apache-2.0
// The agent's own CPU weight: it joins a control group with a low weight, so that under
// contention it yields to the host's workloads.
//
// With a version-1 "cgroup" mount it joins <parent of that mount point>/cpu/tessel3_agent with
// cpu.shares kShares. A host with only the unified (version-2) hierarchy has no such mount: there
// the agent makes the child group "tessel3_agent" of the group /proc/self/cgroup names, moves
// itself into it, hands the cpu controller to its parent's children and writes the equivalent
// cpu.weight (kWeight). A step that cannot be taken there is logged once with its path and
// reason, and what was done before it is undone.
#ifndef AGENT_CGROUP_CGROUP_H_
#define AGENT_CGROUP_CGROUP_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/clock.h"

namespace agent::cgroup {

inline constexpr char kShares[] = "110";
inline constexpr char kMountsPath[] = "/proc/self/mounts";
inline constexpr char kSelfCGroupPath[] = "/proc/self/cgroup";
// The agent's group, in both hierarchies.
inline constexpr char kGroupName[] = "tessel3_agent";

// The value of a text of decimal digits such as kShares.
constexpr int DecimalValue(const char* digits) {
  int value = 0;
  for (; *digits != '\0'; ++digits) value = value * 10 + (*digits - '0');
  return value;
}

// The kernel's mapping of a version-1 cpu.shares value onto version 2's cpu.weight: shares
// 2..262144 onto weights 1..10000 (the product is wider than an int near the top).
constexpr int SharesToWeight(int shares) {
  return static_cast<int>(1 + ((static_cast<int64_t>(shares) - 2) * 9999) / 262142);
}

// The agent's cpu.weight on version 2: the same weight as kShares on version 1.
inline constexpr int kWeight = SharesToWeight(DecimalValue(kShares));

// Where the group looks: the mount table, its own membership and the directory every path found
// in the mount table is under. Tests point them at fixture trees.
struct Roots {
  std::string mounts = kMountsPath;
  std::string self_cgroup = kSelfCGroupPath;
  std::string fs;  // "": the paths as the mount table gives them
};

// The mount point of the first cgroup2 mount in the text of /proc/self/mounts, its octal
// escapes ("\040" for a space) decoded; "" when there is none. Every line must have the kernel's
// six fields and an absolute mount point without "." or ".." components; the error names the
// first line that does not.
absl::StatusOr<std::string> FindUnifiedMount(std::string_view mounts_text);

// The group path of the "0::" line of the text of /proc/self/cgroup: "/" or "/a/b". An error
// when a line is not "<id>:<controllers>:/<path>", when there is no "0::" line or more than one,
// or when the path has empty, "." or ".." components (a group outside the hierarchy this
// process sees) or is longer than a path can be.
absl::StatusOr<std::string> UnifiedGroupPath(std::string_view self_cgroup_text);

// Joining (true, always) or removing the group.
bool CGroupSwitch();

// The group of one agent: where it is, found from the mounts.
class CpuGroup {
 public:
  // The kernel release text (uname), empty until SetCGroupSwitch has run.
  const std::string& ReleaseVersion() const { return release_; }
  // The group directory and its weight file (cpu.shares on version 1, cpu.weight on 2).
  const std::string& CGroupDirArmCpu() const { return dir_; }
  const std::string& CGroupDirArmCpuShare() const { return share_; }
  // The hierarchy version of the group last found: 1 or 2; 0 before one was found.
  int Version() const { return version_; }

  // Records the kernel release.
  void SetCGroupSwitch();

  // Finds the first version-1 "cgroup" mount in `mounts_text` and sets the group directory from
  // the parent of its mount point; "cgroup arm is not mount" when there is none.
  absl::Status FindInMounts(std::string_view mounts_text);
  // The same on /proc/self/mounts (or `mounts_path`).
  absl::Status findCGroupsMountPoint(const std::string& mounts_path = "/proc/self/mounts");

  // After a 2-second pause: finds the group. On version 1, creates its directory when the
  // controller directory exists, writes the weight to cpu.shares and the agent's pid to
  // cgroup.procs (the whole process with all its threads). Without a version-1 mount but with a
  // cgroup2 one, joins the version-2 child group as described above.
  // A raised `stop` ends the pause and the call does nothing more.
  void StartCGroup(common::Clock& clock, const std::string& mounts_path = kMountsPath,
                   common::StopFlag* stop = nullptr);
  void StartCGroup(common::Clock& clock, const Roots& roots, common::StopFlag* stop = nullptr);
  // After a 2-second pause: removes the group directory. On version 2 the agent first leaves
  // the group for its parent when it is in it (a group with processes cannot be removed).
  void DeleteCGroupsMountPoint(common::Clock& clock, const std::string& mounts_path = kMountsPath,
                               common::StopFlag* stop = nullptr);
  void DeleteCGroupsMountPoint(common::Clock& clock, const Roots& roots,
                               common::StopFlag* stop = nullptr);

  void AddTaskArm(const std::string& pid);

 private:
  // Sets the version-2 group from the agent's membership under the cgroup2 mount point `mount`;
  // the error names the file and what is wrong with it.
  absl::Status FindUnifiedGroup(const Roots& roots, const std::string& mount);
  // Which hierarchy holds the agent's group, from the mount table under `roots`: version 1
  // (dir_ and share_ found), version 2 (parent_ and dir_ found), or none to act on, already
  // logged (at WARN after `unset`, "cpu weight not set," or the like, when version 2 cannot be
  // used; at ERROR after `failed` when the mount table or version 1 fails).
  enum class Hierarchy { kNone, kVersionOne, kUnified };
  Hierarchy Locate(const Roots& roots, std::string_view unset, std::string_view failed);
  void StartUnified(const std::string& pid);
  void DeleteUnified(const std::string& pid);

  std::string release_;
  std::string fs_;
  std::string dir_;
  std::string share_;
  int version_ = 0;
  // Version 2 only: the parent group, whether it is the hierarchy's root, whether the agent is
  // in its group already.
  std::string parent_;
  bool parent_is_root_ = false;
  bool in_group_ = false;
};

void removeFile(const std::string& whole_path);

}  // namespace agent::cgroup

#endif  // AGENT_CGROUP_CGROUP_H_
