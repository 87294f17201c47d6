// SPDX-License-Identifier: Apache-2.0
// The memory collector.
#ifndef AGENT_FUNCS_MEMORY_H_
#define AGENT_FUNCS_MEMORY_H_

#include <optional>
#include <string>
#include <vector>

#include "agent/funcs/gauges.h"
#include "agent/funcs/record.h"
#include "agent/toolkits/sys/proc.h"

namespace agent::funcs {

// Eight memory and swap records (kB and percentages); nothing on failure. The four memory gauges
// exist from the first successful call on.
std::optional<std::vector<MetricValue>> MemMetrics(
    const HostGauges& gauges, const std::string& proc_root = toolkits::sys::kProcRoot);

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_MEMORY_H_
