// SPDX-License-Identifier: Apache-2.0
// Collection passes and their tasks on a manual clock: stamps, counters and log lines of a pass;
// the first pass and the grid of each group; long passes; steps of the wall clock.
#include "agent/cron/collect.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/config/config.h"
#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::cron {
namespace {

using funcs::Collector;
using record::MetricValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    framework::log::Options log{dir_.Join("log"), "c", ".log", 50, "INFO", nullptr};
    ASSERT_TRUE(framework::log::OpenLogger(log).ok());
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "10.9.8.7";
    cfg->Transfer = config::TransferConfig{};
    cfg->Transfer->Enabled = true;
    config::Publish(cfg);
    NewScheduler();
  }
  void TearDown() override {
    scheduler_->Stop();
    framework::log::Shutdown();
  }
  // A scheduler with no task and nothing noted yet.
  void NewScheduler() {
    if (scheduler_ != nullptr) scheduler_->Stop();
    scheduler_ = std::make_unique<common::Scheduler>(common::Scheduler::Options{&clock_, {4}});
    std::lock_guard<std::mutex> lock(mu_);
    sunk_.clear();
    starts_.clear();
  }
  std::string LogText() {
    framework::log::Shutdown();
    return common::testing::ReadAllFiles(dir_.Join("log"));
  }

  // Adds one group of `interval` seconds with the random delay `delay` and starts the scheduler.
  void StartGroup(int64_t interval, std::vector<Collector> group, int64_t delay = 0) {
    random_ = std::make_unique<common::FixedRandom>(std::vector<int64_t>{delay});
    AddCollectTasks(*scheduler_, 0, {funcs::FuncsAndInterval{std::move(group), interval}},
                    counters_, *random_, [this](std::vector<MetricValue> records) {
                      std::lock_guard<std::mutex> lock(mu_);
                      sunk_.insert(sunk_.end(), records.begin(), records.end());
                    });
    start_ = clock_.Monotonic();
    scheduler_->Start();
  }
  // Moves the clock a second at a time, letting every pass that falls due run before the next.
  void Step(absl::Duration by) {
    for (absl::Duration d = absl::ZeroDuration(); d < by; d += absl::Seconds(1)) {
      clock_.Advance(absl::Seconds(1));
      scheduler_->RunDue();
    }
  }
  // A collector that notes when its pass began (seconds since the start) and returns `records`.
  Collector Noting(std::vector<MetricValue> records = {}) {
    return {"agent/funcs.Noting", [this, records] {
              std::lock_guard<std::mutex> lock(mu_);
              starts_.push_back(absl::ToInt64Seconds(clock_.Monotonic() - start_));
              return std::optional(records);
            }};
  }

  common::testing::TempDir dir_;
  common::ManualClock clock_{absl::FromUnixSeconds(1800000000)};
  stats::Counters counters_;
  std::unique_ptr<common::FixedRandom> random_;
  std::mutex mu_;
  std::vector<MetricValue> sunk_;
  std::vector<int64_t> starts_;
  absl::Duration start_;
  std::unique_ptr<common::Scheduler> scheduler_;
};

