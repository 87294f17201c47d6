// SPDX-License-Identifier: Apache-2.0
#include "agent/cron/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "agent/config/config.h"
#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "gtest/gtest.h"

namespace agent::cron {
namespace {

class HistoryTest : public ::testing::Test {
 protected:
  void TearDown() override { config::Publish(std::make_shared<config::GlobalConfig>()); }
};

// Each pause is read anew after every refresh; a value below 1 is written back as its default,
// the rest of the record kept.
TEST_F(HistoryTest, PausesWriteBackTheirDefaultsAndFollowReloads) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Interval = config::IntervalConfig{};
  cfg->Interval->Cpu = 7;
  config::Publish(cfg);
  EXPECT_EQ(IfaceRefreshPauseStoringDefault(), absl::Seconds(60));
  EXPECT_EQ(SelfCpuRefreshPauseStoringDefault(), absl::Seconds(10));
  EXPECT_EQ(WatchedCpuRefreshPauseStoringDefault(), absl::Seconds(30));
  EXPECT_EQ(config::Config()->interval().Net, 60);
  EXPECT_EQ(config::Config()->interval().Agent, 10);
  EXPECT_EQ(config::Config()->transfer().Interval, 60);
  EXPECT_EQ(config::Config()->interval().Cpu, 7);

  config::Edit([](config::GlobalConfig& c) {
    c.Interval->Net = 5;
    c.Interval->Agent = 3;
    c.Transfer->Interval = 1;  // half of it would be 0: "ps aux" back to back
  });
  EXPECT_EQ(IfaceRefreshPauseStoringDefault(), absl::Seconds(5));
  EXPECT_EQ(SelfCpuRefreshPauseStoringDefault(), absl::Seconds(3));
  EXPECT_EQ(WatchedCpuRefreshPauseStoringDefault(), absl::Seconds(1));

  // Without the sections the defaults are written back too.
  config::Publish(std::make_shared<config::GlobalConfig>());
  EXPECT_EQ(IfaceRefreshPauseStoringDefault(), absl::Seconds(60));
  EXPECT_EQ(config::Config()->interval().Net, 60);
  EXPECT_EQ(WatchedCpuRefreshPauseStoringDefault(), absl::Seconds(30));
  EXPECT_EQ(config::Config()->transfer().Interval, 60);
}

// The refreshers on this machine: the one-second task keeps CPU and disk samples a second apart,
// the watched-CPU refresh takes no worker while nothing is watched, and a stop ends every task,
// the self-measure's one-second pause included, and joins its threads.
TEST_F(HistoryTest, RefreshersKeepSamplesOfThisMachineAndStop) {
  stats::Counters counters;
  framework::metrics::Registry metrics;
  funcs::Collectors collectors(counters, metrics);
  common::Scheduler scheduler({nullptr, {3}});
  AddHistoryTasks(scheduler, 0, collectors);
  scheduler.Start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (scheduler.runs("history.second") < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(scheduler.runs("history.second"), 2);
  // With no watched name the watched-CPU refresh ran on the timer: the two workers are the
  // self-measure's and the interface refresh's (all were due at the start).
  ASSERT_GE(scheduler.runs("history.watched_cpu"), 1);
  EXPECT_EQ(scheduler.threads(), 3);
  scheduler.Stop();
  EXPECT_EQ(scheduler.threads(), 0);
  EXPECT_EQ(scheduler.runs("history.iface"), 1);

  EXPECT_TRUE(collectors.cpu.Prepared());
  std::array<std::optional<funcs::ProcStat>, 2> kept = collectors.cpu.Samples();
  ASSERT_TRUE(kept[0].has_value());
  EXPECT_EQ(kept[0]->Cpus.count("cpu"), 1u);
  // Every device that has been read is in the history, with two samples about a second apart
  // (the same second's sample is not kept): the first reading counts (nothing else has run
  // before it), and any machine running this has read its own disk, so an empty history is a
  // failure, not a pass.
  std::map<std::string, funcs::DiskPair> disks = collectors.disks.Samples();
  ASSERT_FALSE(disks.empty());
  for (const auto& [device, pair] : disks) {
    ASSERT_TRUE(pair.first && pair.second) << device;
    EXPECT_GE(pair.first->MonoTS - pair.second->MonoTS, absl::Seconds(1)) << device;
  }
}

// A link speed read from /sys that does not return (here a FIFO nobody writes to) holds the
// interface refresh alone: the timer and the one-second samples go on.
TEST_F(HistoryTest, AHeldSysReadHoldsNoSchedule) {
  common::testing::TempDir dir;
  dir.WriteFile("proc/net/dev",
                "Inter-|   Receive                            |  Transmit\n"
                " face |bytes packets errs drop fifo frame compressed multicast|bytes packets"
                " errs drop fifo colls carrier compressed\n"
                "  eth0: 100 2 0 0 0 0 0 0 200 3 0 0 0 0 0 0\n");
  std::filesystem::create_directories(dir.Join("sys/class/net/eth0"));
  const std::string speed = dir.Join("sys/class/net/eth0/speed");
  ASSERT_EQ(::mkfifo(speed.c_str(), 0600), 0);
  stats::Counters counters;
  framework::metrics::Registry metrics;
  funcs::Collectors collectors(counters, metrics,
                               {.proc_root = dir.Join("proc"), .sys_root = dir.Join("sys")});
  common::Scheduler scheduler({nullptr, {3}});
  AddHistoryTasks(scheduler, 0, collectors);
  scheduler.Start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (scheduler.runs("history.second") < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(scheduler.runs("history.second"), 3);
  EXPECT_EQ(scheduler.runs("history.iface"), 0);
  // A writer lets the read end; then the stop.
  const int fd = ::open(speed.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "1000\n", 5), 5);
  ::close(fd);
  scheduler.Stop();
  EXPECT_EQ(scheduler.runs("history.iface"), 1);
}

// The kernel-log watcher holds no thread while no rules have come; the first rules start it at
// once (not at the look a minute), and it follows the log until the stop.
TEST_F(HistoryTest, KernelLogWatcherStartsWhenTheFirstRulesComeAndNotBefore) {
  common::testing::TempDir dir;
  const std::string log = dir.Join("messages");
  std::ofstream(log) << "Jun 15 10:00:00 h kernel: Out of memory: a\n";
  stats::Counters counters;
  framework::metrics::Registry metrics;
  funcs::Collectors collectors(counters, metrics);
  common::Scheduler scheduler({nullptr, {1}});
  AddKernelLogWatcher(scheduler, 0, collectors, dir.path(), log);
  scheduler.Start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (scheduler.runs("klog.watch") < 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(scheduler.runs("klog.watch"), 1);  // the first look, without rules: no run
  EXPECT_EQ(scheduler.threads(), 1);           // the timer alone

  auto rules = std::make_shared<config::KlogConfs>();
  config::KlogConf& rule = rules->emplace_back();
  rule.Name = "Out of memory";
  rule.ShortName = "oom";
  rule.Pattern = config::CompileKlogPattern(rule.Name, &rule.PatternError);
  collectors.klog_rules.Publish(rules);
  collectors.klog_rules.SetInited(true);
  int64_t matched = 0;
  while (matched == 0 && std::chrono::steady_clock::now() < end) {
    for (const auto& [name, n] : collectors.klog_alarm.Take()) matched += n;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(matched, 1);
  EXPECT_EQ(scheduler.threads(), 2);  // the follower's
  scheduler.Stop();
  EXPECT_EQ(scheduler.threads(), 0);
  EXPECT_EQ(scheduler.runs("klog.watch"), 2);
}

}  // namespace
}  // namespace agent::cron
