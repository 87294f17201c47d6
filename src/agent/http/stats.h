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

namespace agent::http {

// The table of one agent; `counters` and `upstream` (its pools) must outlive it.
class StatsTable {
 public:
  StatsTable(const stats::Counters& counters, grpc::Upstream& upstream)
      : counters_(counters), upstream_(upstream) {}

  // Rebuilds the table under its write lock.
  void setStatsuntime();
  // The table as JSON (groups and keys ascending), copied under the read lock.
  std::string StatsJson() const;

 private:
  // Group -> key -> value in JSON form.
  using Table = std::map<std::string, std::map<std::string, std::string>>;

  const stats::Counters& counters_;
  grpc::Upstream& upstream_;
  mutable std::shared_mutex statsLocker;
  Table stats;  // guarded by statsLocker
};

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
