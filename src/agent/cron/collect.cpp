// SPDX-License-Identifier: Apache-2.0
#include "agent/cron/collect.h"

#include <memory>
#include <utility>

#include "agent/config/config.h"
#include "framework/log/log.h"

namespace agent::cron {

namespace log = framework::log;

const std::string& GetFunctionName(const funcs::Collector& c) { return c.name; }

void Pass(int64_t interval, const std::vector<funcs::Collector>& collectors, common::Clock& clock,
          stats::Counters& counters, const Sink& sink) {
  const absl::Time t = clock.Now();
  const absl::Duration started = clock.Monotonic();
  std::vector<record::MetricValue> records;
  for (const funcs::Collector& c : collectors) {
    std::optional<std::vector<record::MetricValue>> items = c.fn();
    if (!items) {
      log::ERRORF("[cron][collect] items is nil, func name: %s\n", GetFunctionName(c));
      continue;
    }
    if (items->empty()) {
      log::INFOF("[cron][collect] items length is 0, func name: %s\n", GetFunctionName(c));
      continue;
    }
    records.insert(records.end(), std::make_move_iterator(items->begin()),
                   std::make_move_iterator(items->end()));
  }
  counters.BuiltInProcesNum.fetch_add(static_cast<int64_t>(records.size()));
  int64_t ms = absl::ToInt64Milliseconds(clock.Monotonic() - started);
  counters.BuiltInCurrentLatency.store(ms);
  stats::RaiseMax(counters.BuiltInMaxLatency, ms);
  if (records.empty()) return;
  const std::string ip = config::Config()->Ip;
  const int64_t stamp = absl::ToUnixSeconds(t);
  for (record::MetricValue& m : records) {
    m.Endpoint = ip;
    m.Timestamp = stamp;
    m.Frequency = interval;
  }
  sink(std::move(records));
  counters.LastUploadTime.store(absl::ToUnixSeconds(clock.Now()));
}

void AddCollectTasks(common::Scheduler& scheduler, int lane,
                     const std::vector<funcs::FuncsAndInterval>& groups, stats::Counters& counters,
                     common::Random& random, Sink sink) {
  if (!config::Config()->transfer().Enabled) {
    log::WARN("[cron][Collect] transfer is disable");
    return;
  }
  auto shared_sink = std::make_shared<Sink>(std::move(sink));
  for (const funcs::FuncsAndInterval& group : groups) {
    const int64_t interval = group.Interval < 1 ? 60 : group.Interval;
    const absl::Duration period = absl::Seconds(interval);
    scheduler.Add(common::Scheduler::Task{
        .name = "collect." + (group.Fs.empty() ? std::string() : GetFunctionName(group.Fs[0])),
        .lane = lane,
        .cadence = common::Scheduler::Cadence::kTicks,
        // Ticks are placed on the monotonic reading: a step of the wall clock neither stalls the
        // group (a step back) nor fires a burst of passes (a step forward).
        .first = absl::Seconds(1) + absl::Seconds(random.Intn(interval)) + period,
        .period = [period] { return period; },
        .run =
            [&scheduler, &counters, interval, fs = group.Fs, shared_sink] {
              Pass(interval, fs, scheduler.clock(), counters, *shared_sink);
              return true;
            },
    });
  }
}

}  // namespace agent::cron
