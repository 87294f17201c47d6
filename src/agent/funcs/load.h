// SPDX-License-Identifier: Apache-2.0
// The load-average collector.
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

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_LOAD_H_
