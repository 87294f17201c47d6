// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/memory.h"

#include <cstdint>

#include "agent/define/define.h"
#include "agent/funcs/gauges.h"
#include "framework/log/log.h"
#include "framework/metrics/gauge.h"

namespace agent::funcs {
namespace {

double Percent(uint64_t part, uint64_t whole) {
  return whole == 0
             ? 0
             : RoundOneDecimal(100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

}  // namespace

std::optional<std::vector<MetricValue>> MemMetrics(const HostGauges& gauges,
                                                   const std::string& proc_root) {
  absl::StatusOr<toolkits::sys::Mem> mem = toolkits::sys::MemInfo(proc_root);
  if (!mem.ok()) {
    framework::log::ERROR("[funcs][MemMetrics] get memory info failed:", mem.status());
    return std::nullopt;
  }
  const uint64_t free =
      mem->MemAvailable != 0 ? mem->MemAvailable : mem->MemFree + mem->Buffers + mem->Cached;
  const uint64_t used = mem->MemTotal - free;
  const double free_pct = Percent(free, mem->MemTotal);
  const double used_pct = Percent(used, mem->MemTotal);
  const double swap_free_pct = Percent(mem->SwapFree, mem->SwapTotal);
  const double swap_used_pct = Percent(mem->SwapUsed, mem->SwapTotal);
  // Registered (and so exposed) on the first collection only.
  const HostGauges::Memory& g = gauges.memory();
  g.used->Set({}, static_cast<double>(used));
  g.free->Set({}, static_cast<double>(free));
  g.used_percent->Set({}, used_pct);
  g.free_percent->Set({}, free_pct);
  return std::vector<MetricValue>{
      NewMetricValue(define::MemUsed.Name, static_cast<double>(used), "gauge"),
      NewMetricValue(define::MemFree.Name, static_cast<double>(free), "gauge"),
      NewMetricValue(define::MemSwapUsed.Name, static_cast<double>(mem->SwapUsed), "gauge"),
      NewMetricValue(define::MemSwapFree.Name, static_cast<double>(mem->SwapFree), "gauge"),
      NewMetricValue(define::MemFreePercent.Name, free_pct, "gauge"),
      NewMetricValue(define::MemUsedPercent.Name, used_pct, "gauge"),
      NewMetricValue(define::MemSwapFreePercent.Name, swap_free_pct, "gauge"),
      NewMetricValue(define::MemSwapUsedPercent.Name, swap_used_pct, "gauge")};
}

}  // namespace agent::funcs
