// SPDX-License-Identifier: Apache-2.0
// The routes of the local HTTP interface: the main and loopback listeners' router, the
// bare-metal relay's router and the profiling endpoints both carry.
#ifndef AGENT_HTTP_ROUTES_H_
#define AGENT_HTTP_ROUTES_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/funcs/mappers.h"
#include "agent/grpc/upstream.h"
#include "agent/http/router.h"
#include "agent/http/stats.h"
#include "agent/stats/counters.h"
#include "framework/metrics/gauge.h"

namespace agent::http {

// What the routes read and call: parts of the running agent, which outlive its listeners.
struct Services {
  stats::Counters& counters;
  rpc::Upstream& upstream;
  funcs::Collectors& collectors;  // the kept samples that GET /api/cache shows
  StatsTable& stats;
  const framework::metrics::Registry& metrics;  // the gauges GET /api/metrics shows
};

// Registers the configuration, catalogue, cache, statistics, metrics, version, reload, debug and
// push routes.
void router(Router& r, Services& s);
// Registers the bare-metal relay's routes: /host, /upload, /heartbeat, /process, /klog.
void router4BareMetal(Router& r, Services& s);
// Registers the eleven profiling routes under /debug/pprof/ (local peers only).
void AddProfiling(Router& r);

// GET /api and GET /api/version bodies.
std::string ApiIndexJson();
std::string VersionJson();

// Re-reads the configuration file and reopens the log with its settings. The outcome is "ok", or
// names the changed keys that only a restart applies ("reload applied; takes effect after a
// restart: interval.cpu, http.listen_port"), which is then logged at WARN. On failure the running
// configuration (or logger) stays and the error is the line that was logged.
absl::StatusOr<std::string> Reload();

}  // namespace agent::http

#endif  // AGENT_HTTP_ROUTES_H_
