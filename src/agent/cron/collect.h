// SPDX-License-Identifier: Apache-2.0
// The collection tasks: one per collector group, on the group's interval.
#ifndef AGENT_CRON_COLLECT_H_
#define AGENT_CRON_COLLECT_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "agent/funcs/mappers.h"
#include "agent/stats/counters.h"
#include "common/clock.h"
#include "common/random.h"
#include "common/scheduler.h"

namespace agent::cron {

// Where a pass's records go, all at once: the send queue in the agent.
using Sink = std::function<void(std::vector<record::MetricValue>)>;
// The same without waiting: takes what fits now and gives back the rest, in order.
using TrySink = std::function<std::vector<record::MetricValue>(std::vector<record::MetricValue>)>;

// The qualified name of a collector for log lines.
const std::string& GetFunctionName(const funcs::Collector& c);

// One pass of a group: runs its collectors, stamps their records with the host's address, the
// pass's start (wall time) and the interval, hands them to `sink` and counts them in `counters`
// with the pass's duration (measured on the monotonic reading, so a change of the host's time
// cannot make it negative or an hour long).
void Pass(int64_t interval, const std::vector<funcs::Collector>& collectors, common::Clock& clock,
          stats::Counters& counters, const Sink& sink);
// The after_put hooks of `collectors`, in order: run by the collection tasks once a pass's records
// have all been handed over.
void AfterPut(const std::vector<funcs::Collector>& collectors);

// Adds one task per group to `scheduler` on `lane`: its first pass one second, a random delay
// below the interval and one interval after the start, then a pass at every tick of the
// interval (ticks that fall during a long pass are dropped, except one, which runs as soon as
// the pass ends). When "transfer" "enabled" is false, only logs a warning.
// A quick group's pass runs on the scheduler's timer thread and hands its records to `try_sink`
// (when given); what does not fit is handed to `sink` by a worker, so the timer never waits.
// Returns what hands to `sink` the records of quick passes whose worker run never came (the
// scheduler stopped first), with their groups' after_put hooks: call it once the scheduler has
// stopped (it does nothing when no such record is left).
std::function<void()> AddCollectTasks(common::Scheduler& scheduler, int lane,
                                      const std::vector<funcs::FuncsAndInterval>& groups,
                                      stats::Counters& counters, common::Random& random, Sink sink,
                                      TrySink try_sink = nullptr);

}  // namespace agent::cron

#endif  // AGENT_CRON_COLLECT_H_
