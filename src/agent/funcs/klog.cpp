// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/klog.h"

#include <algorithm>
#include <map>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "agent/config/klog.h"
#include "agent/define/define.h"
#include "agent/toolkits/sys/klog.h"
#include "framework/log/log.h"

namespace agent::funcs {

namespace {

// The records of the noted matches, rule by rule in list order; a rule without matches gives one
// 0 when `zeros` is set and nothing otherwise. Past kKlogRecordsInMemory value-1 records, the
// rest go to `spill` chunk by chunk.
std::vector<MetricValue> TakeNoted(const config::KlogRules& rules,
                                   toolkits::sys::KernelLogAlarm& alarm, bool zeros, uint64_t* take,
                                   const KlogSpill& spill) {
  std::shared_ptr<const config::KlogConfs> list = rules.Get();
  std::map<std::string, int64_t> noted = take != nullptr ? alarm.TakeHeld(take) : alarm.Take();
  std::vector<MetricValue> out;
  int64_t room = kKlogRecordsInMemory;
  for (const config::KlogConf& rule : *list) {
    const std::string tag = "type=" + absl::StrReplaceAll(rule.ShortName, {{",", "_"}});
    const int64_t n = noted[rule.Name];
    if (n == 0) {
      if (zeros) out.push_back(NewMetricValue(define::KernelLogMatch.Name, 0, "gauge", {tag}));
      continue;
    }
    const int64_t kept = spill ? std::min(n, room) : n;
    room -= kept;
    const MetricValue one = NewMetricValue(define::KernelLogMatch.Name, 1, "gauge", {tag});
    out.insert(out.end(), static_cast<size_t>(kept), one);
    for (int64_t left = n - kept; left > 0;) {
      const int64_t part = std::min(left, kKlogSpillChunk);
      spill(std::vector<MetricValue>(static_cast<size_t>(part), one));
      left -= part;
    }
    if (n > kept) {
      framework::log::WARNF(
          "[funcs][KernelLog] %d records of rule %s written to the spool at once: more than %d "
          "matches this round",
          n - kept, rule.ShortName, kKlogRecordsInMemory);
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<MetricValue>> KernelLog(const config::KlogRules& rules,
                                                  toolkits::sys::KernelLogAlarm& alarm,
                                                  uint64_t* take, const KlogSpill& spill) {
  return TakeNoted(rules, alarm, true, take, spill);
}

std::vector<MetricValue> TakeKernelLogMatches(const config::KlogRules& rules,
                                              toolkits::sys::KernelLogAlarm& alarm, uint64_t* take,
                                              const KlogSpill& spill) {
  return TakeNoted(rules, alarm, false, take, spill);
}

}  // namespace agent::funcs
