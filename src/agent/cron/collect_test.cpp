// SPDX-License-Identifier: Apache-2.0
#include "agent/cron/collect.h"

#include "agent/config/config.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::cron {
namespace {

using funcs::Collector;
using funcs::MetricValue;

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
  }
  void TearDown() override { framework::log::Shutdown(); }
  std::string LogText() {
    framework::log::Shutdown();
    return common::testing::ReadAllFiles(dir_.Join("log"));
  }

  common::testing::TempDir dir_;
  common::ManualClock clock_{absl::FromUnixSeconds(1800000000), /*advance_on_sleep=*/true};
  std::vector<MetricValue> sunk_;
  std::vector<absl::Time> pass_starts_;
  CollectOptions Options(int64_t passes, std::vector<int64_t> random = {0}) {
    random_ = std::make_unique<common::FixedRandom>(std::move(random));
    return CollectOptions{&clock_, random_.get(),
                          [this](MetricValue m) { sunk_.push_back(std::move(m)); }, passes};
  }
  std::unique_ptr<common::FixedRandom> random_;
};

TEST_F(CollectTest, PassStampsRecordsAndLogsFailedCollectors) {
  int64_t before = BuiltInProcesNum.load();
  std::vector<Collector> group = {
      {"agent/funcs.Broken", [] { return std::optional<std::vector<MetricValue>>(); }},
      {"agent/funcs.Empty", [] { return std::optional(std::vector<MetricValue>{}); }},
      {"agent/funcs.Slow",
       [this] {
         pass_starts_.push_back(clock_.Now());
         clock_.SleepFor(absl::Seconds(3));  // a pass that lasts several seconds
         return std::optional(
             std::vector<MetricValue>{funcs::NewMetricValue("sys.host.a", 1.25, "gauge"),
                                      funcs::NewMetricValue("sys.host.b", 2, "gauge", {"k=v"})});
       }},
  };
  collect(30, group, Options(1, {7}));
  ASSERT_EQ(sunk_.size(), 2u);
  // Random delay of 7 s, then the first tick one interval later.
  const int64_t tick = 1800000000 + 7 + 30;
  for (const MetricValue& m : sunk_) {
    EXPECT_EQ(m.Endpoint, "10.9.8.7");
    EXPECT_EQ(m.Timestamp, tick);  // the tick's time, not the end of the pass
    EXPECT_EQ(m.Frequency, 30);
  }
  EXPECT_EQ(sunk_[0].Metric, "sys.host.a");
  EXPECT_EQ(sunk_[1].Tags, "k=v");
  EXPECT_EQ(BuiltInProcesNum.load(), before + 2);
  EXPECT_EQ(BuiltInCurrentLatency.load(), 3000);
  EXPECT_GE(BuiltInMaxLatency.load(), 3000);
  EXPECT_EQ(LastUploadTime.load(), tick + 3);
  std::string log = LogText();
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "[ERROR][cron][collect] items is nil, func name: agent/funcs.Broken\n"));
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "[INFO][cron][collect] items length is 0, func name: agent/funcs.Empty\n"));
}

TEST_F(CollectTest, LongPassDropsAllButOneTick) {
  int pass = 0;
  std::vector<Collector> group = {{"agent/funcs.Slow", [&] {
                                     pass_starts_.push_back(clock_.Now());
                                     // The first pass lasts 25 s: the ticks at +20 and +30 fall
                                     // inside it.
                                     if (pass++ == 0) clock_.SleepFor(absl::Seconds(25));
                                     return std::optional(std::vector<MetricValue>{});
                                   }}};
  collect(10, group, Options(4));
  const absl::Time start = absl::FromUnixSeconds(1800000000);
  EXPECT_THAT(pass_starts_,
              ::testing::ElementsAre(start + absl::Seconds(10), start + absl::Seconds(35),
                                     start + absl::Seconds(40), start + absl::Seconds(50)));
  // Only empty lists: nothing was queued and the upload time did not move.
  EXPECT_TRUE(sunk_.empty());
}

