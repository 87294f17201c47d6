// SPDX-License-Identifier: Apache-2.0
// The watch lists filled from the stand-in RozavErovor service (in process, real gRPC, found
// through a real ZooKeeper): what is kept of an answer, a failed call, an empty answer, the loop's
// period.
#include "agent/cron/watch_sync.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "absl/strings/str_cat.h"
#include "agent/config/config.h"
#include "agent/config/klog.h"
#include "agent/funcs/watch_lists.h"
#include "agent/grpc/upstream.h"
#include "agent/ns/ns.h"
#include "agent/toolkits/sys/klog.h"
#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log_capture.h"
#include "framework/metrics/gauge.h"
#include "framework/nameservice/name_container.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator: bytes of the live blocks (freed ones in quarantine left out).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#include "re2/re2.h"
#include "tests/support/suite_servers.h"
#include "tests/support/upstream.h"
#include "tests/support/zk_server.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::cron {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class WatchSyncTest : public test_support::ZkSuite<WatchSyncTest> {
 protected:
  void SetUp() override {
    ASSERT_NE(zk_, nullptr);
    ASSERT_TRUE(log_.ok());
    monitor_ = dir_.WriteFile("monitor.json", "{}");
    klog_ = dir_.WriteFile("klog.json", "[]");
    upstream_sim::Options options;
    options.monitor_file = monitor_;
    options.klog_file = klog_;
    options.zk = zk_->connect_string();
    options.hbs_path = "/ns/heartbeat";
    sim_ = test_support::StartUpstream(options);
    ASSERT_NE(sim_, nullptr);
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "10.1.1.7";
    cfg->Zk = zk_->connect_string();
    cfg->Heartbeat = config::HeartbeatConfig{"", "/ns/heartbeat", true, 60, 5, 30};
    config::Publish(cfg);
    // The service is found as the agent finds it: its registration read from ZooKeeper.
    ns::RefreshOnce(names_, {{"heartbeatns", "/ns/heartbeat"}});
    absl::StatusOr<std::pair<std::string, uint32_t>> found = names_.GetName("heartbeatns");
    ASSERT_TRUE(found.ok()) << found.status();
    ASSERT_EQ(found->second, static_cast<uint32_t>(sim_->port()));
  }

  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  }

  std::vector<std::pair<std::string, int32_t>> Processes() {
    std::vector<std::pair<std::string, int32_t>> out;
    for (const auto& p : *collectors_.watch_lists.MonitorProcesses()) {
      out.emplace_back(p.ProcessName, p.ProcessType);
    }
    return out;
  }
  std::vector<std::string> RuleNames() {
    std::vector<std::string> out;
    for (const auto& k : *collectors_.klog_rules.Get()) out.push_back(k.Name + "/" + k.ShortName);
    return out;
  }
  void SyncOnce() { SyncWatchListsOnce(up_, collectors_); }

  common::testing::TempDir dir_;
  std::string monitor_, klog_;
  std::unique_ptr<upstream_sim::UpstreamSim> sim_;
  framework::log::LogCapture log_;
  stats::Counters counters_;
  framework::nameservice::NameContainer names_;
  framework::metrics::Registry registry_;
  rpc::Upstream up_{counters_, names_, registry_};
  funcs::Collectors collectors_{counters_, registry_};
};

TEST_F(WatchSyncTest, AnswersArePublishedWithoutUnusableEntries) {
  Write(monitor_, R"({"MonitorProcesses":[
      {"ProcessName":"nginx","ProcessType":1},{"ProcessName":"","ProcessType":1},
      {"ProcessName":"nginx","ProcessType":1},{"ProcessName":"nginx","ProcessType":2},
      {"ProcessName":"redis-server","ProcessType":2}],
      "MonitorPorts":[80,0,70000,80,443]})");
  Write(klog_, R"([{"Id":1,"Name":"Out of memory","ShortName":"oom"},
      {"Id":2,"Name":"","ShortName":"empty"},{"Id":3,"Name":"no short name","ShortName":""},
      {"Id":4,"Name":"Out of memory","ShortName":"again"},{"Id":5,"Name":"(","ShortName":"bad"},
      {"Id":6,"Name":"I/O error.*sd[a-z]","ShortName":"io"}])");
  EXPECT_FALSE(collectors_.klog_rules.inited());
  SyncOnce();
  EXPECT_THAT(Processes(), ElementsAre(std::make_pair(std::string("nginx"), 1),
                                       std::make_pair(std::string("nginx"), 2),
                                       std::make_pair(std::string("redis-server"), 2)));
  EXPECT_THAT(*collectors_.watch_lists.MonitorPorts(), ElementsAre(80u, 443u));
  // A rule whose pattern cannot be used stays listed: it matches nothing (and reports 0).
  EXPECT_THAT(RuleNames(), ElementsAre("Out of memory/oom", "(/bad", "I/O error.*sd[a-z]/io"));
  EXPECT_TRUE(collectors_.klog_rules.inited());
  // Each rule carries its compiled pattern.
  const auto rules = collectors_.klog_rules.Get();
  ASSERT_NE((*rules)[2].Pattern, nullptr);
  EXPECT_TRUE(re2::RE2::PartialMatch("blk: I/O error, dev sdb, sector 8", *(*rules)[2].Pattern));
  EXPECT_EQ((*rules)[1].Pattern, nullptr);
  EXPECT_EQ((*rules)[1].PatternError, "missing ): (");
  // Both questions were asked with the agent's address.
  EXPECT_EQ(sim_->CallCount(upstream_sim::kMonitorItemsMethod), 1);
  EXPECT_EQ(sim_->CallCount(upstream_sim::kKernelLogConfMethod), 1);
  EXPECT_THAT(log_.Text(), HasSubstr("[cron][SyncWatchLists] watched processes now: 3"));
}

