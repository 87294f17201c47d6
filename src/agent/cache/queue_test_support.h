// SPDX-License-Identifier: Apache-2.0
// The fixture of the send queue's tests: a queue (and its spool) against the stand-in upstream
// over loopback gRPC, with a manual clock and no random pauses, and the records they send.
#ifndef AGENT_CACHE_QUEUE_TEST_SUPPORT_H_
#define AGENT_CACHE_QUEUE_TEST_SUPPORT_H_

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "agent/cache/env.h"
#include "agent/cache/queue.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "agent/grpc/upstream.h"
#include "common/clock.h"
#include "common/random.h"
#include "common/scheduler.h"
#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log.h"
#include "framework/metrics/gauge.h"
#include "framework/nameservice/name_container.h"
#include "gtest/gtest.h"
#include "tests/support/upstream.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::cache {

inline record::MetricValue Record(int i) {
  return {"sys.host.loadavg1min", "127.0.0.2", "", 0.5 + i, 1765786965, "gauge", 60};
}

// How long (bounded) the tests wait for what the queue's threads do.
constexpr common::testing::Poll kPoll{.limit = std::chrono::seconds(15),
                                      .every = std::chrono::milliseconds(5)};

class QueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = test_support::StartUpstream().release();
    ASSERT_NE(sim_, nullptr);
  }
  static void TearDownTestSuite() { delete sim_; }

  void SetUp() override {
    framework::log::Options log{dir_.Join("log"), "q", ".log", 50, "INFO", nullptr};
    ASSERT_TRUE(framework::log::OpenLogger(log).ok());
    framework::log::ResetRepeatLimits();
    sim_->FailNext(0);
    sim_->SetDelay(absl::ZeroDuration());
    UseConfig(/*size=*/100, /*resend=*/true, /*gray=*/"");
  }
  void TearDown() override { framework::log::Shutdown(); }

  void UseConfig(int64_t size, bool resend, const std::string& gray) {
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "127.0.0.2";
    cfg->Transfer = config::TransferConfig{sim_->address(), "", gray, true, 60, 5, "0123456789"};
    cfg->Package = config::PackageConfig{size, 1, 1000};
    cfg->Resender =
        config::ResenderConfig{resend, 60, 3600, dir_.Join("spool"), dir_.Join("spool-gray")};
    config::Publish(cfg);
  }
  std::string LogText() {
    framework::log::Shutdown();
    std::string text = common::testing::ReadAllFiles(dir_.Join("log"));
    framework::log::Options log{dir_.Join("log"), "q", ".log", 50, "INFO", nullptr};
    EXPECT_TRUE(framework::log::OpenLogger(log).ok());
    return text;
  }
  // A send queue (and its spool) on `clock` and `random` (the fixture's by default).
  std::unique_ptr<ReceiveData> Make(int64_t queue_len, common::Clock* clock = nullptr,
                                    common::Random* random = nullptr) {
    env_ = Env{&counters_, &up_, clock != nullptr ? clock : &clock_,
               random != nullptr ? random : &random_, nullptr};
    spool_ = std::make_unique<Spool>(env_);
    return std::make_unique<ReceiveData>(env_, *spool_, queue_len);
  }
  // The queue's drain task on a scheduler of its own (real time, one worker); it stops when the
  // returned scheduler goes, which must be before the queue does.
  static std::unique_ptr<common::Scheduler> StartDrain(ReceiveData& rd) {
    auto scheduler = std::make_unique<common::Scheduler>(common::Scheduler::Options{});
    rd.AddDrainTask(*scheduler, 0);
    scheduler->Start();
    return scheduler;
  }
  // One send of a one-record batch.
  void SendOne(ReceiveData& rd) {
    rd.appendData(Record(0));
    rd.sendData();
  }
  // Every line of the spool directory, sorted.
  std::vector<std::string> SpoolLines() {
    std::vector<std::string> lines;
    for (const std::string& name : dir_.List("spool")) {
      for (absl::string_view l : absl::StrSplit(
               common::testing::ReadAll(dir_.Join("spool/" + name)), '\n', absl::SkipEmpty())) {
        lines.emplace_back(l);
      }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  static std::vector<std::string> RecordLines(std::initializer_list<int> ids) {
    std::vector<std::string> out;
    for (int i : ids) out.push_back(record::ToJson(Record(i)));
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline upstream_sim::UpstreamSim* sim_ = nullptr;
  common::testing::TempDir dir_;
  common::ManualClock clock_{absl::FromUnixSeconds(1800000000), /*advance_on_sleep=*/true};
  common::FixedRandom random_{{0}};
  stats::Counters counters_;
  framework::nameservice::NameContainer names_;
  framework::metrics::Registry registry_;
  rpc::Upstream up_{counters_, names_, registry_};
  Env env_;
  std::unique_ptr<Spool> spool_;
};

}  // namespace agent::cache

#endif  // AGENT_CACHE_QUEUE_TEST_SUPPORT_H_
