// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/cpu.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/define/define.h"
#include "agent/funcs/gauges.h"
#include "framework/log/log.h"

namespace agent::funcs {
namespace {

enum Share { kUsage, kIdle, kIowait, kIrq, kSoftIrq, kUser, kNice, kSystem, kSteal, kGuest };
constexpr int kShares = 10;

double Ratio(uint64_t delta, uint64_t total) {
  return 100 * static_cast<double>(delta) / static_cast<double>(total);
}

// One share of the pair (newest `a`, previous `b`); the caller holds the lock.
double ComputeShare(Share which, const CpuUsage& a, const CpuUsage& b) {
  const uint64_t total = a.Total - b.Total;
  switch (which) {
    case kUsage:
      return 100 * (static_cast<double>(total) - static_cast<double>(a.Idle - b.Idle)) /
             static_cast<double>(total);
    case kIdle:
      return Ratio(a.Idle - b.Idle, total);
    case kIowait:
      if (a.Iowait < b.Iowait) {
        framework::log::WARN(
            "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
            "procStatHistory[1].Cpu.Iowait");
        return 0;
      }
      return Ratio(a.Iowait - b.Iowait, total);
    case kIrq:
      return Ratio(a.Irq - b.Irq, total);
    case kSoftIrq:
      return Ratio(a.SoftIrq - b.SoftIrq, total);
    case kUser:
      return Ratio(a.User - b.User, total);
    case kNice:
      return Ratio(a.Nice - b.Nice, total);
    case kSystem:
      return Ratio(a.System - b.System, total);
    case kSteal:
      return Ratio(a.Steal - b.Steal, total);
    case kGuest:
      return Ratio(a.Guest - b.Guest, total);
  }
  return 0;
}

// The pair of one CPU, or nulls when either sample lacks it; the caller holds the lock.
std::pair<const CpuUsage*, const CpuUsage*> PairOf(const std::shared_ptr<ProcStat> (&h)[2],
                                                   const std::string& cpu) {
  if (!h[0] || !h[1]) return {nullptr, nullptr};
  auto a = h[0]->Cpus.find(cpu);
  auto b = h[1]->Cpus.find(cpu);
  if (a == h[0]->Cpus.end() || b == h[1]->Cpus.end()) return {nullptr, nullptr};
  return {a->second.get(), b->second.get()};
}

}  // namespace

double CpuHistory::LockedShare(int which, const std::string& cpu) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto [a, b] = PairOf(history_, cpu);
  // Without both samples there is no interval to divide by.
  if (a == nullptr) return std::numeric_limits<double>::quiet_NaN();
  return ComputeShare(static_cast<Share>(which), *a, *b);
}

absl::Status CpuHistory::UpdateCpuStat() {
  absl::StatusOr<ProcStat> sample = toolkits::sys::CurrentProcStat(proc_root_);
  if (!sample.ok()) return sample.status();
  auto fresh = std::make_shared<ProcStat>(*std::move(sample));
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (history_[0] && history_[1]) {
    for (auto& [name, usage] : fresh->Cpus) {
      auto prev = history_[0]->Cpus.find(name);
      if (prev == history_[0]->Cpus.end() || prev->second->Total != usage->Total) {
        continue;
      }
      // The counters did not move: keep showing the pair of the last interval that moved.
      usage = prev->second;
      auto older = history_[1]->Cpus.find(name);
      if (older != history_[1]->Cpus.end()) prev->second = older->second;
    }
  }
  history_[1] = std::move(history_[0]);
  history_[0] = std::move(fresh);
  return absl::OkStatus();
}

std::array<std::optional<ProcStat>, 2> CpuHistory::Samples() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::array<std::optional<ProcStat>, 2> out;
  for (int i = 0; i < 2; ++i) {
    if (history_[i]) out[i] = *history_[i];
  }
  return out;
}

bool CpuHistory::Prepared() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return history_[1] != nullptr;
}

