// SPDX-License-Identifier: Apache-2.0
// The statistics table of GET /api/stats: rebuilt from the agent's counters on every request.
#ifndef AGENT_HTTP_STATS_H_
#define AGENT_HTTP_STATS_H_

#include <map>
#include <shared_mutex>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "agent/grpc/upstream.h"
#include "agent/stats/counters.h"
#include "framework/metrics/gauge.h"

namespace agent::http {

// The table of one agent; `counters` and `upstream` (its pools) must outlive it.
class StatsTable {
 public:
  StatsTable(const stats::Counters& counters, rpc::Upstream& upstream)
      : counters_(counters), upstream_(upstream) {}

  // Rebuilds the table under its write lock.
  void setStatsuntime();
  // The table as JSON (groups and keys ascending), copied under the read lock.
  std::string StatsJson() const;

 private:
  // Group -> key -> value in JSON form.
  using Table = std::map<std::string, std::map<std::string, std::string>>;

  const stats::Counters& counters_;
  rpc::Upstream& upstream_;
  mutable std::shared_mutex statsLocker;
  Table stats;  // guarded by statsLocker
};

// The age of the oldest spool file of a destination (stats::Destination) at `now`: 0 when there
// is none, never negative.
int64_t SpoolOldestAge(const stats::Counters& counters, int destination, int64_t now);
// A collector's name without its qualification ("agent/funcs.DfMetrics" -> "DfMetrics").
std::string CollectorName(const std::string& qualified);
// Registers the delivery-health and collector gauges of /api/metrics, refreshed from `counters`
// (which must outlive the registry's use) before every exposition: agent_send_queue_records,
// agent_spool_files/_bytes/_oldest_age_seconds{destination}, agent_sends_total{destination,
// outcome}, agent_last_send_success_timestamp_seconds{destination},
// agent_collector_duration_seconds{collector} and agent_collector_success{collector}.
void AddDeliveryMetrics(framework::metrics::Registry& registry, const stats::Counters& counters);

// Figures of the agent's own process.
absl::StatusOr<int64_t> GetMemUsage();   // resident memory in MiB
absl::StatusOr<double> GetCPUPercent();  // CPU over the whole life, percent of one CPU
absl::StatusOr<absl::Time> GetCreateTime();

// An RFC 3339 date-time in the local zone ("Z" for UTC); `fraction` adds the fraction of the
// second without trailing zeros.
std::string Rfc3339(absl::Time t, bool fraction);

// "tessel3.<name>{module=agent,type=gauge,interface=Update,protocol=grpc}".
std::string StatKey(const std::string& name);

}  // namespace agent::http

#endif  // AGENT_HTTP_STATS_H_
