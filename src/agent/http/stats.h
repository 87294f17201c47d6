// SPDX-License-Identifier: Apache-2.0
// The statistics table of GET /api/stats: rebuilt from the process-wide counters on every request.
#ifndef AGENT_HTTP_STATS_H_
#define AGENT_HTTP_STATS_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace agent::http {

// Rebuilds the table under its write lock.
void setStatsuntime();
// The table as JSON (groups and keys ascending), copied under the read lock.
std::string StatsJson();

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
