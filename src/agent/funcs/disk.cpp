// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/disk.h"

#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "agent/config/config.h"
#include "agent/define/define.h"
#include "agent/funcs/counter_reset.h"
#include "agent/funcs/gauges.h"
#include "agent/toolkits/sys/pattern.h"
#include "framework/log/log.h"

namespace agent::funcs {
namespace {

int64_t UnixSecond(absl::Time t) { return absl::ToUnixSeconds(t); }

// The unsigned differences of a counter that was reset would wrap to absurd rates.
bool CounterWentBack(const DiskStats& n, const DiskStats& p) {
  return AnyCounterWentBack(n, p, &DiskStats::ReadRequests, &DiskStats::ReadMerged,
                            &DiskStats::ReadSectors, &DiskStats::MsecRead,
                            &DiskStats::WriteRequests, &DiskStats::WriteMerged,
                            &DiskStats::WriteSectors, &DiskStats::MsecWrite, &DiskStats::MsecTotal);
}

}  // namespace

uint64_t IOReadSectors(const DiskStats& n, const DiskStats& p) {
  return n.ReadSectors - p.ReadSectors;
}
uint64_t IOWriteSectors(const DiskStats& n, const DiskStats& p) {
  return n.WriteSectors - p.WriteSectors;
}
uint64_t IOReadRequests(const DiskStats& n, const DiskStats& p) {
  return n.ReadRequests - p.ReadRequests;
}
uint64_t IOWriteRequests(const DiskStats& n, const DiskStats& p) {
  return n.WriteRequests - p.WriteRequests;
}
uint64_t IOReadMerged(const DiskStats& n, const DiskStats& p) {
  return n.ReadMerged - p.ReadMerged;
}
uint64_t IOWriteMerged(const DiskStats& n, const DiskStats& p) {
  return n.WriteMerged - p.WriteMerged;
}
uint64_t IOMsecTotal(const DiskStats& n, const DiskStats& p) { return n.MsecTotal - p.MsecTotal; }
uint64_t IOAwait(const DiskStats& n, const DiskStats& p) {
  const uint64_t requests = IOReadRequests(n, p) + IOWriteRequests(n, p);
  if (requests == 0) return 0;
  return ((n.MsecRead - p.MsecRead) + (n.MsecWrite - p.MsecWrite)) / requests;
}
uint64_t TS(const DiskStats& n, const DiskStats& p) {
  return static_cast<uint64_t>(absl::ToInt64Milliseconds(n.MonoTS - p.MonoTS));
}

uint64_t DiskHistory::IODelta(const std::string& device, IODeltaFn f) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = devices_.find(device);
  if (it == devices_.end() || !it->second.second) return 0;
  return f(*it->second.first, *it->second.second);
}

absl::Status DiskHistory::UpdateDiskStats() {
  std::string release;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    release = release_;
  }
  if (release.empty()) release = toolkits::sys::KernelRelease(proc_root_);
  absl::StatusOr<std::vector<DiskStats>> read =
      toolkits::sys::ListDiskStats(proc_root_, &clock_, release);
  if (!read.ok()) {
    framework::log::ERROR("[func][UpdateDiskStats] collect disk stats failed:", read.status());
    return read.status();
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  release_ = release;
  const bool rebuild = read->size() != devices_.size();
  std::map<std::string, DiskPair> rebuilt;
  for (DiskStats& d : *read) {
    auto it = devices_.find(d.Device);
    const bool same_second = it != devices_.end() && it->second.first &&
                             UnixSecond(it->second.first->TS) == UnixSecond(d.TS);
    if (same_second) {
      if (rebuild) rebuilt[d.Device] = it->second;
      continue;
    }
    DiskPair& pair = devices_[d.Device];
    pair.second = std::move(pair.first);
    pair.first = std::make_shared<const DiskStats>(std::move(d));
    if (rebuild) rebuilt[pair.first->Device] = pair;
  }
  if (rebuild) devices_ = std::move(rebuilt);
  return absl::OkStatus();
}

std::map<std::string, DiskPair> DiskHistory::Samples() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return devices_;
}