TEST_F(CollectTest, WallClockStepKeepsTheScheduleAndMovesOnlyTheStamps) {
  // The host's time is set back or forward an hour during the first pass, which lasts 2 s.
  for (absl::Duration step : {absl::Hours(-1), absl::Hours(1)}) {
    SCOPED_TRACE(absl::FormatDuration(step));
    sunk_.clear();
    std::vector<absl::Duration> mono;
    int64_t first_latency = -1;
    int pass = 0;
    std::vector<Collector> group = {{"agent/funcs.Step", [&] {
                                       mono.push_back(clock_.Monotonic());
                                       if (pass == 0) {
                                         clock_.StepWall(step);
                                         clock_.SleepFor(absl::Seconds(2));
                                       }
                                       if (pass == 1) first_latency = BuiltInCurrentLatency.load();
                                       ++pass;
                                       return std::optional(std::vector<MetricValue>{
                                           funcs::NewMetricValue("sys.host.a", 1, "gauge")});
                                     }}};
    const absl::Duration mono0 = clock_.Monotonic();
    const int64_t wall0 = absl::ToUnixSeconds(clock_.Now());
    collect(10, group, Options(3));
    // One pass every 10 s of elapsed time.
    EXPECT_THAT(mono, ::testing::ElementsAre(mono0 + absl::Seconds(10), mono0 + absl::Seconds(20),
                                             mono0 + absl::Seconds(30)));
    // The first pass took 2 s, whatever the wall clock did meanwhile.
    EXPECT_EQ(first_latency, 2000);
    // Stamps are wall time, the step included from the second pass on.
    const int64_t step_s = absl::ToInt64Seconds(step);
    std::vector<int64_t> stamps;
    for (const MetricValue& m : sunk_) stamps.push_back(m.Timestamp);
    EXPECT_THAT(stamps,
                ::testing::ElementsAre(wall0 + 10, wall0 + 20 + step_s, wall0 + 30 + step_s));
    EXPECT_EQ(LastUploadTime.load(), wall0 + 30 + step_s);
  }
}

TEST_F(CollectTest, IntervalOneHasNoDelay) {
  std::vector<Collector> group = {{"agent/funcs.Now", [&] {
                                     pass_starts_.push_back(clock_.Now());
                                     return std::optional(std::vector<MetricValue>{});
                                   }}};
  collect(1, group, Options(2, {5}));
  EXPECT_THAT(pass_starts_, ::testing::ElementsAre(absl::FromUnixSeconds(1800000001),
                                                   absl::FromUnixSeconds(1800000002)));
}

TEST_F(CollectTest, DisabledTransferStartsNothing) {
  config::Update([](config::GlobalConfig& c) { c.Transfer->Enabled = false; });
  int64_t before = BuiltInProcesNum.load();
  Collect(funcs::BuildMappers());
  absl::SleepFor(absl::Milliseconds(100));
  EXPECT_EQ(BuiltInProcesNum.load(), before);
  EXPECT_THAT(LogText(), ::testing::HasSubstr("[WARN][cron][Collect] transfer is disable\n"));
}

TEST(BuildMappersTest, IntervalsBelowOneAreSixty) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Interval = config::IntervalConfig{0, 0, 0, 0, 0, 0};
  config::Publish(cfg);
  std::vector<funcs::FuncsAndInterval> mappers = funcs::BuildMappers();
  // The groups whose collectors exist, in table order.
  std::vector<std::string> names;
  for (const auto& group : mappers) {
    EXPECT_EQ(group.Interval, 60);
    names.push_back(GetFunctionName(group.Fs[0]));
  }
  EXPECT_EQ(
      names,
      (std::vector<std::string>{
          "agent/funcs.PortMetrics", "agent/funcs.IOStatsMetrics", "agent/funcs.Top",
          "agent/funcs.LoadAvgMetrics", "agent/funcs.MemMetrics", "agent/funcs.CpuMetrics",
          "agent/funcs.NetMetrics", "agent/funcs.DfMetrics", "agent/funcs.AgentMetrics",
          "agent/funcs.ProcessPercent", "agent/funcs.AgentAddrResolution", "agent/funcs.AgentRetry",
          "agent/funcs.FilledDataMetrics", "agent/funcs.KernelLog", "agent/funcs.OpenFileNum"}));
  std::vector<std::string> first_group;
  for (const auto& f : mappers[0].Fs) first_group.push_back(GetFunctionName(f));
  EXPECT_EQ(first_group,
            (std::vector<std::string>{"agent/funcs.PortMetrics", "agent/funcs.ProcessMetricsSafe",
                                      "agent/funcs.ProcessStatus"}));
  // Each group takes its own interval: cpu, net, mem, load, diskio, agent.
  cfg = std::make_shared<config::GlobalConfig>();
  cfg->Interval = config::IntervalConfig{3, 4, 9, 7, 5, 13};
  cfg->Transfer = config::TransferConfig{};
  cfg->Transfer->Interval = 11;
  config::Publish(cfg);
  std::vector<int64_t> intervals;
  for (const auto& group : funcs::BuildMappers()) intervals.push_back(group.Interval);
  EXPECT_EQ(intervals,
            (std::vector<int64_t>{11, 5, 11, 7, 9, 3, 4, 11, 13, 11, 11, 11, 11, 11, 11}));
}

}  // namespace
}  // namespace agent::cron
