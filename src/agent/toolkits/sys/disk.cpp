// SPDX-License-Identifier: Apache-2.0
#include "agent/toolkits/sys/disk.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "agent/toolkits/sys/pattern.h"
#include "common/file.h"
#include "common/numbers.h"
#include "common/strings.h"
#include "framework/log/log.h"

namespace agent::toolkits::sys {
namespace {

using common::Fields;

bool Admitted(std::string_view device, std::string_view mount_point, std::string_view fs_type,
              const config::FileSysConfig& l) {
  const bool white = CheckRegexpList(device, WhitePatterns(l.MountDevice), true) ||
                     CheckRegexpList(mount_point, WhitePatterns(l.MountPoint), true) ||
                     CheckRegexpList(fs_type, WhitePatterns(l.FileSystem), true);
  if (!white) return false;
  return CheckRegexpList(device, BlackPatterns(l.MountDevice), false) &&
         CheckRegexpList(mount_point, BlackPatterns(l.MountPoint), false) &&
         CheckRegexpList(fs_type, BlackPatterns(l.FileSystem), false);
}

}  // namespace

std::vector<MountEntry> ParseMounts(std::string_view text, const config::FileSysConfig& lists) {
  std::vector<MountEntry> entries;
  common::file::ForEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 4) return;
    if (!Admitted(f[0], f[1], f[2], lists)) return;
    const char* read_only = f[3].size() >= 3 && f[3].starts_with("ro,") ? "1" : "0";
    if (f[0].starts_with("/dev")) {
      for (MountEntry& e : entries) {
        if (e[0] != f[0]) continue;
        if (f[1].size() < e[1].size()) e[1] = std::string(f[1]);
        return;
      }
    }
    entries.push_back(MountEntry{std::string(f[0]), std::string(f[1]), read_only});
  });
  return entries;
}

absl::StatusOr<std::vector<MountEntry>> ListMountPoint(const std::string& proc_root) {
  absl::StatusOr<std::string> text = common::file::ToString(proc_root + "/mounts", kMaxProcFile);
  if (!text.ok()) return text.status();
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  static const config::FileSysConfig kNoLists;
  const config::CollectorConfig& c = cfg->collector();
  return ParseMounts(*text, c.FileSys ? *c.FileSys : kNoLists);
}

DeviceUsage MakeDeviceUsage(const std::string& mount_device, const std::string& mount_point,
                            const std::string& read_only, const FsCounts& c) {
  DeviceUsage u;
  u.MountDevice = mount_device;
  u.MountPoint = mount_point;
  const uint64_t used_blocks = c.blocks - c.free_blocks;
  u.BlocksAll = c.blocks * c.fragment_size;
  u.BlocksUsed = used_blocks * c.fragment_size;
  u.BlocksFree = c.avail_blocks * c.fragment_size;
  u.BlocksUsedPercent = c.blocks == 0 ? 100
                                      : static_cast<double>(used_blocks) * 100 /
                                            static_cast<double>(used_blocks + c.avail_blocks);
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;
  u.InodesAll = c.files;
  u.InodesFree = c.free_files;
  u.InodesUsed = c.files - c.free_files;
  u.InodesUsedPercent =
      c.files == 0 ? 100 : static_cast<double>(u.InodesUsed) * 100 / static_cast<double>(c.files);
  u.InodesFreePercent = 100 - u.InodesUsedPercent;
  absl::StatusOr<int64_t> ro = common::ParseInt(read_only);
  if (ro.ok()) u.ReadOnly = static_cast<double>(*ro);
  return u;
}

absl::StatusOr<FsCounts> Statfs(const std::string& mount_point) {
  struct statfs fs;
  if (statfs(mount_point.c_str(), &fs) != 0) {
    return absl::ErrnoToStatus(errno, absl::StrCat("statfs ", mount_point));
  }
  FsCounts c;
  c.blocks = fs.f_blocks;
  c.free_blocks = fs.f_bfree;
  c.avail_blocks = fs.f_bavail;
  c.fragment_size = static_cast<uint64_t>(fs.f_frsize);
  c.files = fs.f_files;
  c.free_files = fs.f_ffree;
  return c;
}

