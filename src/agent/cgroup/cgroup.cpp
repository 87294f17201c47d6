// SPDX-License-Identifier: Apache-2.0
#include "agent/cgroup/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "common/file.h"
#include "common/strings.h"
#include "framework/log/log.h"

namespace agent::cgroup {
namespace {

namespace log = framework::log;

// Writes `text` to the descriptor `fd` opened on `path` in one write, and closes it.
absl::Status WriteAndClose(int fd, const std::string& path, std::string_view text) {
  ssize_t n = write(fd, text.data(), text.size());
  int err = errno;
  close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    return absl::ErrnoToStatus(n < 0 ? err : EIO, absl::StrCat("write ", path));
  }
  return absl::OkStatus();
}

absl::Status WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return absl::ErrnoToStatus(errno, absl::StrCat("open ", path));
  return WriteAndClose(fd, path, text);
}

// Mount tables larger than this are not read further (a host with that many mounts is cut).
constexpr size_t kMaxMountsBytes = 4 << 20;
// /proc/self/cgroup holds one line per hierarchy; the interface files of a group one short line.
constexpr size_t kMaxSelfCGroupBytes = 64 << 10;
constexpr size_t kMaxControlBytes = 4096;
// True when the white-space separated list `text` (cgroup.controllers, cgroup.subtree_control)
// names `word`.
bool Lists(std::string_view text, std::string_view word) {
  std::vector<std::string_view> words = common::Fields(text);
  return std::find(words.begin(), words.end(), word) != words.end();
}

// An interface file of a version-2 group, whole; an error beyond kMaxControlBytes.
absl::StatusOr<std::string> ReadControl(const std::string& path) {
  absl::StatusOr<std::string> text = common::file::ToString(path, kMaxControlBytes + 1);
  if (text.ok() && text->size() > kMaxControlBytes) {
    return absl::OutOfRangeError(absl::StrCat(path, ": larger than ", kMaxControlBytes, " bytes"));
  }
  return text;
}

// Writes `text` to an interface file of a version-2 group in one write. The file is never
// created: the kernel makes a group's files, and one that is missing (cpu.weight while the
// controller is off) is an error of its own.
absl::Status WriteControl(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return absl::ErrnoToStatus(errno, absl::StrCat("write ", path));
  return WriteAndClose(fd, path, text);
}

// The version-2 group of one agent and what joining it has done so far.
struct Unified {
  const std::string& parent;
  const std::string& child;
  bool parent_is_root;
  bool in_group;  // the agent was in `child` before it started
  bool created = false;
  bool moved = false;
  bool enabled = false;
};

// Joins `u.child` with the weight kWeight, recording each step taken in `u`.
//
// A group other than the hierarchy's root may not hold processes while it hands a controller
// to its children: with the agent still in the parent, "+cpu" fails with EBUSY. So the agent
// moves into the child first, then enables cpu for the parent's children (which makes the
// child's cpu.weight appear), then writes the weight. When cpu is already enabled there, the
// weight is written before the move, so that a failure leaves the agent where it was.
absl::Status Join(Unified& u, const std::string& pid) {
  const std::string controllers = u.parent + "/cgroup.controllers";
  absl::StatusOr<std::string> offered = ReadControl(controllers);
  if (!offered.ok()) return offered.status();
  if (!Lists(*offered, "cpu")) {
    std::string names;
    for (std::string_view name : common::Fields(*offered)) {
      absl::StrAppend(&names, names.empty() ? "" : " ", common::AV(name));
    }
    return absl::FailedPreconditionError(
        absl::StrCat(controllers, ": no cpu controller (",
                     names.empty() ? std::string("none") : names + " only", ")"));
  }
  const std::string subtree = u.parent + "/cgroup.subtree_control";
  absl::StatusOr<std::string> enabled = ReadControl(subtree);
  if (!enabled.ok()) return enabled.status();
  if (mkdir(u.child.c_str(), 0755) == 0) {
    u.created = true;
  } else if (errno != EEXIST) {
    return absl::ErrnoToStatus(errno, absl::StrCat("mkdir ", u.child));
  }
  const std::string weight = u.child + "/cpu.weight";
  const std::string procs = u.child + "/cgroup.procs";
  if (Lists(*enabled, "cpu")) {
    if (absl::Status st = WriteControl(weight, std::to_string(kWeight)); !st.ok()) return st;
    if (!u.in_group) {
      if (absl::Status st = WriteControl(procs, pid); !st.ok()) return st;
      u.moved = true;
    }
    return absl::OkStatus();
  }
  if (!u.in_group) {
    if (absl::Status st = WriteControl(procs, pid); !st.ok()) return st;
    u.moved = true;
  }
  if (absl::Status st = WriteControl(subtree, "+cpu"); !st.ok()) return st;
  u.enabled = true;
  return WriteControl(weight, std::to_string(kWeight));
}

