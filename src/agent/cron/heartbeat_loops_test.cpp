// SPDX-License-Identifier: Apache-2.0
// The heartbeat tasks against the stand-in RozavErovor service (in process, real gRPC on
// loopback), on a manual clock.
#include "agent/cron/heartbeat_loops.h"

#include "agent/config/config.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log_capture.h"
#include "framework/metrics/gauge.h"
#include "framework/nameservice/name_container.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/upstream.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::cron {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    upstream_sim::Options options;
    options.klog_file = dir_.WriteFile("klog.json", "[]");
    sim_ = test_support::StartUpstream(options);
    ASSERT_NE(sim_, nullptr);
    UseAliveInterval(30);
    const std::string addr = sim_->address();
    const size_t colon = addr.rfind(':');
    ::nameservice::NameNodeContent node;
    node.set_ip(addr.substr(0, colon));
    node.set_port(static_cast<uint32_t>(std::stoi(addr.substr(colon + 1))));
    names_.SetNameBatch("heartbeatns", {"/ns/heartbeatns/node"}, {node});
  }
  void TearDown() override { scheduler_.Stop(); }

  static void UseAliveInterval(int64_t seconds) {
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "10.1.1.1";
    cfg->Heartbeat = config::HeartbeatConfig{"", "", true, 60, 5, seconds};
    config::Publish(cfg);
  }
  // Moves the clock a second at a time, letting every run that falls due happen.
  void Step(int seconds) {
    for (int s = 0; s < seconds; ++s) {
      clock_.Advance(absl::Seconds(1));
      scheduler_.RunDue();
    }
  }

  common::testing::TempDir dir_;
  framework::log::LogCapture log_;
  std::unique_ptr<upstream_sim::UpstreamSim> sim_;
  stats::Counters counters_;
  framework::nameservice::NameContainer names_;
  framework::metrics::Registry registry_;
  rpc::Upstream up_{counters_, names_, registry_};
  common::ManualClock clock_{absl::FromUnixSeconds(1700000000)};
  common::Scheduler scheduler_{{&clock_, {2}}};
};

// The version is reported once a second, the first a second after the start, until one report
// is taken; then never again.
TEST_F(HeartbeatTest, VersionReportsUntilTheFirstSuccess) {
  sim_->FailNext(2);
  AddHeartbeatTasks(scheduler_, 0, up_);
  scheduler_.Start();
  std::vector<int> calls;
  for (int s = 0; s < 6; ++s) {
    Step(1);
    calls.push_back(sim_->CallCount(upstream_sim::kReportVersionMethod));
  }
  EXPECT_THAT(calls, ElementsAre(1, 2, 3, 3, 3, 3));
  EXPECT_EQ(sim_->VersionRequests().back().version(), "2.4.1");
  EXPECT_EQ(scheduler_.runs("heartbeat.version"), 3);
}

// Signals come one interval after the start and after each other; the count starts again from 1
// after 518400 signals, which is told once.
TEST_F(HeartbeatTest, AliveSignalsAndTheCountAfterAYear) {
  AliveSignal alive(up_, /*count=*/518399);
  alive.Send(absl::Seconds(30));
  alive.Send(absl::Seconds(30));
  std::vector<tessel3::HeartbeatAliveRequest> sent = sim_->AliveRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].count(), 518400);
  EXPECT_EQ(sent[1].count(), 1);
  EXPECT_EQ(alive.count(), 1);
  const std::string log = log_.Text();
  const std::string reset =
      "[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!";
  size_t at = log.find(reset);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(log.find(reset, at + 1), std::string::npos);
  EXPECT_THAT(log, HasSubstr("[cron][UpdateHeartbeatAlive] Count 1 alive signal got response, "
                             "timestamp: "));
  EXPECT_THAT(log, HasSubstr(", duration:30000000000\n"));

  // The task: every alive interval (30 s here; below 1 means 60).
  struct Case {
    int64_t configured;
    std::vector<int> signals;  // after 29, 30, 59, 60 s
  };
  for (const Case& c : {Case{30, {0, 1, 1, 2}}, Case{0, {0, 0, 0, 1}}}) {
    SCOPED_TRACE(c.configured);
    UseAliveInterval(c.configured);
    common::Scheduler scheduler({&clock_, {1}});
    AddHeartbeatTasks(scheduler, 0, up_);
    scheduler.Start();
    const size_t before = sim_->AliveRequests().size();
    std::vector<int> signals;
    for (int s = 1; s <= 60; ++s) {
      clock_.Advance(absl::Seconds(1));
      scheduler.RunDue();
      if (s == 29 || s == 30 || s == 59 || s == 60) {
        signals.push_back(static_cast<int>(sim_->AliveRequests().size() - before));
      }
    }
    scheduler.Stop();
    EXPECT_EQ(signals, c.signals);
  }
}

}  // namespace
}  // namespace agent::cron