struct BoundedStatfs::Shared {
  explicit Shared(StatfsFn f) : fn(std::move(f)) {}
  const StatfsFn fn;
  std::mutex mu;
  std::set<std::string> running;  // mount points whose call has not returned; guarded by mu
};

namespace {

// The hand-over of one call's result from its helper thread.
struct StatfsCall {
  common::StopFlag done;
  std::mutex mu;
  std::optional<absl::StatusOr<FsCounts>> result;  // guarded by mu
};

}  // namespace

BoundedStatfs::BoundedStatfs(StatfsFn fn, absl::Duration deadline, common::Clock* clock)
    : shared_(std::make_shared<Shared>(std::move(fn))),
      deadline_(deadline),
      clock_(clock != nullptr ? clock : &common::SystemClock()) {}

absl::StatusOr<FsCounts> BoundedStatfs::operator()(const std::string& mount_point) {
  {
    // Checked and marked under one lock: two passes never both start a call on the same mount.
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (!shared_->running.insert(mount_point).second) {
      return absl::UnavailableError(
          absl::StrCat("statfs ", mount_point, ": an earlier call has not returned"));
    }
  }
  auto call = std::make_shared<StatfsCall>();
  try {
    std::thread([shared = shared_, call, mount_point] {
      absl::StatusOr<FsCounts> result = shared->fn(mount_point);
      {
        std::lock_guard<std::mutex> lock(call->mu);
        call->result = std::move(result);
      }
      {
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->running.erase(mount_point);
      }
      call->done.Raise();
    }).detach();
  } catch (const std::system_error& e) {
    // Out of threads (a process or memory limit): this mount misses the pass, the agent goes on.
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->running.erase(mount_point);
    return absl::ResourceExhaustedError(
        absl::StrCat("statfs ", mount_point, ": no thread for the call: ", e.what()));
  }
  clock_->SleepFor(deadline_, call->done);
  std::lock_guard<std::mutex> lock(call->mu);
  if (call->result.has_value()) return *std::move(call->result);
  return absl::DeadlineExceededError(
      absl::StrCat("statfs ", mount_point, ": no answer within ", absl::FormatDuration(deadline_)));
}

size_t BoundedStatfs::pending() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->running.size();
}

absl::StatusOr<DeviceUsage> BuildDeviceUsage(const std::string& mount_device,
                                             const std::string& mount_point,
                                             const std::string& read_only, BoundedStatfs& statfs) {
  absl::StatusOr<FsCounts> counts = statfs(mount_point);
  if (!counts.ok()) return counts.status();
  return MakeDeviceUsage(mount_device, mount_point, read_only, *counts);
}

bool KernelVersion::Compare(int64_t size) const {
  if ((Major <= 3 || (Major == 4 && Minor <= 17)) && size == 14) return true;
  if (((Major == 4 && Minor >= 18) || (Major == 5 && Minor <= 4)) && size == 18) return true;
  if (((Major == 5 && Minor >= 5) || Major >= 6) && size == 20) return true;
  framework::log::ERRORF(
      "[util][KernelVersion][Compare] compare kernel version got false, version: %d.%d, size: %d",
      Major, Minor, size);
  return false;
}

namespace {

// GeneKernelVersion, which logs a release that does not split when `log`.
absl::StatusOr<KernelVersion> ParseKernelVersion(std::string_view release, bool log) {
  std::vector<absl::string_view> parts = absl::StrSplit(common::AV(release), '.');
  if (parts.size() < 2) {
    if (log) {
      framework::log::ERRORF(
          "[sys][CheckKernelRelease] InValid kernel version: %s, Parse failed when split\n",
          common::AV(release));
    }
    return absl::InvalidArgumentError(
        absl::StrCat("InValid kernel version: ", common::AV(release)));
  }
  KernelVersion v;
  absl::StatusOr<int64_t> major = common::ParseInt(common::SV(parts[0]), "strconv.Atoi");
  if (!major.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("parse major version: ", common::AV(release),
                                                   " failed, err: ", major.status().message()));
  }
  absl::StatusOr<int64_t> minor = common::ParseInt(common::SV(parts[1]), "strconv.Atoi");
  if (!minor.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("parse minor version: ", common::AV(release),
                                                   " failed, err: ", minor.status().message()));
  }
  v.Major = *major;
  v.Minor = *minor;
  return v;
}

}  // namespace