// Undoes the steps of a Join that failed, the last first: the parent takes the agent back only
// once it no longer hands cpu to its children.
absl::Status Undo(const Unified& u, const std::string& pid) {
  if (u.enabled) {
    if (absl::Status st = WriteControl(u.parent + "/cgroup.subtree_control", "-cpu"); !st.ok()) {
      return st;
    }
  }
  if (u.moved) {
    if (absl::Status st = WriteControl(u.parent + "/cgroup.procs", pid); !st.ok()) return st;
  }
  if (u.created && rmdir(u.child.c_str()) != 0) {
    return absl::ErrnoToStatus(errno, absl::StrCat("rmdir ", u.child));
  }
  return absl::OkStatus();
}

// Removes `u.child`, the agent leaving it first when it is in it. A parent other than the root
// takes the agent back only with cpu off for its children: it was on for the agent's group.
absl::Status Leave(const Unified& u, const std::string& pid) {
  if (u.in_group) {
    if (!u.parent_is_root) {
      const std::string subtree = u.parent + "/cgroup.subtree_control";
      absl::StatusOr<std::string> enabled = ReadControl(subtree);
      if (!enabled.ok()) return enabled.status();
      if (Lists(*enabled, "cpu")) {
        if (absl::Status st = WriteControl(subtree, "-cpu"); !st.ok()) return st;
      }
    }
    if (absl::Status st = WriteControl(u.parent + "/cgroup.procs", pid); !st.ok()) return st;
  }
  if (rmdir(u.child.c_str()) != 0) {
    return absl::ErrnoToStatus(errno, absl::StrCat("rmdir ", u.child));
  }
  return absl::OkStatus();
}

// The mount table's text, logged as ever when it cannot be read.
absl::StatusOr<std::string> ReadMounts(const std::string& mounts_path) {
  absl::StatusOr<std::string> text = common::file::ToString(mounts_path, kMaxMountsBytes);
  if (!text.ok()) {
    log::ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:", text.status());
  }
  return text;
}

// FindUnifiedMount on the text read from `mounts_path`, its errors naming that path.
absl::StatusOr<std::string> UnifiedMountIn(const std::string& mounts_path,
                                           const std::string& text) {
  if (text.size() >= kMaxMountsBytes) {
    return absl::OutOfRangeError(absl::StrCat(mounts_path, ": cut at ", kMaxMountsBytes, " bytes"));
  }
  absl::StatusOr<std::string> mount = FindUnifiedMount(text);
  if (!mount.ok()) {
    return absl::Status(mount.status().code(),
                        absl::StrCat(mounts_path, ": ", mount.status().message()));
  }
  return mount;
}

}  // namespace

bool CGroupSwitch() { return true; }

void CpuGroup::SetCGroupSwitch() {
  struct utsname u;
  if (uname(&u) != 0) {
    log::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %s\n", strerror(errno));
    return;
  }
  // strnlen stops at the end of the array even without a terminator. If uname fails, release_
  // keeps its former value.
  release_ = std::string(u.release, strnlen(u.release, sizeof(u.release)));
}

absl::Status CpuGroup::FindInMounts(std::string_view mounts_text) {
  common::file::LineReader reader(mounts_text);
  std::string line;
  for (;;) {
    absl::StatusOr<bool> more = reader.ReadLine(&line);
    if (!more.ok()) {
      log::ERROR("[cgroup][findCGroupsMountPoint] readline /proc/self/mounts failed:",
                 more.status());
      return more.status();
    }
    if (!*more) return absl::NotFoundError("cgroup arm is not mount");
    std::vector<absl::string_view> fields = absl::StrSplit(line, ' ');
    if (fields.size() < 3 || fields[2] != "cgroup") continue;
    std::string mount_point(fields[1]);
    std::string parent = mount_point.substr(
        0, mount_point.rfind('/') == std::string::npos ? 0 : mount_point.rfind('/'));
    dir_ = fs_ + parent + "/cpu/tessel3_agent";
    share_ = dir_ + "/cpu.shares";
    version_ = 1;
    return absl::OkStatus();
  }
}

