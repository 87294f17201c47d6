// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/top.h"

#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "agent/define/define.h"
#include "framework/log/log.h"

namespace agent::funcs {

std::vector<MetricValue> TopRecords(const std::vector<toolkits::sys::TopUsage>& entries) {
  std::vector<MetricValue> out;
  for (const toolkits::sys::TopUsage& u : entries) {
    const std::string tag = absl::StrFormat("pid=%d,process=%s,user=%s", u.Pid,
                                            absl::StrReplaceAll(u.Process, {{",", "_"}}),
                                            absl::StrReplaceAll(u.User, {{",", "_"}}));
    out.push_back(NewMetricValue(define::TopProcCpuUsage.Name, u.Cpu, "gauge", {tag}));
    out.push_back(NewMetricValue(define::TopProcMemUsage.Name, u.Mem, "gauge", {tag}));
    out.push_back(NewMetricValue(define::TopProcOpenFile.Name, u.File, "gauge", {tag}));
  }
  return out;
}

std::optional<std::vector<MetricValue>> Top() {
  absl::StatusOr<std::vector<toolkits::sys::TopUsage>> entries = toolkits::sys::Top();
  if (!entries.ok()) {
    framework::log::ERROR("[funcs][Top] get top5 info failed:", entries.status().message());
    return std::vector<MetricValue>{};
  }
  return TopRecords(*entries);
}

}  // namespace agent::funcs
