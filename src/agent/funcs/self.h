// SPDX-License-Identifier: Apache-2.0
// Collectors of the agent's own health: its process and the updater's, the reachability of the
// plugin download address, send retries, and the undelivered data in the spool.
#ifndef AGENT_FUNCS_SELF_H_
#define AGENT_FUNCS_SELF_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/funcs/process_cpu.h"
#include "agent/funcs/record.h"
#include "agent/stats/counters.h"

namespace agent::funcs {

// Resident memory of a process in MiB (bytes shifted right by 20).
absl::StatusOr<int64_t> GetMemUsage(int32_t pid);

// True when an HTTP GET of `url` gets an answer (any status) within 5 s; the body is not read.
// Only http and https addresses are asked; an empty address needs no answer (true) and loads
// nothing.
bool CheckAddr(const std::string& url);

// Apparent size in bytes of a directory tree (like du -b): symbolic links are not followed,
// hard-linked files count once. NotFound when the directory does not exist.
absl::StatusOr<uint64_t> DirectorySize(const std::string& dir);

// Whether a failure that lasts is told: at its first occurrence, and again only after a success
// in between. Thread-safe.
class FailureTeller {
 public:
  // True when this failure is to be told.
  bool Failed() { return !failing_.exchange(true); }
  void Succeeded() { failing_.store(false); }

 private:
  std::atomic<bool> failing_{false};
};

// The agent's own process figures, and the updater's when `find_updater` (the command lookup of
// getPid for the collector) gives its pid; CPU figures from `cpu`. A host without the updater is
// told once per change (through `updater_missing`, kept by the caller), not at every call.
std::optional<std::vector<MetricValue>> AgentMetrics(
    const ProcessCpuTable& cpu, const std::function<absl::StatusOr<std::string>()>& find_updater,
    FailureTeller& updater_missing);
std::optional<std::vector<MetricValue>> AgentAddrResolution();
std::optional<std::vector<MetricValue>> AgentRetry(const stats::Counters& counters);
std::optional<std::vector<MetricValue>> FilledDataMetrics();

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_SELF_H_