TEST_F(WatchSyncTest, FailedCallsKeepThePreviousListsAndEmptyAnswersEmptyThem) {
  Write(monitor_, R"({"MonitorProcesses":[{"ProcessName":"sshd","ProcessType":1}],
      "MonitorPorts":[22]})");
  Write(klog_, R"([{"Id":1,"Name":"segfault","ShortName":"segv"}])");
  SyncOnce();
  ASSERT_EQ(Processes().size(), 1u);

  // An answer the service cannot give: everything stays, one warning per question.
  Write(monitor_, "{broken");
  Write(klog_, "[broken");
  SyncOnce();
  EXPECT_EQ(Processes().size(), 1u);
  EXPECT_THAT(*collectors_.watch_lists.MonitorPorts(), ElementsAre(22u));
  EXPECT_THAT(RuleNames(), ElementsAre("segfault/segv"));
  const std::string text = log_.Text();
  EXPECT_THAT(text, HasSubstr("[WARN][cron][SyncWatchLists] monitor items not fetched"));
  EXPECT_THAT(text, HasSubstr("[WARN][cron][SyncWatchLists] kernel-log rules not fetched"));

  // Empty answers empty the lists; the loaded flag stays.
  Write(monitor_, "{}");
  Write(klog_, "[]");
  SyncOnce();
  EXPECT_TRUE(Processes().empty());
  EXPECT_TRUE(collectors_.watch_lists.MonitorPorts()->empty());
  EXPECT_TRUE(collectors_.klog_rules.Get()->empty());
  EXPECT_TRUE(collectors_.klog_rules.inited());
}

// Invalid patterns are told once per change of the list, not every round; a list of only
// invalid rules still counts as loaded.
TEST_F(WatchSyncTest, InvalidPatternsAreKeptAndToldOncePerChange) {
  Write(klog_, R"([{"Id":1,"Name":"(","ShortName":"bad"}])");
  SyncOnce();
  SyncOnce();
  EXPECT_THAT(RuleNames(), ElementsAre("(/bad"));
  EXPECT_TRUE(collectors_.klog_rules.inited());
  auto told = [this] {
    const std::string text = log_.Text();
    int n = 0;
    for (size_t p = text.find("invalid pattern: ("); p != std::string::npos;
         p = text.find("invalid pattern: (", p + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(told(), 1);
  Write(klog_, R"([{"Id":1,"Name":"(","ShortName":"bad"},{"Id":2,"Name":"x","ShortName":"x"}])");
  SyncOnce();
  EXPECT_EQ(told(), 2);
}

// Bytes of the heap in use (what the allocator holds for freed blocks left out).
int64_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

// The worst answer the service could give (the cap's worth of patterns that compile to huge
// programs) costs little memory, and a long kernel line little time.
TEST(KlogRulesBoundsTest, AHostileAnswerStaysSmall) {
  tessel3::KernelLogConfResponse reply;
  for (int i = 0; i < 1001; ++i) {
    auto* k = reply.add_klogconfs();
    k->set_id(i);
    k->set_name(absl::StrCat("[a-z]{1000}[0-9]{1000}N", i));
    k->set_shortname(absl::StrCat("r", i));
  }
  config::KlogRules current;
  rusage before_use{};
  getrusage(RUSAGE_SELF, &before_use);
  const int64_t before = LiveHeapBytes();
  PublishKlogRules(reply, current);
  const auto rules = current.Get();
  ASSERT_EQ(rules->size(), 1000u);  // the 1000 cap, before anything is compiled
  EXPECT_EQ((*rules)[0].Pattern, nullptr);
  EXPECT_EQ((*rules)[999].ShortName, "r999");
  const std::string line = std::string(4000, 'q') + " Out of memory";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(toolkits::sys::errorKeywordMatch(i == 0 ? line : "Out of memory: Killed", current),
              std::nullopt);
  }
  rusage after_use{};
  getrusage(RUSAGE_SELF, &after_use);
  auto cpu_ms = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 +
           (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
  };
  // Compiling 1000 such patterns without a budget kept 74 MB; one long line took 49 s.
  EXPECT_LT(LiveHeapBytes() - before, 4 << 20);
  EXPECT_LT(cpu_ms(after_use) - cpu_ms(before_use), 5000.0);
}

TEST_F(WatchSyncTest, RoundsComeEveryAliveInterval) {
  common::ManualClock clock(absl::FromUnixSeconds(1700000000));
  common::Scheduler scheduler({&clock, {1}});
  AddWatchSyncTask(scheduler, 0, up_, collectors_);
  scheduler.Start();
  scheduler.RunDue();
  // The first round at once, then one per alive interval (30 s in this configuration) after
  // the previous one.
  std::vector<int> calls;
  for (int s = 1; s <= 61; ++s) {
    clock.Advance(absl::Seconds(1));
    scheduler.RunDue();
    if (s == 29 || s == 30 || s == 59 || s == 60) {
      calls.push_back(sim_->CallCount(upstream_sim::kMonitorItemsMethod));
    }
  }
  scheduler.Stop();
  EXPECT_THAT(calls, ElementsAre(1, 2, 2, 3));
}

}  // namespace
}  // namespace agent::cron
