// SPDX-License-Identifier: Apache-2.0
// The kernel-log collector: the matches the watcher noted since the last call, per rule.
#ifndef AGENT_FUNCS_KLOG_H_
#define AGENT_FUNCS_KLOG_H_

#include <optional>
#include <vector>

#include "agent/config/klog.h"
#include "agent/funcs/record.h"
#include "agent/toolkits/sys/klog.h"

namespace agent::funcs {

// Records kept per rule and call; the matches beyond are told in a warning.
inline constexpr int64_t kMaxKlogRecordsPerRule = 1000;

// Per rule of `rules` in list order, tag "type=<ShortName>": one "sys.host.kernel.log" 1 per
// match noted in `alarm`, or one 0 when it matched nothing. The noted matches are taken; with
// `take`, as a held take (KernelLogAlarm::TakeHeld) to be settled once the records are handed on.
std::optional<std::vector<MetricValue>> KernelLog(const config::KlogRules& rules,
                                                  toolkits::sys::KernelLogAlarm& alarm,
                                                  uint64_t* take = nullptr);

// The value-1 records of the matches noted and not collected yet, for the way out: a held take,
// settled by the caller once they are spooled.
std::vector<MetricValue> TakeKernelLogMatches(const config::KlogRules& rules,
                                              toolkits::sys::KernelLogAlarm& alarm, uint64_t* take);

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_KLOG_H_