absl::StatusOr<KernelVersion> GeneKernelVersion(std::string_view release) {
  return ParseKernelVersion(release, true);
}

bool CheckKernelRelease(int64_t size, std::string_view release) {
  absl::StatusOr<KernelVersion> v = GeneKernelVersion(release);
  return v.ok() && v->Compare(size);
}

std::string KernelRelease(const std::string& proc_root) {
  absl::StatusOr<std::string> text =
      common::file::ToString(proc_root + "/sys/kernel/osrelease", 256);
  if (!text.ok()) return "";
  return std::string(absl::StripAsciiWhitespace(*text));
}

absl::StatusOr<std::vector<DiskStats>> ParseDiskStats(std::string_view text, absl::Time ts,
                                                      std::string_view release) {
  std::vector<DiskStats> out;
  absl::Status error;
  std::vector<std::string_view> f;
  f.reserve(24);  // 20 fields on recent kernels
  // Parsed once for every line; a release that does not parse is checked (and logged) per line.
  const absl::StatusOr<KernelVersion> version = ParseKernelVersion(release, false);
  common::file::ForEachLine(text, [&](std::string_view line) {
    if (!error.ok()) return;
    common::FieldsInto(line, &f);
    if (f.size() < 4 || f[3] == "0") return;
    const int64_t size = static_cast<int64_t>(f.size());
    if (version.ok() ? !version->Compare(size) : !CheckKernelRelease(size, release)) return;
    DiskStats d;
    absl::StatusOr<int64_t> major = common::ParseInt(f[0]);
    absl::StatusOr<int64_t> minor = common::ParseInt(f[1]);
    if (!major.ok() || !minor.ok()) {
      error = major.ok() ? minor.status() : major.status();
      return;
    }
    d.Major = *major;
    d.Minor = *minor;
    d.Device = std::string(f[2]);
    uint64_t* counters[] = {&d.ReadRequests,  &d.ReadMerged,  &d.ReadSectors,      &d.MsecRead,
                            &d.WriteRequests, &d.WriteMerged, &d.WriteSectors,     &d.MsecWrite,
                            &d.IosInProgress, &d.MsecTotal,   &d.MsecWeightedTotal};
    for (size_t i = 0; i < 11; ++i) {
      absl::StatusOr<uint64_t> v = common::ParseUint(f[3 + i]);
      if (!v.ok()) {
        error = v.status();
        return;
      }
      *counters[i] = *v;
    }
    d.TS = ts;
    out.push_back(std::move(d));
  });
  if (!error.ok()) return error;
  return out;
}

absl::StatusOr<std::vector<DiskStats>> ListDiskStats(const std::string& proc_root,
                                                     common::Clock* clock,
                                                     std::string_view release) {
  common::Clock& now = clock != nullptr ? *clock : common::SystemClock();
  const absl::Time ts = now.Now();
  const absl::Duration mono_ts = now.Monotonic();
  const std::string path = proc_root + "/diskstats";
  // Read every second: the descriptor is kept; a missing file shows as the open's "not found".
  absl::StatusOr<std::string_view> text = ReadCycleText(path);
  if (absl::IsNotFound(text.status())) {
    return absl::NotFoundError(absl::StrCat(path, " not exists"));
  }
  if (!text.ok()) return text.status();
  absl::StatusOr<std::vector<DiskStats>> stats =
      ParseDiskStats(*text, ts, release.empty() ? KernelRelease(proc_root) : release);
  if (stats.ok()) {
    for (DiskStats& d : *stats) d.MonoTS = mono_ts;
  }
  return stats;
}

}  // namespace agent::toolkits::sys
