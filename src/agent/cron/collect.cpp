// SPDX-License-Identifier: Apache-2.0
#include "agent/cron/collect.h"

#include <algorithm>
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
    const absl::Duration began = clock.Monotonic();
    std::optional<std::vector<record::MetricValue>> items = c.fn();
    counters.Collectors.Note(c.name, clock.Monotonic() - began, items.has_value());
    if (!items) {
      log::ERRORF("[cron][collect] items is nil, func name: %s\n", GetFunctionName(c));
      continue;
    }
    if (items->empty()) {
      log::INFOF("[cron][collect] items length is 0, func name: %s\n", GetFunctionName(c));
      continue;
    }
    if (records.empty()) {
      records = *std::move(items);  // the first batch is taken whole, not copied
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

void AfterPut(const std::vector<funcs::Collector>& collectors) {
  for (const funcs::Collector& c : collectors) {
    if (c.after_put) c.after_put();
  }
}

std::function<void()> AddCollectTasks(common::Scheduler& scheduler, int lane,
                                      const std::vector<funcs::FuncsAndInterval>& groups,
                                      stats::Counters& counters, common::Random& random, Sink sink,
                                      TrySink try_sink) {
  if (!config::Config()->transfer().Enabled) {
    log::WARN("[cron][Collect] transfer is disable");
    return [] {};
  }
  auto shared_sink = std::make_shared<Sink>(std::move(sink));
  auto shared_try_sink = std::make_shared<TrySink>(std::move(try_sink));
  // One task per group, except that quick groups of the same interval and first pass share one:
  // their passes run one after the other on the timer thread and reach the queue in one put.
  struct Planned {
    std::vector<funcs::FuncsAndInterval> groups;
    int64_t interval;
    absl::Duration first;
    bool quick;
  };
  std::vector<Planned> plan;
  for (const funcs::FuncsAndInterval& group : groups) {
    const int64_t interval = config::SecondsOrMinute(group.Interval);
    // Ticks are placed on the monotonic reading: a step of the wall clock neither stalls the
    // group (a step back) nor fires a burst of passes (a step forward).
    const absl::Duration first =
        absl::Seconds(1) + absl::Seconds(random.Intn(interval)) + absl::Seconds(interval);
    const bool quick = group.quick && *shared_try_sink;
    auto same = std::find_if(plan.begin(), plan.end(), [&](const Planned& p) {
      return quick && p.quick && p.interval == interval && p.first == first;
    });
    if (same != plan.end()) {
      same->groups.push_back(group);
    } else {
      plan.push_back(Planned{{group}, interval, first, quick});
    }
  }
  // The records each quick task keeps for its worker run, and its groups.
  using Kept = std::pair<std::shared_ptr<std::vector<record::MetricValue>>,
                         std::shared_ptr<const std::vector<funcs::FuncsAndInterval>>>;
  auto kept = std::make_shared<std::vector<Kept>>();
  for (Planned& p : plan) {
    const int64_t interval = p.interval;
    const absl::Duration period = absl::Seconds(interval);
    auto gs = std::make_shared<const std::vector<funcs::FuncsAndInterval>>(std::move(p.groups));
    // Records of a quick pass that the queue had no room for; the worker run that follows puts
    // them (the two runs of one task never overlap).
    auto pending = std::make_shared<std::vector<record::MetricValue>>();
    std::function<common::Scheduler::OnTimer()> on_timer;
    if (p.quick) {
      kept->emplace_back(pending, gs);
      on_timer = [&scheduler, &counters, interval, gs, shared_try_sink, pending] {
        std::vector<record::MetricValue> all;
        for (const funcs::FuncsAndInterval& g : *gs) {
          Pass(interval, g.Fs, scheduler.clock(), counters,
               [&all](std::vector<record::MetricValue> records) {
                 if (all.empty()) {
                   all = std::move(records);
                   return;
                 }
                 all.insert(all.end(), std::make_move_iterator(records.begin()),
                            std::make_move_iterator(records.end()));
               });
        }
        using OnTimer = common::Scheduler::OnTimer;
        if (all.empty()) return OnTimer::kDone;
        *pending = (*shared_try_sink)(std::move(all));
        counters.LastUploadTime.store(absl::ToUnixSeconds(scheduler.clock().Now()));
        if (!pending->empty()) return OnTimer::kToWorker;  // the worker hands the rest over first
        for (const funcs::FuncsAndInterval& g : *gs) AfterPut(g.Fs);
        return OnTimer::kDone;
      };
    }
    const funcs::FuncsAndInterval& lead = gs->front();
    scheduler.Add(common::Scheduler::Task{
        .name = "collect." + (lead.Fs.empty() ? std::string() : GetFunctionName(lead.Fs[0])),
        .lane = lane,
        .cadence = common::Scheduler::Cadence::kTicks,
        .first = p.first,
        .period = [period] { return period; },
        .run =
            [&scheduler, &counters, interval, gs, shared_sink, pending] {
              if (!pending->empty()) {  // the rest of a quick pass
                std::vector<record::MetricValue> rest;
                rest.swap(*pending);
                (*shared_sink)(std::move(rest));
                counters.LastUploadTime.store(absl::ToUnixSeconds(scheduler.clock().Now()));
                for (const funcs::FuncsAndInterval& g : *gs) AfterPut(g.Fs);
                return true;
              }
              for (const funcs::FuncsAndInterval& g : *gs) {
                Pass(interval, g.Fs, scheduler.clock(), counters, *shared_sink);
                AfterPut(g.Fs);
              }
              return true;
            },
        .on_timer = std::move(on_timer),
    });
  }
  // A worker run handed the rest of a quick pass is dropped when the scheduler stops before it
  // begins (and none is handed once it stops): the records would go with the process.
  return [kept, shared_sink] {
    for (auto& [pending, gs] : *kept) {
      if (pending->empty()) continue;
      std::vector<record::MetricValue> rest;
      rest.swap(*pending);
      (*shared_sink)(std::move(rest));
      for (const funcs::FuncsAndInterval& g : *gs) AfterPut(g.Fs);
    }
  };
}

}  // namespace agent::cron
