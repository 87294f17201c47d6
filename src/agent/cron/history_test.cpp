// SPDX-License-Identifier: Apache-2.0
#include "agent/cron/history.h"

#include <map>
#include <string>
#include <thread>

#include "agent/config/config.h"
#include "agent/funcs/cpu.h"
#include "agent/funcs/disk.h"
#include "agent/funcs/net.h"
#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "gtest/gtest.h"

namespace agent::cron {
namespace {

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    funcs::ResetCpuHistoryForTest();
    funcs::ResetDiskHistoryForTest();
    funcs::ResetNetHistoryForTest();
  }
  void TearDown() override {
    config::Publish(std::make_shared<config::GlobalConfig>());
  }
};

TEST_F(HistoryTest, InterfaceRefresherWritesBackItsDefaultAndFollowsReloads) {
  common::testing::TempDir root;
  root.WriteFile("proc/net/dev", "h\nh\n eth0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Interval = config::IntervalConfig{};
  cfg->Interval->Net = 0;
  cfg->Interval->Cpu = 7;
  config::Publish(cfg);
  common::ManualClock clock(absl::FromUnixSeconds(1700000000), /*advance_on_sleep=*/true);
  HistoryOptions o{&clock, 2, root.Join("proc"), root.Join("sys")};
  RunIfaceHistory(o);
  EXPECT_EQ(clock.slept(), absl::Seconds(120));
  EXPECT_EQ(config::Config()->interval().Net, 60);
  EXPECT_EQ(config::Config()->interval().Cpu, 7);  // the rest of the record is kept
  EXPECT_EQ(funcs::NetDelta("eth0", funcs::NetTS), 60);

  // A reload with another period takes effect at the next sleep.
  config::Update([](config::GlobalConfig& c) { c.Interval->Net = 5; });
  o.max_passes = 1;
  RunIfaceHistory(o);
  EXPECT_EQ(clock.slept(), absl::Seconds(125));

  // Without an "interval" section the default is written back too.
  config::Publish(std::make_shared<config::GlobalConfig>());
  RunIfaceHistory(o);
  EXPECT_EQ(config::Config()->interval().Net, 60);
}

TEST_F(HistoryTest, SecondLoopKeepsCpuAndDiskSamplesOfThisMachine) {
  common::ManualClock clock(absl::Now(), /*advance_on_sleep=*/true);
  RunSecondHistory(HistoryOptions{&clock, 2});
  EXPECT_EQ(clock.slept(), absl::Seconds(2));
  EXPECT_TRUE(funcs::CpuPrepared());
  std::array<std::optional<funcs::ProcStat>, 2> kept = funcs::GetProcStats();
  ASSERT_TRUE(kept[0].has_value());
  EXPECT_EQ(kept[0]->Cpus.count("cpu"), 1u);
  // Every device that has been read is in the history, with two samples a second apart: the
  // first reading counts (nothing else has run before it), and any machine running this has read
  // its own disk, so an empty history is a failure, not a pass.
  std::map<std::string, funcs::DiskPair> disks = funcs::GetDiskStats();
  ASSERT_FALSE(disks.empty());
  for (const auto& [device, pair] : disks) {
    ASSERT_TRUE(pair.first && pair.second) << device;
    EXPECT_EQ(pair.first->TS - pair.second->TS, absl::Seconds(1)) << device;
  }
}

}  // namespace
}  // namespace agent::cron
