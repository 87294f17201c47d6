// SPDX-License-Identifier: Apache-2.0
// Thread-count, TCP-state and listening-port collectors.
#ifndef AGENT_FUNCS_HOST_H_
#define AGENT_FUNCS_HOST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/funcs/record.h"

namespace agent::funcs {

// "sys.host.process.count.percent" and "sys.host.process.count"; nothing on failure.
std::optional<std::vector<MetricValue>> ProcessPercent(const std::string& proc_root = "/proc");

// "sys.host.tcp.establish.count", "sys.host.tcp.timewait.count", "sys.host.tcp.closewait.count".
std::optional<std::vector<MetricValue>> SocketStatSummaryMetrics();

// One "sys.host.port.alive" record (tag "port=<p>") per port: 1 when something listens on it,
// from one `ss -tlnua` listing per round. An empty list gives an empty list without running
// anything; a listing that cannot be run or times out gives no record.
std::optional<std::vector<MetricValue>> PortMetrics(const std::vector<uint32_t>& ports);

// Lines of an `ss` listing whose local address (the second field from the end) ends in
// ":<port>", counted as `awk '$(NF-1)~/:<port>$/' | wc -l` counts them.
size_t CountPortLines(std::string_view ss_output, uint32_t port);

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_HOST_H_