TEST_F(CollectTest, PassStampsRecordsAndLogsFailedCollectors) {
  std::vector<Collector> group = {
      {"agent/funcs.Broken", [] { return std::optional<std::vector<MetricValue>>(); }},
      {"agent/funcs.Empty", [] { return std::optional(std::vector<MetricValue>{}); }},
      {"agent/funcs.Slow",
       [this] {
         clock_.Advance(absl::Seconds(3));  // a pass that lasts several seconds
         return std::optional(
             std::vector<MetricValue>{record::NewMetricValue("sys.host.a", 1.25, "gauge"),
                                      record::NewMetricValue("sys.host.b", 2, "gauge", {"k=v"})});
       }},
  };
  const int64_t tick = absl::ToUnixSeconds(clock_.Now());
  int sinks = 0;
  Pass(30, group, clock_, counters_, [&](std::vector<MetricValue> records) {
    ++sinks;
    sunk_ = std::move(records);
  });
  EXPECT_EQ(sinks, 1);  // a pass's records go to the queue together
  ASSERT_EQ(sunk_.size(), 2u);
  for (const MetricValue& m : sunk_) {
    EXPECT_EQ(m.Endpoint, "10.9.8.7");
    EXPECT_EQ(m.Timestamp, tick);  // the pass's start, not its end
    EXPECT_EQ(m.Frequency, 30);
  }
  EXPECT_EQ(sunk_[0].Metric, "sys.host.a");
  EXPECT_EQ(sunk_[1].Tags, "k=v");
  EXPECT_EQ(counters_.BuiltInProcesNum.load(), 2);
  EXPECT_EQ(counters_.BuiltInCurrentLatency.load(), 3000);
  EXPECT_EQ(counters_.BuiltInMaxLatency.load(), 3000);
  EXPECT_EQ(counters_.LastUploadTime.load(), tick + 3);
  // A shorter pass: the latest latency follows, the longest stays.
  Pass(30, {Noting()}, clock_, counters_, [](std::vector<MetricValue>) {});
  EXPECT_EQ(counters_.BuiltInCurrentLatency.load(), 0);
  EXPECT_EQ(counters_.BuiltInMaxLatency.load(), 3000);
  std::string log = LogText();
  EXPECT_THAT(log,
              HasSubstr("[ERROR][cron][collect] items is nil, func name: agent/funcs.Broken\n"));
  EXPECT_THAT(log,
              HasSubstr("[INFO][cron][collect] items length is 0, func name: agent/funcs.Empty\n"));
}

// The first pass comes one second, the random delay (below the interval) and one interval after
// the start; then one every interval.
TEST_F(CollectTest, FirstPassAfterTheDelayThenEveryInterval) {
  struct Case {
    int64_t interval;
    int64_t delay;
    std::vector<int64_t> starts;  // within the first 70 s
  };
  for (const Case& c :
       std::vector<Case>{{30, 7, {38, 68}}, {10, 0, {11, 21, 31, 41, 51, 61}}, {1, 5, {2, 3, 4}}}) {
    SCOPED_TRACE(c.interval);
    NewScheduler();
    StartGroup(c.interval, {Noting()}, c.delay);
    Step(absl::Seconds(c.interval == 1 ? 4 : 70));
    EXPECT_EQ(starts_, c.starts);
    // Intn is asked for a delay below the interval.
    EXPECT_THAT(random_->ranges(), ElementsAre(c.interval));
  }
}

TEST_F(CollectTest, LongPassDropsAllButOneTick) {
  int pass = 0;
  Collector slow = {"agent/funcs.Slow", [&] {
                      {
                        std::lock_guard<std::mutex> lock(mu_);
                        starts_.push_back(absl::ToInt64Seconds(clock_.Monotonic() - start_));
                      }
                      // The first pass lasts 25 s: the ticks at +21 and +31 fall inside it.
                      if (pass++ == 0) clock_.Advance(absl::Seconds(25));
                      return std::optional(std::vector<MetricValue>{});
                    }};
  StartGroup(10, {slow});
  Step(absl::Seconds(45));  // 70 s in all, with the 25 s of the long pass
  EXPECT_THAT(starts_, ElementsAre(11, 36, 41, 51, 61));
  // Only empty lists: nothing was queued and the upload time did not move.
  EXPECT_TRUE(sunk_.empty());
  EXPECT_EQ(counters_.LastUploadTime.load(), 0);
}

