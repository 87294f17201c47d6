// SPDX-License-Identifier: Apache-2.0
// The collection scheduler: one task per collector group, and the history task.
#ifndef AGENT_CRON_COLLECT_H_
#define AGENT_CRON_COLLECT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "agent/funcs/mappers.h"
#include "common/clock.h"
#include "common/random.h"

namespace agent::cron {

// Scheduler figures, updated atomically from every group task.
extern std::atomic<int64_t> BuiltInProcesNum;
extern std::atomic<int64_t> BuiltInCurrentLatency;  // milliseconds
extern std::atomic<int64_t> BuiltInMaxLatency;      // milliseconds
extern std::atomic<int64_t> LastUploadTime;         // Unix seconds

// Where a pass's records go: the process-wide send queue in production.
using Sink = std::function<void(funcs::MetricValue)>;

struct CollectOptions {
  common::Clock* clock = nullptr;    // nullptr: system clock
  common::Random* random = nullptr;  // nullptr: the time-seeded generator
  Sink sink;                         // empty: the process-wide send queue
  int64_t max_passes = -1;           // -1: forever (tests bound it)
};

// The qualified name of a collector for log lines.
const std::string& GetFunctionName(const funcs::Collector& c);

// One group's task: a random start delay below the interval, then a pass at every tick. Ticks
// that fall during a long pass are dropped, except one, which runs as soon as the pass ends.
void collect(int64_t interval, const std::vector<funcs::Collector>& collectors,
             const CollectOptions& options = {});

// Waits 1 second, then starts one task per group of `mappers` (or only logs a warning when
// "transfer" "enabled" is false).
void Collect(const std::vector<funcs::FuncsAndInterval>& mappers);

}  // namespace agent::cron

#endif  // AGENT_CRON_COLLECT_H_