double CpuHistory::cpuUsage(const std::string& cpu) const { return LockedShare(kUsage, cpu); }
double CpuHistory::cpuIdleUsage(const std::string& cpu) const { return LockedShare(kIdle, cpu); }
double CpuHistory::cpuIowait(const std::string& cpu) const { return LockedShare(kIowait, cpu); }
double CpuHistory::cpuIrq(const std::string& cpu) const { return LockedShare(kIrq, cpu); }
double CpuHistory::cpuSoftIrq(const std::string& cpu) const { return LockedShare(kSoftIrq, cpu); }
double CpuHistory::cpuUser(const std::string& cpu) const { return LockedShare(kUser, cpu); }
double CpuHistory::cpuNice(const std::string& cpu) const { return LockedShare(kNice, cpu); }
double CpuHistory::cpuSystem(const std::string& cpu) const { return LockedShare(kSystem, cpu); }
double CpuHistory::cpuSteal(const std::string& cpu) const { return LockedShare(kSteal, cpu); }
double CpuHistory::cpuGuest(const std::string& cpu) const { return LockedShare(kGuest, cpu); }

std::optional<std::vector<MetricValue>> CpuHistory::CpuMetrics() const {
  std::vector<MetricValue> out;
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (!history_[1]) return out;
  // Record order; the gauges follow the same order.
  static constexpr std::pair<Share, const define::Metric*> kRecords[kShares] = {
      {kUsage, &define::CpuUsage},     {kIowait, &define::CpuIoWait}, {kIrq, &define::CpuIrq},
      {kSoftIrq, &define::CpuSoftIrq}, {kIdle, &define::CpuIdle},     {kUser, &define::CpuUser},
      {kNice, &define::CpuNice},       {kSystem, &define::CpuSystem}, {kSteal, &define::CpuSteal},
      {kGuest, &define::CpuGuest}};
  const HostGauges& g = gauges_;
  framework::metrics::GaugeVec* gauges[kShares] = {
      g.cpu_usage, g.cpu_iowait, g.cpu_irq,    g.cpu_softirq, g.cpu_idle,
      g.cpu_user,  g.cpu_nice,   g.cpu_system, g.cpu_steal,   g.cpu_guest};
  int64_t higher50 = 0, higher70 = 0, higher85 = 0, higher90 = 0;
  out.reserve(history_[0]->Cpus.size() * kShares + 4);
  for (const auto& [name, newest] : history_[0]->Cpus) {
    auto older = history_[1]->Cpus.find(name);
    if (older == history_[1]->Cpus.end()) continue;  // came online this second
    double shares[kShares];
    bool nan = false;
    for (int i = 0; i < kShares; ++i) {
      shares[i] = ComputeShare(static_cast<Share>(i), *newest, *older->second);
      nan = nan || std::isnan(shares[i]);
    }
    if (nan) {
      framework::log::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %d \n", name,
                             newest->Total);
      continue;
    }
    if (name != "cpu") {
      const double soft = shares[kSoftIrq];
      higher50 += soft >= 50;
      higher70 += soft >= 70;
      higher85 += soft >= 85;
      higher90 += soft >= 90;
    }
    const std::string tag = absl::StrCat("cpu=", name);
    const std::vector<std::string> labels = {name};  // one label set for the ten gauges
    for (int i = 0; i < kShares; ++i) {
      const double v = shares[kRecords[i].first];
      gauges[i]->Set(labels, v);
      out.push_back(NewMetricValue(kRecords[i].second->Name, v, "gauge", {tag}));
    }
  }
  out.push_back(NewMetricValue(define::CpuSoftIrqHigher50.Name, higher50, "gauge"));
  out.push_back(NewMetricValue(define::CpuSoftIrqHigher70.Name, higher70, "gauge"));
  out.push_back(NewMetricValue(define::CpuSoftIrqHigher85.Name, higher85, "gauge"));
  out.push_back(NewMetricValue(define::CpuSoftIrqHigher90.Name, higher90, "gauge"));
  return out;
}

}  // namespace agent::funcs