TEST_F(CollectTest, WallClockStepKeepsTheScheduleAndMovesOnlyTheStamps) {
  // The host's time is set back or forward an hour during the first pass, which lasts 2 s.
  for (absl::Duration step : {absl::Hours(-1), absl::Hours(1)}) {
    SCOPED_TRACE(absl::FormatDuration(step));
    NewScheduler();
    int pass = 0;
    int64_t first_latency = -1;
    Collector stepping = {"agent/funcs.Step", [&] {
                            {
                              std::lock_guard<std::mutex> lock(mu_);
                              starts_.push_back(absl::ToInt64Seconds(clock_.Monotonic() - start_));
                            }
                            if (pass == 0) {
                              clock_.StepWall(step);
                              clock_.Advance(absl::Seconds(2));
                            }
                            if (pass == 1) first_latency = counters_.BuiltInCurrentLatency.load();
                            ++pass;
                            return std::optional(std::vector<MetricValue>{
                                record::NewMetricValue("sys.host.a", 1, "gauge")});
                          }};
    const int64_t wall0 = absl::ToUnixSeconds(clock_.Now());
    StartGroup(10, {stepping});
    Step(absl::Seconds(31));
    scheduler_->Stop();
    // One pass every 10 s of elapsed time.
    EXPECT_THAT(starts_, ElementsAre(11, 21, 31));
    // The first pass took 2 s, whatever the wall clock did meanwhile.
    EXPECT_EQ(first_latency, 2000);
    // Stamps are wall time, the step included from the second pass on.
    const int64_t step_s = absl::ToInt64Seconds(step);
    std::vector<int64_t> stamps;
    for (const MetricValue& m : sunk_) stamps.push_back(m.Timestamp);
    EXPECT_THAT(stamps, ElementsAre(wall0 + 11, wall0 + 21 + step_s, wall0 + 31 + step_s));
  }
}

// Quick groups of the same interval and first pass share one pass on the scheduler's timer
// thread and reach the queue in one put that does not wait; what the queue has no room for is
// put by a worker, after the quick records and before the next pass. Other groups run on workers.
TEST_F(CollectTest, QuickGroupsShareAPassOnTheTimerAndAWorkerPutsTheRest) {
  std::thread::id timer;  // the thread of the first quick pass
  std::vector<std::thread::id> quick_threads, slow_threads;
  auto collector = [&](const char* name, const char* metric, std::vector<std::thread::id>* ids) {
    return Collector{name, [&, metric, ids] {
                       std::lock_guard<std::mutex> lock(mu_);
                       ids->push_back(std::this_thread::get_id());
                       return std::optional(
                           std::vector<MetricValue>{record::NewMetricValue(metric, 1, "gauge"),
                                                    record::NewMetricValue(metric, 2, "gauge")});
                     }};
  };
  std::vector<funcs::FuncsAndInterval> groups = {
      {{collector("agent/funcs.Cpu", "sys.host.cpu", &quick_threads)}, 1, true},
      {{collector("agent/funcs.Top", "sys.host.top", &slow_threads)}, 1, false},
      {{collector("agent/funcs.Mem", "sys.host.mem", &quick_threads)}, 1, true},
  };
  std::vector<size_t> tried;     // sizes handed to the put that does not wait
  size_t room = 100;             // what that put takes
  std::vector<std::string> put;  // metric names in the order they reached the queue
  random_ = std::make_unique<common::FixedRandom>(std::vector<int64_t>{0, 0, 0});
  AddCollectTasks(
      *scheduler_, 0, groups, counters_, *random_,
      [this, &put](const std::vector<MetricValue>& records) {
        std::lock_guard<std::mutex> lock(mu_);
        for (const MetricValue& m : records) put.push_back(m.Metric + "/worker");
      },
      [this, &put, &tried, &room](std::vector<MetricValue> records) {
        std::lock_guard<std::mutex> lock(mu_);
        tried.push_back(records.size());
        const size_t n = std::min(room, records.size());
        for (size_t i = 0; i < n; ++i) put.push_back(records[i].Metric);
        return std::vector<MetricValue>(records.begin() + static_cast<std::ptrdiff_t>(n),
                                        records.end());
      });
  scheduler_->Start();
  // Moves the clock a second on and waits until the passes of `passes` seconds are all put (the
  // timer is woken by the clock; the worker's runs end on their own).
  auto second = [&](size_t passes) {
    clock_.Advance(absl::Seconds(1));
    ASSERT_TRUE(common::testing::Eventually([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return put.size() == 6 * passes && slow_threads.size() == passes;
    }));
  };
  clock_.Advance(absl::Seconds(1));  // +1 s: nothing due yet
  second(1);                         // +2 s: the first passes
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_THAT(tried, ElementsAre(4u));  // both quick groups in one put
    ASSERT_EQ(quick_threads.size(), 2u);
    EXPECT_EQ(quick_threads[0], quick_threads[1]);
    timer = quick_threads[0];
    ASSERT_EQ(slow_threads.size(), 1u);
    EXPECT_NE(slow_threads[0], timer);
    room = 1;  // the next quick put finds room for one record
  }
  second(2);  // +3 s
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(quick_threads.size(), 4u);
  EXPECT_EQ(quick_threads[2], timer);
  EXPECT_EQ(quick_threads[3], timer);
  EXPECT_THAT(tried, ElementsAre(4u, 4u));
  // The pass of +3 s: one record put at once, the other three by a worker, in order.
  std::vector<std::string> quick_of_second;
  for (size_t i = 6; i < put.size(); ++i) {
    if (put[i].rfind("sys.host.top", 0) != 0) quick_of_second.push_back(put[i]);
  }
  EXPECT_THAT(quick_of_second, ElementsAre("sys.host.cpu", "sys.host.cpu/worker",
                                           "sys.host.mem/worker", "sys.host.mem/worker"));
  EXPECT_EQ(counters_.BuiltInProcesNum.load(), 12);
}

