// SPDX-License-Identifier: Apache-2.0
// The fixture of the disk spool's tests: a spool against a real gRPC upstream (the stand-in, in
// process) on loopback, with a manual clock so that the resender's pauses of up to 32 s pass at
// once, and the records it stores.
#ifndef AGENT_CACHE_SPOOL_TEST_SUPPORT_H_
#define AGENT_CACHE_SPOOL_TEST_SUPPORT_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "agent/cache/env.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "agent/grpc/upstream.h"
#include "common/clock.h"
#include "common/random.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log_capture.h"
#include "framework/metrics/gauge.h"
#include "framework/nameservice/name_container.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/upstream.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::cache {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int64_t kT0 = 1700000000;
constexpr int64_t kSplit = 300;
constexpr int64_t kRetention = 1000000;
// A runaway resender (a bug keeping it on a file) is cut off after this many pauses.
constexpr int kMaxSleeps = 2000;

// A manual clock whose sleeps move time at once and can run a test's hook (the n-th sleep, from
// 1), so a test can change the upstream at a chosen point of a pass without threads.
class HookClock : public common::Clock {
 public:
  HookClock() : inner_(absl::FromUnixSeconds(kT0), /*advance_on_sleep=*/true) {}
  absl::Time Now() override { return inner_.Now(); }
  absl::Duration Monotonic() override { return inner_.Monotonic(); }
  bool SleepFor(absl::Duration d, common::StopFlag& stop) override {
    if (stop.raised()) return false;
    SleepFor(d);
    return true;
  }
  void SleepFor(absl::Duration d) override {
    inner_.SleepFor(d);
    std::function<void(int)> hook;
    int n = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = ++sleeps_;
      hook = hook_;
    }
    if (n > kMaxSleeps && runaway_ != nullptr) runaway_->Raise();
    if (hook) hook(n);
  }
  void Advance(absl::Duration d) { inner_.Advance(d); }
  void StepWall(absl::Duration d) { inner_.StepWall(d); }
  // Raised when a runaway resender passes kMaxSleeps.
  void SetRunawayStop(common::StopFlag* stop) { runaway_ = stop; }
  void SetHook(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }
  int sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  common::ManualClock inner_;
  std::mutex mu_;
  int sleeps_ = 0;
  std::function<void(int)> hook_;
  common::StopFlag* runaway_ = nullptr;
};

inline record::MetricValue Rec(int i, double value = 1.5) {
  return {"sys.host.cpu.usage", "10.1.1.1", absl::StrCat("i=", i), value, 1765786965, "gauge", 60};
}

inline std::vector<record::MetricValue> Recs(int from, int to) {
  std::vector<record::MetricValue> out;
  for (int i = from; i < to; ++i) out.push_back(Rec(i));
  return out;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    clock_.SetRunawayStop(&stop_);
    sim_ = StartSim();
    ASSERT_NE(sim_, nullptr);
    dir_ = tmp_.Join("spool");
    UseConfig(sim_->address());
  }

  std::unique_ptr<upstream_sim::UpstreamSim> StartSim() {
    auto sim = test_support::StartUpstream();
    if (sim != nullptr) addresses_.push_back(sim->address());
    return sim;
  }

  // Everything the logger wrote so far in this test.
  std::string LogText() { return log_.Text(); }

  void UseConfig(const std::string& addr) {
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "10.1.1.1";
    cfg->Transfer = config::TransferConfig{addr, "", "", true, 60, 5, "0123456789"};
    cfg->Resender = config::ResenderConfig{true, kSplit, kRetention, dir_, dir_ + "-gray"};
    config::Publish(cfg);
  }

  // Writes a spool file named `name` under `dir` holding `text` verbatim.
  std::string WriteSpool(const std::string& dir, int64_t name, const std::string& text) {
    std::filesystem::create_directories(dir);
    std::string path = absl::StrCat(dir, "/", name);
    std::ofstream(path, std::ios::binary) << text;
    // Last written at the second it is named by, as the agent's own files are.
    const struct timespec times[2] = {{name, 0}, {name, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    return path;
  }

  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  common::testing::TempDir tmp_;
  framework::log::LogCapture log_;
  std::string dir_;
  HookClock clock_;
  common::FixedRandom random_{{7}};
  std::unique_ptr<upstream_sim::UpstreamSim> sim_;
  std::vector<std::string> addresses_;
  stats::Counters counters_;
  framework::nameservice::NameContainer names_;
  framework::metrics::Registry registry_;
  rpc::Upstream up_{counters_, names_, registry_};
  common::StopFlag stop_;
  Spool spool_{Env{&counters_, &up_, &clock_, &random_, &stop_}};
};

}  // namespace agent::cache

#endif  // AGENT_CACHE_SPOOL_TEST_SUPPORT_H_
