// SPDX-License-Identifier: Apache-2.0
// The process watch over a fixture tree: which processes a watched name matches, the records of
// each instance, names that keep spawning, and rounds called from several threads.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/funcs/process.h"
#include "agent/funcs/process_cpu.h"
#include "agent/funcs/process_test_support.h"
#include "agent/funcs/watch_lists.h"
#include "common/clock.h"
#include "framework/log/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(GetInfoByProcNameTest, MatchingRules) {
  WatchTree tree;
  tree.Add(10, Args({"/usr/sbin/nginx", "-g", "daemon off;"}));
  tree.Add(11, Args({"nginx: master process /usr/sbin/nginx"}));
  tree.Add(12, Args({"python3", "/opt/app/worker.py", "--queue", "a,b"}));
  tree.Add(13, Args({"/opt/app/worker.py"}));
  tree.Add(14, "");  // a kernel thread
  tree.Add(15, Args({"/usr/bin/"}));
  const std::vector<int32_t> pids = {10, 11, 12, 13, 14, 15, 99};  // 99 ended meanwhile
  struct Case {
    MonitorProcess watched;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {{"nginx", kProcessTypeCmd}, {10}},     {{"nginx:", kProcessTypeCmd}, {11}},
      {{"worker.py", kProcessTypeArg}, {12}}, {{"worker.py", kProcessTypeCmd}, {13}},
      {{"--queue a", kProcessTypeArg}, {12}}, {{"master process", kProcessTypeArg}, {11}},
      {{"bin", kProcessTypeCmd}, {15}},       {{"nginx", 3}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.watched.ProcessName);
    absl::StatusOr<std::vector<ProcessEntry>> got = getInfoByProcName(k.watched, pids, tree.root());
    ASSERT_TRUE(got.ok()) << got.status();
    std::vector<int32_t> pids_got;
    for (const ProcessEntry& e : *got) pids_got.push_back(e.pid);
    EXPECT_EQ(pids_got, k.want);
  }
}

std::map<std::string, std::vector<std::pair<std::string, double>>> Records(
    const std::vector<MetricValue>& records) {
  std::map<std::string, std::vector<std::pair<std::string, double>>> out;
  for (const MetricValue& m : records) out[m.Metric].emplace_back(m.Tags, m.Value);
  return out;
}

TEST(ProcessWatchTest, RecordsOfAnInstance) {
  WatchTree tree;
  tree.Add(42, Args({"/usr/bin/redis-server", "*:6379"}), /*fds=*/5, /*rss_kib=*/2500);
  common::ManualClock clock(absl::FromUnixSeconds(1700001000));
  ProcessCpuTable cpu_table(clock);
  cpu_table.addProcessStat(42, 37.5, tree.StartTicks());
  ProcessWatch watch;
  auto got =
      Records(watch.Collect({{"redis-server", kProcessTypeCmd}}, cpu_table, clock, tree.root()));
  const std::string tag = "process=redis-server,pid=42,type=cmd";
  const double rss = 2500.0 * 1024;
  using R = std::vector<std::pair<std::string, double>>;
  EXPECT_EQ(got["sys.host.process.alive"], (R{{"process=redis-server,type=cmd", 1}, {tag, 1}}));
  EXPECT_EQ(got["sys.host.process.open.file"], (R{{tag, 5}}));
  EXPECT_EQ(got["sys.host.process.etime"], (R{{tag, 950}}));
  EXPECT_EQ(got["sys.host.process.cpu.usage"], (R{{tag, 37.5}}));
  EXPECT_EQ(got["sys.host.process.rss"], (R{{tag, RoundOneDecimal(rss)}}));
  EXPECT_EQ(got["sys.host.process.memory.usage"],
            (R{{tag, RoundOneDecimal(rss / (1000.0 * 1024) * 100)}}));

  // A pid reused by a process started later does not take the old CPU figure.
  cpu_table.PruneProcessStat({});
  cpu_table.addProcessStat(42, 37.5, tree.StartTicks() + 1);
  got = Records(watch.Collect({{"redis-server", kProcessTypeCmd}}, cpu_table, clock, tree.root()));
  EXPECT_TRUE(got["sys.host.process.cpu.usage"].empty());
  EXPECT_EQ(got["sys.host.process.rss"].size(), 1u);

  // No match: one alive 0 with the name's tag; commas in outside names cannot add tags.
  got = Records(watch.Collect({{"gone,x=1", kProcessTypeCmd}}, cpu_table, clock, tree.root()));
  EXPECT_EQ(got["sys.host.process.alive"], (R{{"process=gone_x=1,type=cmd", 0}}));
  EXPECT_EQ(got.size(), 1u);
}