// The rest of a quick pass waits for a worker run; when the scheduler stops first, that run is
// dropped, and the records are handed to the sink afterwards (with the group's after_put hook),
// in order, once.
TEST_F(CollectTest, TheRestOfAQuickPassLeftByAStopIsHandedOverAfterIt) {
  // One worker, held until the stop by a run that waits on the stop flag: the run handed the
  // rest of the quick pass cannot begin before the stop.
  common::Scheduler s(common::Scheduler::Options{&clock_, {1}});
  std::atomic<bool> holding{false};
  s.Add({"hold", 0, common::Scheduler::Cadence::kAfterRun, absl::ZeroDuration(),
         [] { return absl::Hours(1); },
         [&] {
           holding.store(true);
           s.clock().SleepFor(absl::Hours(1), s.stop_flag());
           return true;
         }});
  int after_put = 0;
  std::vector<funcs::FuncsAndInterval> groups = {
      {{Collector{"agent/funcs.Load",
                  [] {
                    return std::optional(
                        std::vector<MetricValue>{record::NewMetricValue("sys.host.a", 1, "gauge"),
                                                 record::NewMetricValue("sys.host.b", 2, "gauge")});
                  },
                  [&after_put] { ++after_put; }}},
       1,
       true},
  };
  std::atomic<int> tried{0};
  random_ = std::make_unique<common::FixedRandom>(std::vector<int64_t>{0});
  std::function<void()> hand_over = AddCollectTasks(
      s, 0, groups, counters_, *random_,
      [this](std::vector<MetricValue> records) {
        std::lock_guard<std::mutex> lock(mu_);
        sunk_.insert(sunk_.end(), records.begin(), records.end());
      },
      [&tried](std::vector<MetricValue> records) {
        tried.fetch_add(1);
        return records;  // a closed queue takes nothing
      });
  s.Start();
  ASSERT_TRUE(common::testing::Eventually([&] { return holding.load(); }));
  clock_.Advance(absl::Seconds(2));  // the first pass, on the timer
  ASSERT_TRUE(common::testing::Eventually([&] { return tried.load() == 1; }));
  s.Stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_TRUE(sunk_.empty());  // no worker ran it
  }
  EXPECT_EQ(after_put, 0);
  hand_over();
  hand_over();  // nothing left: nothing more
  std::vector<std::string> metrics;
  for (const MetricValue& m : sunk_) metrics.push_back(m.Metric);
  EXPECT_THAT(metrics, ElementsAre("sys.host.a", "sys.host.b"));
  EXPECT_EQ(after_put, 1);
}

TEST_F(CollectTest, DisabledTransferStartsNothing) {
  config::Edit([](config::GlobalConfig& c) { c.Transfer->Enabled = false; });
  StartGroup(1, {Noting()});
  Step(absl::Seconds(5));
  EXPECT_TRUE(starts_.empty());
  EXPECT_EQ(scheduler_->runs("collect.agent/funcs.Noting"), 0);
  EXPECT_THAT(LogText(), HasSubstr("[WARN][cron][Collect] transfer is disable\n"));
}

}  // namespace
}  // namespace agent::cron
