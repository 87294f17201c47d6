// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/load.h"

#include "agent/define/define.h"
#include "agent/funcs/gauges.h"
#include "framework/log/log.h"
#include "framework/metrics/gauge.h"

namespace agent::funcs {

std::optional<std::vector<MetricValue>> LoadAvgMetrics(const HostGauges& g,
                                                       const std::string& proc_root) {
  absl::StatusOr<toolkits::sys::Loadavg> load = toolkits::sys::LoadAvg(proc_root);
  if (!load.ok()) {
    framework::log::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", load.status());
    return std::nullopt;
  }
  g.loadavg1min->Set({}, load->Avg1min);
  g.loadavg5min->Set({}, load->Avg5min);
  g.loadavg15min->Set({}, load->Avg15min);
  return std::vector<MetricValue>{
      NewMetricValue(define::LoadAvg1Min.Name, load->Avg1min, "gauge"),
      NewMetricValue(define::LoadAvg5Min.Name, load->Avg5min, "gauge"),
      NewMetricValue(define::LoadAvg15Min.Name, load->Avg15min, "gauge")};
}

}  // namespace agent::funcs