absl::Status CpuGroup::findCGroupsMountPoint(const std::string& mounts_path) {
  absl::StatusOr<std::string> text = ReadMounts(mounts_path);
  if (!text.ok()) return text.status();
  return FindInMounts(*text);
}

absl::Status CpuGroup::FindUnifiedGroup(const Roots& roots, const std::string& mount) {
  absl::StatusOr<std::string> text =
      common::file::ToString(roots.self_cgroup, kMaxSelfCGroupBytes + 1);
  if (!text.ok()) return text.status();
  if (text->size() > kMaxSelfCGroupBytes) {
    return absl::OutOfRangeError(
        absl::StrCat(roots.self_cgroup, ": larger than ", kMaxSelfCGroupBytes, " bytes"));
  }
  absl::StatusOr<std::string> path = UnifiedGroupPath(*text);
  if (!path.ok()) {
    return absl::Status(path.status().code(),
                        absl::StrCat(roots.self_cgroup, ": ", path.status().message()));
  }
  std::string base = fs_ + mount;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string group = *path == "/" ? base : base + *path;
  const size_t slash = path->rfind('/');
  in_group_ = path->substr(slash + 1) == kGroupName;
  if (in_group_) {
    // Already in it (started from a process that was): its parent is the agent's group.
    dir_ = group;
    parent_ = group.substr(0, group.size() - std::strlen(kGroupName) - 1);
    parent_is_root_ = slash == 0;
  } else {
    dir_ = absl::StrCat(group, "/", kGroupName);
    parent_ = group;
    parent_is_root_ = *path == "/";
  }
  share_ = dir_ + "/cpu.weight";
  version_ = 2;
  return absl::OkStatus();
}

namespace {

// The 2-second pause before the group is touched; false when `stop` ended it.
bool Pause(common::Clock& clock, common::StopFlag* stop) {
  if (stop == nullptr) {
    clock.SleepFor(absl::Seconds(2));
    return true;
  }
  return clock.SleepFor(absl::Seconds(2), *stop);
}

}  // namespace

void CpuGroup::StartCGroup(common::Clock& clock, const std::string& mounts_path,
                           common::StopFlag* stop) {
  StartCGroup(clock, Roots{.mounts = mounts_path}, stop);
}

CpuGroup::Hierarchy CpuGroup::Locate(const Roots& roots, std::string_view unset,
                                     std::string_view failed) {
  fs_ = roots.fs;
  version_ = 0;
  absl::StatusOr<std::string> mounts = ReadMounts(roots.mounts);
  absl::Status st = mounts.ok() ? FindInMounts(*mounts) : mounts.status();
  if (mounts.ok() && absl::IsNotFound(st)) {
    // No version-1 mount. A host that cannot give the agent its weight on version 2 (no cpu
    // controller delegated, a read-only or busy hierarchy) is a state the agent runs in, not a
    // failure of it: one warning says why.
    absl::StatusOr<std::string> unified = UnifiedMountIn(roots.mounts, *mounts);
    if (!unified.ok()) {
      log::WARN(unset, unified.status());
      return Hierarchy::kNone;
    }
    if (!unified->empty()) {
      if (absl::Status found = FindUnifiedGroup(roots, *unified); !found.ok()) {
        log::WARN(unset, found);
        return Hierarchy::kNone;
      }
      return Hierarchy::kUnified;
    }
  }
  if (!st.ok()) {
    log::ERROR(failed, st);
    return Hierarchy::kNone;
  }
  return Hierarchy::kVersionOne;
}