std::optional<std::vector<MetricValue>> DiskHistory::IOStatsMetrics() const {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  static const std::optional<config::BlackWhiteList> kNone;
  const auto& ds = cfg->collector().DiskStats;
  const std::optional<config::BlackWhiteList>& lists = ds ? ds->DeviceName : kNone;
  const HostGauges& g = gauges_;
  std::vector<MetricValue> out;
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (const auto& [device, pair] : devices_) {
    if (!toolkits::sys::CheckRegexpList(device, toolkits::sys::WhitePatterns(lists), true) ||
        !toolkits::sys::CheckRegexpList(device, toolkits::sys::BlackPatterns(lists), false)) {
      continue;
    }
    if (!pair.second) continue;
    const DiskStats& now = *pair.first;
    const DiskStats& before = *pair.second;
    const uint64_t ms = TS(now, before);
    const uint64_t s = ms / 1000;
    if (s == 0) continue;
    // Skipped until both samples come from after the reset.
    if (CounterWentBack(now, before)) continue;
    const uint64_t r_sec = IOReadSectors(now, before);
    const uint64_t w_sec = IOWriteSectors(now, before);
    const uint64_t busy = IOMsecTotal(now, before);
    const uint64_t r_req = IOReadRequests(now, before);
    const uint64_t w_req = IOWriteRequests(now, before);
    const uint64_t await = IOAwait(now, before);
    const uint64_t r_merge = IOReadMerged(now, before);
    const uint64_t w_merge = IOWriteMerged(now, before);
    // Whole seconds and truncating divisions of the unsigned deltas, as the records have always
    // been computed.
    auto per_s = [s](uint64_t v) -> double {
      const uint64_t whole = v / s;
      return static_cast<double>(whole);
    };
    const double read_bytes = 512 * per_s(r_sec);
    const double write_bytes = 512 * per_s(w_sec);
    const double util = busy > ms ? 100 : static_cast<double>(busy) / static_cast<double>(ms) * 100;
    const std::string tag = absl::StrCat("device=", device);
    auto add = [&](const define::Metric& metric, double v) {
      out.push_back(NewMetricValue(metric.Name, v, "gauge", {tag}));
    };
    add(define::DiskIoRead, read_bytes);
    add(define::DiskIoWrite, write_bytes);
    add(define::DiskIoReadReq, per_s(r_req));
    add(define::DiskIoWriteReq, per_s(w_req));
    add(define::DiskIoWait, per_s(await));
    add(define::DiskIoRrqm, per_s(r_merge));
    add(define::DiskIoWrqm, per_s(w_merge));
    add(define::DiskIoUtil, util);
    const std::vector<std::string> labels = {device};
    g.disk_io_read_requests->Set(labels, static_cast<double>(r_req));
    g.disk_io_write_requests->Set(labels, static_cast<double>(w_req));
    g.disk_io_util->Set(labels, util);
    g.disk_io_read_bytes->Set(labels, read_bytes);
    g.disk_io_write_bytes->Set(labels, write_bytes);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<MetricValue>> DiskHistory::DfMetrics() {
  absl::StatusOr<std::vector<toolkits::sys::MountEntry>> mounts =
      toolkits::sys::ListMountPoint(proc_root_);
  if (!mounts.ok()) {
    framework::log::ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.status());
    return std::nullopt;
  }
  return DfMetricsOf(gauges_, *mounts,
                     [this](const std::string& device, const std::string& mount_point,
                            const std::string& read_only) {
                       return toolkits::sys::BuildDeviceUsage(device, mount_point, read_only,
                                                              statfs_);
                     });
}

std::optional<std::vector<MetricValue>> DfMetricsOf(
    const HostGauges& g, const std::vector<toolkits::sys::MountEntry>& mounts,
    const UsageFn& usage) {
  std::vector<MetricValue> out;
  for (const toolkits::sys::MountEntry& m : mounts) {
    absl::StatusOr<toolkits::sys::DeviceUsage> du = usage(m[0], m[1], m[2]);
    if (!du.ok()) {
      framework::log::ERROR("[funcs][DfMetrics] collect disk capacity failed:", du.status(), m[0],
                            m[1]);
      continue;
    }
    if (du->BlocksAll == 0) continue;
    const std::string tag = absl::StrFormat("device=%s,mount=%s", m[0], m[1]);
    auto add = [&](const define::Metric& metric, double v) {
      out.push_back(NewMetricValue(metric.Name, v, "gauge", {tag}));
    };
    add(define::DiskUsed, static_cast<double>(du->BlocksUsed));
    add(define::DiskFree, static_cast<double>(du->BlocksFree));
    add(define::DiskUsedPercent, du->BlocksUsedPercent);
    add(define::DiskFreePercent, du->BlocksFreePercent);
    add(define::DiskFsReadOnly, du->ReadOnly);
    if (du->InodesAll == 0) continue;
    add(define::DiskInodesUsed, static_cast<double>(du->InodesUsed));
    add(define::DiskInodesFree, static_cast<double>(du->InodesFree));
    add(define::DiskInodesUsedPercent, du->InodesUsedPercent);
    add(define::DiskInodesFreePercent, du->InodesFreePercent);
    const std::vector<std::string> labels = {m[0], m[1]};
    g.disk_df_free->Set(labels, static_cast<double>(du->BlocksFree));
    g.disk_df_used->Set(labels, static_cast<double>(du->BlocksUsed));
    g.disk_df_free_percent->Set(labels, du->BlocksFreePercent);
    g.disk_df_used_percent->Set(labels, du->BlocksUsedPercent);
    g.disk_inodes_free->Set(labels, static_cast<double>(du->InodesFree));
    g.disk_inodes_used->Set(labels, static_cast<double>(du->InodesUsed));
    g.disk_inodes_free_percent->Set(labels, du->InodesFreePercent);
    g.disk_inodes_used_percent->Set(labels, du->InodesUsedPercent);
  }
  // File systems no longer listed (unmounted, or no longer admitted) lose their series; a listed
  // one whose statfs failed this pass keeps them.
  std::set<std::vector<std::string>> listed;
  for (const toolkits::sys::MountEntry& m : mounts) listed.insert({m[0], m[1]});
  for (framework::metrics::GaugeVec* gauge : g.Mount()) {
    gauge->DeleteUnless(
        [&](const std::vector<std::string>& labels) { return listed.contains(labels); });
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace agent::funcs
