// SPDX-License-Identifier: Apache-2.0
// The kernel-log collector: the matches the watcher noted since the last call, per rule.
#ifndef AGENT_FUNCS_KLOG_H_
#define AGENT_FUNCS_KLOG_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "agent/config/klog.h"
#include "agent/funcs/record.h"
#include "agent/toolkits/sys/klog.h"

namespace agent::funcs {

// The records of matches one call hands back, over all rules. The alarm keeps a count per rule,
// so a burst costs memory only here: 20 000 records (about 4 MB, a fifth of what the shipped send
// queue may hold) keep a rule matching 300 lines a second at the shipped 60-s interval in one
// round. Matches beyond go to the spill in chunks of kKlogSpillChunk records, so no burst holds
// more than the bound and one chunk.
inline constexpr int64_t kKlogRecordsInMemory = 20000;
inline constexpr int64_t kKlogSpillChunk = 1000;

// Where the records beyond the bound go (the spool): each chunk is written before the next is
// built. Unset, they are handed back with the rest.
using KlogSpill = std::function<void(std::vector<MetricValue> chunk)>;

// Per rule of `rules` in list order, tag "type=<ShortName>": one "sys.host.kernel.log" 1 per
// match noted in `alarm`, or one 0 when it matched nothing. The noted matches are taken; with
// `take`, as a held take (KernelLogAlarm::TakeHeld) to be settled once the records are handed on.
std::optional<std::vector<MetricValue>> KernelLog(const config::KlogRules& rules,
                                                  toolkits::sys::KernelLogAlarm& alarm,
                                                  uint64_t* take = nullptr,
                                                  const KlogSpill& spill = nullptr);

// The value-1 records of the matches noted and not collected yet, for the way out: a held take,
// settled by the caller once they are spooled.
std::vector<MetricValue> TakeKernelLogMatches(const config::KlogRules& rules,
                                              toolkits::sys::KernelLogAlarm& alarm, uint64_t* take,
                                              const KlogSpill& spill = nullptr);

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_KLOG_H_