void CpuGroup::StartCGroup(common::Clock& clock, const Roots& roots, common::StopFlag* stop) {
  if (!Pause(clock, stop)) return;
  const std::string pid = std::to_string(getpid());
  switch (Locate(roots, "[cgroup][StartCGroup] cpu weight not set,",
                 "[cgroup][StartCGroup] start cgroup failed,")) {
    case Hierarchy::kNone:
      return;
    case Hierarchy::kUnified:
      StartUnified(pid);
      return;
    case Hierarchy::kVersionOne:
      break;
  }
  const std::string& dir = dir_;
  const std::string& share = share_;
  std::cout << share << std::endl;
  // On a host where the cpu controller is mounted but the group was never prepared, create it:
  // otherwise the weight would silently never apply.
  std::string controller = dir.substr(0, dir.rfind('/'));
  struct stat st_buf;
  if (stat(dir.c_str(), &st_buf) != 0 && stat(controller.c_str(), &st_buf) == 0 &&
      S_ISDIR(st_buf.st_mode)) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      log::ERROR("[cgroup][StartCGroup] create cgroup dir failed,", strerror(errno));
    }
  }
  absl::Status st = WriteFile(share, kShares, 0755);
  if (!st.ok()) {
    log::ERROR("[cgroup][StartCGroup] failed to set cgroups cpu.shares,", st);
    return;
  }
  AddTaskArm(pid);
}

void CpuGroup::StartUnified(const std::string& pid) {
  Unified u{parent_, dir_, parent_is_root_, in_group_};
  absl::Status st = Join(u, pid);
  if (st.ok()) {
    log::INFO(absl::StrCat("[cgroup][StartCGroup] joined ", dir_, " with cpu.weight ", kWeight));
    return;
  }
  absl::Status undo = Undo(u, pid);
  if (undo.ok()) {
    log::WARN("[cgroup][StartCGroup] cpu weight not set,", st);
    return;
  }
  // The agent may be left in a group without its weight, or the parent with cpu on.
  log::ERROR("[cgroup][StartCGroup] cpu weight not set,",
             absl::StrCat(st.message(), "; not undone, ", undo.message()));
}

// Needs dir_ from an earlier successful lookup.
void CpuGroup::AddTaskArm(const std::string& pid) {
  std::cout << "add " << pid << std::endl;
  // cgroup.procs moves every thread of the process; "tasks" would move only the one named.
  absl::Status st = WriteFile(dir_ + "/cgroup.procs", pid, 0644);
  if (!st.ok()) log::ERROR("[cgroup][AddTask] failed to add cpu tasks,", st);
}

void removeFile(const std::string& whole_path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is itself unlinked and its target stays.
  if (lstat(whole_path.c_str(), &st) != 0) return;  // nothing there
  // rmdir takes only an empty directory, and the kernel refuses it for a control group that still
  // holds processes.
  int rc = S_ISDIR(st.st_mode) ? rmdir(whole_path.c_str()) : unlink(whole_path.c_str());
  if (rc != 0) {
    log::ERRORF("[cgroup][removeFile]  remove file err: %s\n", strerror(errno));
    return;
  }
  AGENT_STDERRF("[cgroup][removeFile] remove file: %s\n", whole_path);
}

void CpuGroup::DeleteCGroupsMountPoint(common::Clock& clock, const std::string& mounts_path,
                                       common::StopFlag* stop) {
  DeleteCGroupsMountPoint(clock, Roots{.mounts = mounts_path}, stop);
}

void CpuGroup::DeleteCGroupsMountPoint(common::Clock& clock, const Roots& roots,
                                       common::StopFlag* stop) {
  if (!Pause(clock, stop)) return;
  switch (Locate(roots, "[cgroup][deleteCGroupsMountPoint] cpu group not removed,",
                 "[cgroup][deleteCGroupsMountPoint] start cgroup failed,")) {
    case Hierarchy::kNone:
      return;
    case Hierarchy::kUnified:
      DeleteUnified(std::to_string(getpid()));
      return;
    case Hierarchy::kVersionOne:
      removeFile(dir_);
      return;
  }
}

void CpuGroup::DeleteUnified(const std::string& pid) {
  struct stat st_buf;
  if (lstat(dir_.c_str(), &st_buf) != 0 && errno == ENOENT) return;  // nothing there
  Unified u{parent_, dir_, parent_is_root_, in_group_};
  if (absl::Status st = Leave(u, pid); !st.ok()) {
    log::WARN("[cgroup][deleteCGroupsMountPoint] cpu group not removed,", st);
    return;
  }
  log::INFO("[cgroup][deleteCGroupsMountPoint] removed", dir_);
}

}  // namespace agent::cgroup
