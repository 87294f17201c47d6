// SPDX-License-Identifier: Apache-2.0
#include "agent/cron/collect.h"

#include <thread>

#include "agent/cache/queue.h"
#include "agent/config/config.h"
#include "agent/grpc/call.h"
#include "framework/log/log.h"

namespace agent::cron {

std::atomic<int64_t> BuiltInProcesNum{0};
std::atomic<int64_t> BuiltInCurrentLatency{0};
std::atomic<int64_t> BuiltInMaxLatency{0};
std::atomic<int64_t> LastUploadTime{0};

namespace log = framework::log;

const std::string& GetFunctionName(const funcs::Collector& c) { return c.name; }

namespace {

// One pass of a group, at its tick. The records carry the wall time of the tick; the pass's
// duration is measured on the monotonic reading, so a change of the host's time cannot make it
// negative or an hour long.
void Pass(int64_t interval, const std::vector<funcs::Collector>& collectors, common::Clock& clock,
          const Sink& sink) {
  const absl::Time t = clock.Now();
  const absl::Duration started = clock.Monotonic();
  std::vector<funcs::MetricValue> records;
  for (const funcs::Collector& c : collectors) {
    std::optional<std::vector<funcs::MetricValue>> items = c.fn();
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
  BuiltInProcesNum.fetch_add(static_cast<int64_t>(records.size()));
  int64_t ms = absl::ToInt64Milliseconds(clock.Monotonic() - started);
  BuiltInCurrentLatency.store(ms);
  grpc::RaiseMax(BuiltInMaxLatency, ms);
  if (records.empty()) return;
  const std::string ip = config::Config()->Ip;
  const int64_t stamp = absl::ToUnixSeconds(t);
  for (funcs::MetricValue& m : records) {
    m.Endpoint = ip;
    m.Timestamp = stamp;
    m.Frequency = interval;
    sink(std::move(m));
  }
  LastUploadTime.store(absl::ToUnixSeconds(clock.Now()));
}

}  // namespace

void collect(int64_t interval, const std::vector<funcs::Collector>& collectors,
             const CollectOptions& options) {
  common::Clock& clock = options.clock != nullptr ? *options.clock : common::SystemClock();
  common::Random& random = options.random != nullptr ? *options.random : common::DefaultRandom();
  Sink sink = options.sink;
  if (!sink) {
    sink = [](funcs::MetricValue m) {
      cache::ReceiveData* queue = cache::ReceiveDataCache.load();
      if (queue != nullptr) queue->receiveQueue.Put(std::move(m));
    };
  }
  const absl::Duration period = absl::Seconds(interval);
  clock.SleepFor(absl::Seconds(random.Intn(interval)));
  // Ticks are placed on the monotonic reading: a step of the wall clock neither stalls the group
  // (a step back) nor fires a burst of passes (a step forward).
  const absl::Duration phase = clock.Monotonic();
  int64_t tick = 1;  // index of the next tick; tick k falls at phase + k * period
  for (int64_t passes = 0; options.max_passes < 0 || passes < options.max_passes; ++passes) {
    const absl::Duration due = phase + tick * period;
    const absl::Duration now = clock.Monotonic();
    if (now < due) clock.SleepFor(due - now);
    Pass(interval, collectors, clock, sink);
    // Ticks that fell during the pass: one of them waits and runs at once, the rest are lost.
    int64_t last_fallen = (clock.Monotonic() - phase) / period;
    tick = last_fallen > tick ? last_fallen : tick + 1;
  }
}

void Collect(const std::vector<funcs::FuncsAndInterval>& mappers) {
  common::SystemClock().SleepFor(absl::Seconds(1));
  if (!config::Config()->transfer().Enabled) {
    log::WARN("[cron][Collect] transfer is disable");
    return;
  }
  for (const funcs::FuncsAndInterval& group : mappers) {
    std::thread([group] { collect(group.Interval, group.Fs); }).detach();
  }
}

}  // namespace agent::cron
