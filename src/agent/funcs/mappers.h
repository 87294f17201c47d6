// SPDX-License-Identifier: Apache-2.0
// The table of collector groups: which collectors run together, on which interval.
#ifndef AGENT_FUNCS_MAPPERS_H_
#define AGENT_FUNCS_MAPPERS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/funcs/metric_value.h"

namespace agent::funcs {

// A collector: no arguments; a list of records, or nothing when it failed.
using CollectorFn = std::function<std::optional<std::vector<MetricValue>>()>;

struct Collector {
  std::string name;  // qualified name for log lines, e.g. "agent/funcs.LoadAvgMetrics"
  CollectorFn fn;
};

struct FuncsAndInterval {
  std::vector<Collector> Fs;
  int64_t Interval = 0;
};

// Builds the groups from the current configuration (intervals below 1 taken as 60). Only groups
// whose collectors exist in this build are listed, in the table's order.
std::vector<FuncsAndInterval> BuildMappers();

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_MAPPERS_H_
