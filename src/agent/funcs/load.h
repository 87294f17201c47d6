// Load-average collector.
#ifndef AGENT_FUNCS_LOAD_H_
#define AGENT_FUNCS_LOAD_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/funcs/metric_value.h"

namespace agent::funcs {

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
};

// The first three fields of /proc/loadavg.
absl::StatusOr<Loadavg> ParseLoadavg(std::string_view text);
// Reads "<proc_root>/loadavg".
absl::StatusOr<Loadavg> LoadAvg(const std::string& proc_root = "/proc");

// "sys.host.loadavg1min", "sys.host.loadavg5min", "sys.host.loadavg15min"; nothing on failure.
std::optional<std::vector<MetricValue>> LoadAvgMetrics(const std::string& proc_root = "/proc");

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_LOAD_H_
