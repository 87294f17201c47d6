// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/klog.h"

#include <algorithm>
#include <map>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "agent/config/klog.h"
#include "agent/toolkits/sys/klog.h"
#include "framework/log/log.h"

namespace agent::funcs {

namespace {

// The records of the noted matches, rule by rule in list order; a rule without matches gives one
// 0 when `zeros` is set and nothing otherwise.
std::vector<MetricValue> TakeNoted(const config::KlogRules& rules,
                                   toolkits::sys::KernelLogAlarm& alarm, bool zeros,
                                   uint64_t* take) {
  std::shared_ptr<const config::KlogConfs> list = rules.Get();
  std::map<std::string, int64_t> noted = take != nullptr ? alarm.TakeHeld(take) : alarm.Take();
  std::vector<MetricValue> out;
  for (const config::KlogConf& rule : *list) {
    const std::string tag = "type=" + absl::StrReplaceAll(rule.ShortName, {{",", "_"}});
    const int64_t n = noted[rule.Name];
    if (n == 0) {
      if (zeros) out.push_back(NewMetricValue("sys.host.kernel.log", 0, "gauge", {tag}));
      continue;
    }
    const int64_t kept = std::min(n, kMaxKlogRecordsPerRule);
    for (int64_t i = 0; i < kept; ++i) {
      out.push_back(NewMetricValue("sys.host.kernel.log", 1, "gauge", {tag}));
    }
    if (n > kept) {
      framework::log::WARN("[funcs][KernelLog] matches of rule", rule.ShortName,
                           "left out this round:", n - kept);
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<MetricValue>> KernelLog(const config::KlogRules& rules,
                                                  toolkits::sys::KernelLogAlarm& alarm,
                                                  uint64_t* take) {
  return TakeNoted(rules, alarm, true, take);
}

std::vector<MetricValue> TakeKernelLogMatches(const config::KlogRules& rules,
                                              toolkits::sys::KernelLogAlarm& alarm,
                                              uint64_t* take) {
  return TakeNoted(rules, alarm, false, take);
}

}  // namespace agent::funcs
