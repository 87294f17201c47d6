// SPDX-License-Identifier: Apache-2.0
// Load-average and memory collectors.
#ifndef AGENT_FUNCS_LOAD_H_
#define AGENT_FUNCS_LOAD_H_

#include <optional>
#include <string>
#include <vector>

#include "agent/funcs/gauges.h"
#include "agent/funcs/record.h"
#include "agent/toolkits/sys/proc.h"

namespace agent::funcs {

// "sys.host.loadavg1min", "sys.host.loadavg5min", "sys.host.loadavg15min"; nothing on failure.
std::optional<std::vector<MetricValue>> LoadAvgMetrics(
    const HostGauges& gauges, const std::string& proc_root = toolkits::sys::kProcRoot);

// Eight memory and swap records (kB and percentages); nothing on failure. The four memory gauges
// exist from the first successful call on.
std::optional<std::vector<MetricValue>> MemMetrics(
    const HostGauges& gauges, const std::string& proc_root = toolkits::sys::kProcRoot);

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_LOAD_H_
