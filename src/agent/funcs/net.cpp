// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/net.h"

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/config/config.h"
#include "agent/define/define.h"
#include "agent/funcs/counter_reset.h"
#include "agent/funcs/gauges.h"
#include "framework/log/log.h"

namespace agent::funcs {
namespace {

// An interface missing from this many refreshes in a row is gone (deleted, renamed, or no longer
// admitted by the prefix list); a shorter absence keeps its pair, so it resumes its rates.
constexpr int kAbsentRefreshesToDrop = 3;

// Two's-complement difference: a counter that was reset gives a negative value, never a trap.
int64_t Diff(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

bool CounterWentBack(const NetIf& n, const NetIf& p) {
  return AnyCounterWentBack(n, p, &NetIf::InBytes, &NetIf::OutBytes, &NetIf::InPackages,
                            &NetIf::OutPackages, &NetIf::InErrors, &NetIf::OutErrors,
                            &NetIf::InDropped, &NetIf::OutDropped);
}

}  // namespace

int64_t NetInBytes(const NetIf& n, const NetIf& p) { return Diff(n.InBytes, p.InBytes); }
int64_t NetOutBytes(const NetIf& n, const NetIf& p) { return Diff(n.OutBytes, p.OutBytes); }
int64_t NetInPackages(const NetIf& n, const NetIf& p) { return Diff(n.InPackages, p.InPackages); }
int64_t NetOutPackages(const NetIf& n, const NetIf& p) {
  return Diff(n.OutPackages, p.OutPackages);
}
int64_t NetInErrors(const NetIf& n, const NetIf& p) { return Diff(n.InErrors, p.InErrors); }
int64_t NetOutErrors(const NetIf& n, const NetIf& p) { return Diff(n.OutErrors, p.OutErrors); }
int64_t NetInDropped(const NetIf& n, const NetIf& p) { return Diff(n.InDropped, p.InDropped); }
int64_t NetOutDropped(const NetIf& n, const NetIf& p) { return Diff(n.OutDropped, p.OutDropped); }
int64_t NetTS(const NetIf& n, const NetIf& p) { return absl::ToInt64Seconds(n.MonoTS - p.MonoTS); }

int64_t IfaceHistory::NetDelta(const std::string& iface, NetDeltaFn f) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = ifaces_.find(iface);
  if (it == ifaces_.end() || !it->second.second) return 0;
  return f(*it->second.first, *it->second.second);
}

absl::Status IfaceHistory::UpdateIfStats() {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  static const std::vector<std::string> kAll;
  const auto& prefix = cfg->collector().IfacePrefix;
  absl::StatusOr<std::vector<NetIf>> ifs =
      toolkits::sys::NetIfs(prefix ? *prefix : kAll, proc_root_, sys_root_, &clock_);
  if (!ifs.ok()) {
    framework::log::ERROR("[funcs][UpdateIfStats] collect iface stats failed:", ifs.status());
    return ifs.status();
  }
  std::set<std::string> seen;
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (NetIf& n : *ifs) {
    seen.insert(n.Iface);
    IfPair& pair = ifaces_[n.Iface];
    pair.second = std::move(pair.first);
    pair.first = std::make_shared<const NetIf>(std::move(n));
    pair.absent = 0;
  }
  // Dropped under the same lock as the walk of NetMetrics, so no collection sets the gauges of an
  // interface after they were deleted.
  const HostGauges& g = gauges_;
  for (auto it = ifaces_.begin(); it != ifaces_.end();) {
    if (seen.count(it->first) > 0 || ++it->second.absent < kAbsentRefreshesToDrop) {
      ++it;
      continue;
    }
    for (framework::metrics::GaugeVec* gauge : g.Iface()) gauge->Delete({it->first});
    it = ifaces_.erase(it);
  }
  return absl::OkStatus();
}

std::optional<std::vector<MetricValue>> IfaceHistory::NetMetrics() const {
  std::vector<MetricValue> out;
  const HostGauges& g = gauges_;
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (const auto& [name, pair] : ifaces_) {
    if (!pair.second) continue;
    const NetIf& now = *pair.first;
    const NetIf& before = *pair.second;
    // Skipped until both readings come from after the reset.
    if (CounterWentBack(now, before)) continue;
    const int64_t in_bytes = NetInBytes(now, before);
    const int64_t out_bytes = NetOutBytes(now, before);
    const int64_t in_packets = NetInPackages(now, before);
    const int64_t out_packets = NetOutPackages(now, before);
    const int64_t in_errors = NetInErrors(now, before);
    const int64_t out_errors = NetOutErrors(now, before);
    const int64_t in_dropped = NetInDropped(now, before);
    const int64_t out_dropped = NetOutDropped(now, before);
    const double in_percent = now.InPercent - before.InPercent;
    const double out_percent = now.OutPercent - before.OutPercent;
    const double d = static_cast<double>(NetTS(now, before));
    auto per_second = [d](int64_t v) { return static_cast<double>(v) / d; };
    // Integer percentage, truncated toward zero; no packets means no drops to weigh.
    auto dropped_percent = [](int64_t dropped, int64_t packets) -> double {
      if (packets == 0) return 0;
      const int64_t scaled = static_cast<int64_t>(static_cast<uint64_t>(dropped) * 100);
      if (packets == -1 && scaled == INT64_MIN) return static_cast<double>(scaled);
      const int64_t truncated = scaled / packets;
      return static_cast<double>(truncated);
    };
    const std::string tag = absl::StrCat("iface=", name);
    auto add = [&](const define::Metric& metric, double v) {
      out.push_back(NewMetricValue(metric.Name, v, "gauge", {tag}));
    };
    add(define::NetIfInBytes, per_second(in_bytes));
    add(define::NetIfOutBytes, per_second(out_bytes));
    add(define::NetIfInPackets, per_second(in_packets));
    add(define::NetIfOutPackets, per_second(out_packets));
    add(define::NetIfInErrors, per_second(in_errors));
    add(define::NetIfOutErrors, per_second(out_errors));
    add(define::NetIfInDropped, static_cast<double>(in_dropped));
    add(define::NetIfOutDropped, static_cast<double>(out_dropped));
    if (name.find("vent") == std::string::npos) {
      add(define::NetIfInPercent, in_percent / d);
      add(define::NetIfOutPercent, out_percent / d);
    }
    add(define::NetIfInDroppedPercent, dropped_percent(in_dropped, in_packets));
    add(define::NetIfOutDroppedPercent, dropped_percent(out_dropped, out_packets));
    const std::vector<std::string> labels = {name};
    g.net_in_bytes->Set(labels, per_second(in_bytes));
    g.net_out_bytes->Set(labels, per_second(out_bytes));
    g.net_in_percent->Set(labels, in_percent / d);
    g.net_out_percent->Set(labels, out_percent / d);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace agent::funcs