// A watched process that ended after its arguments were read (its other files gone) is left out
// alone: no records, no error lines, and alive 0 when it was the only one.
TEST(ProcessWatchTest, AnInstanceThatEndedMeanwhileIsSkippedAlone) {
  WatchTree tree;
  tree.Add(42, Args({"/usr/bin/redis-server"}));
  tree.Add(43, Args({"/usr/bin/redis-server"}));
  for (const char* file : {"stat", "status", "fd"}) {
    std::filesystem::remove_all(tree.root() + "/43/" + file);
  }
  common::ManualClock clock(absl::FromUnixSeconds(1700001000));
  ProcessCpuTable cpu_table(clock);
  cpu_table.addProcessStat(42, 1.5, tree.StartTicks());
  ProcessWatch watch;
  framework::log::LogCapture capture;
  ASSERT_TRUE(capture.ok());
  auto got =
      Records(watch.Collect({{"redis-server", kProcessTypeCmd}}, cpu_table, clock, tree.root()));
  using R = std::vector<std::pair<std::string, double>>;
  EXPECT_EQ(got["sys.host.process.alive"],
            (R{{"process=redis-server,type=cmd", 1}, {"process=redis-server,pid=42,type=cmd", 1}}));
  EXPECT_EQ(got["sys.host.process.rss"].size(), 1u);
  tree.Remove(42);  // only the ended one matches now
  ProcessWatch fresh;
  got = Records(fresh.Collect({{"redis-server", kProcessTypeCmd}}, cpu_table, clock, tree.root()));
  EXPECT_EQ(got["sys.host.process.alive"], (R{{"process=redis-server,type=cmd", 0}}));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_THAT(capture.Text(), Not(HasSubstr("[ERROR]")));
}

TEST(ProcessWatchTest, NamesThatKeepSpawningSleepAndRecover) {
  WatchTree tree;
  common::ManualClock clock(absl::FromUnixSeconds(1700001000));
  ProcessWatch watch;
  ProcessCpuTable cpu_table(clock);
  const MonitorProcessList watched = {{"job", kProcessTypeCmd}};
  auto round = [&](const std::vector<int>& pids) {
    for (int pid = 100; pid < 120; ++pid) tree.Remove(pid);
    for (int pid : pids) tree.Add(pid, Args({"/bin/job"}));
    auto got = Records(watch.Collect(watched, cpu_table, clock, tree.root()));
    clock.Advance(absl::Seconds(10));
    return got["sys.host.process.alive"];
  };
  using R = std::vector<std::pair<std::string, double>>;
  EXPECT_EQ(round({100}), (R{{"process=job,type=cmd", 1}, {"process=job,pid=100,type=cmd", 1}}));
  // Six new pids, one per round: still awake while counting.
  for (int pid = 101; pid <= 106; ++pid) {
    EXPECT_EQ(round({pid})[1],
              std::make_pair(absl::StrCat("process=job,pid=", pid, ",type=cmd"), 1.0));
  }
  // More than five counted: asleep from the start of this round.
  EXPECT_EQ(round({107}),
            (R{{"pid=-1,process=job,type=cmd", 1}, {"process=job,pid=-1,type=cmd", 1}}));
  // Every instance known: recovers at the end of the round, tags stay -1 for 180 s.
  EXPECT_EQ(round({107})[1], std::make_pair(std::string("process=job,pid=-1,type=cmd"), 1.0));
  clock.Advance(absl::Seconds(170));
  EXPECT_EQ(round({107}),
            (R{{"process=job,pid=-1,type=cmd", 1}, {"process=job,pid=107,type=cmd", 1}}));
}

// The -1 tags of a name that kept spawning last 180 seconds from the round it recovered in:
// through second 179, not at second 180.
TEST(ProcessWatchTest, TheSleepWindowEdges) {
  WatchTree tree;
  common::ManualClock clock(absl::FromUnixSeconds(1700001000));
  ProcessWatch watch;
  ProcessCpuTable cpu_table(clock);
  const MonitorProcessList watched = {{"job", kProcessTypeCmd}};
  auto round = [&](int pid) {
    for (int p = 100; p < 120; ++p) tree.Remove(p);
    tree.Add(pid, Args({"/bin/job"}));
    auto got = Records(watch.Collect(watched, cpu_table, clock, tree.root()));
    return got["sys.host.process.alive"].back().first;
  };
  for (int pid = 100; pid <= 106; ++pid) {
    round(pid);
    clock.Advance(absl::Seconds(10));
  }
  EXPECT_EQ(round(107), "process=job,pid=-1,type=cmd");  // falls asleep in this round
  clock.Advance(absl::Seconds(10));
  // Every instance known: it recovers at the end of this round, the window counts from it.
  const absl::Time recovered = clock.Now();
  EXPECT_EQ(round(107), "process=job,pid=-1,type=cmd");
  clock.Advance(absl::Seconds(179));
  EXPECT_EQ(clock.Now() - recovered, absl::Seconds(179));
  EXPECT_EQ(round(107), "process=job,pid=-1,type=cmd");
  clock.Advance(absl::Seconds(1));
  EXPECT_EQ(round(107), "process=job,pid=107,type=cmd");
}

// One watch round at a time, whatever calls it.
TEST(ProcessWatchTest, RoundsFromSeveralThreads) {
  const MonitorProcessList watched = {{"agent_funcs_test", kProcessTypeCmd}};
  ProcessCpuTable cpu_table(common::SystemClock());
  ProcessWatch watch;
  std::vector<std::thread> threads;
  threads.reserve(3);
  std::atomic<int> rounds{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        std::vector<MetricValue> got = watch.Collect(watched, cpu_table, common::SystemClock());
        if (!got.empty()) rounds.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(rounds.load(), 9);
}

}  // namespace
}  // namespace agent::funcs
