// SPDX-License-Identifier: Apache-2.0
// The top-processes collector.
#ifndef AGENT_FUNCS_TOP_H_
#define AGENT_FUNCS_TOP_H_

#include <optional>
#include <vector>

#include "agent/funcs/record.h"
#include "agent/toolkits/sys/top.h"

namespace agent::funcs {

// Three records per entry: "sys.host.topprocess.cpu.usage", ".memory.usage", ".open.file", each
// tagged "pid=<pid>,process=<name>,user=<user>" (a "," in a name or user becomes "_").
std::vector<MetricValue> TopRecords(const std::vector<toolkits::sys::TopUsage>& entries);
// Runs the top list; no records when it fails.
std::optional<std::vector<MetricValue>> Top();

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_TOP_H_
