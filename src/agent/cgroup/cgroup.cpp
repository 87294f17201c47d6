// SPDX-License-Identifier: Apache-2.0
#include "agent/cgroup/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "common/file.h"
#include "common/strings.h"
#include "framework/log/log.h"

namespace agent::cgroup {
namespace {

namespace log = framework::log;

absl::Status WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return absl::ErrnoToStatus(errno, absl::StrCat("open ", path));
  ssize_t n = write(fd, text.data(), text.size());
  int err = errno;
  close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    return absl::ErrnoToStatus(n < 0 ? err : EIO, absl::StrCat("write ", path));
  }
  return absl::OkStatus();
}

}  // namespace

bool CGroupSwitch() { return true; }

void CpuGroup::SetCGroupSwitch() {
  struct utsname u;
  if (uname(&u) != 0) {
    log::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %s\n", strerror(errno));
    return;
  }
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
    dir_ = parent + "/cpu/tessel3_agent";
    share_ = dir_ + "/cpu.shares";
    return absl::OkStatus();
  }
}

absl::Status CpuGroup::findCGroupsMountPoint(const std::string& mounts_path) {
  absl::StatusOr<std::string> text = common::file::ToString(mounts_path, 4 << 20);
  if (!text.ok()) {
    log::ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:", text.status());
    return text.status();
  }
  return FindInMounts(*text);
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
  if (!Pause(clock, stop)) return;
  absl::Status st = findCGroupsMountPoint(mounts_path);
  if (!st.ok()) {
    log::ERROR("[cgroup][StartCGroup] start cgroup failed,", st);
    return;
  }
  std::string pid = std::to_string(getpid());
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
  st = WriteFile(share, kShares, 0755);
  if (!st.ok()) {
    log::ERROR("[cgroup][StartCGroup] failed to set cgroups cpu.shares,", st);
    return;
  }
  AddTaskArm(pid);
}

void CpuGroup::AddTaskArm(const std::string& pid) {
  std::cout << "add " << pid << std::endl;
  // cgroup.procs moves every thread of the process; "tasks" would move only the one named.
  absl::Status st = WriteFile(dir_ + "/cgroup.procs", pid, 0644);
  if (!st.ok()) log::ERROR("[cgroup][AddTask] failed to add cpu tasks,", st);
}

void removeFile(const std::string& whole_path) {
  struct stat st;
  if (lstat(whole_path.c_str(), &st) != 0) return;  // nothing there
  int rc = S_ISDIR(st.st_mode) ? rmdir(whole_path.c_str()) : unlink(whole_path.c_str());
  if (rc != 0) {
    log::ERRORF("[cgroup][removeFile]  remove file err: %s\n", strerror(errno));
    return;
  }
  AGENT_STDERRF("[cgroup][removeFile] remove file: %s\n", whole_path);
}

void CpuGroup::DeleteCGroupsMountPoint(common::Clock& clock, const std::string& mounts_path,
                                       common::StopFlag* stop) {
  if (!Pause(clock, stop)) return;
  absl::Status st = findCGroupsMountPoint(mounts_path);
  if (!st.ok()) {
    log::ERROR("[cgroup][deleteCGroupsMountPoint] start cgroup failed,", st);
    return;
  }
  removeFile(dir_);
}

}  // namespace agent::cgroup
