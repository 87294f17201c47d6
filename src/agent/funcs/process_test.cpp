// SPDX-License-Identifier: Apache-2.0
// Process-state counts over a fixture tree and over this machine.
#include "agent/funcs/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "agent/config/klog.h"
#include "agent/funcs/klog.h"
#include "agent/funcs/process_cpu.h"
#include "agent/funcs/top.h"
#include "agent/funcs/watch_lists.h"
#include "agent/toolkits/sys/klog.h"
#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Stat(int pid, const std::string& comm, char state, int ppid) {
  return absl::StrCat(pid, " (", comm, ") ", std::string(1, state), " ", ppid,
                      " 1 1 0 -1 0 0 0 0 0 5 5 0 0 20 0 1 0 100 4096 10 0 0 0 0 0\n");
}

std::map<std::string, double> ByMetric(const std::vector<MetricValue>& records) {
  std::map<std::string, double> out;
  for (const MetricValue& m : records) out[m.Metric] = m.Value;
  return out;
}

TEST(ProcessStatusTest, CountsUserProcessesByState) {
  common::testing::TempDir dir;
  dir.WriteFile("2/stat", Stat(2, "kthreadd", 'S', 0));
  dir.WriteFile("3/stat", Stat(3, "kworker/0:0", 'I', 2));  // a kernel thread: left out
  dir.WriteFile("4/stat", Stat(4, "ksoftirqd) R 1 (", 'D', 2));
  dir.WriteFile("10/stat", Stat(10, "busy", 'R', 1));
  dir.WriteFile("11/stat", Stat(11, "sleepy one", 'S', 1));
  dir.WriteFile("12/stat", Stat(12, "a) Z 1 (", 'S', 1));
  dir.WriteFile("13/stat", Stat(13, "zombie", 'Z', 10));
  dir.WriteFile("14/stat", Stat(14, "disk", 'D', 1));
  dir.WriteFile("15/stat", Stat(15, "stopped", 'T', 1));  // counted, not reported
  dir.WriteFile("16/cmdline", "");                        // ended before its stat was read
  std::optional<std::vector<MetricValue>> records = ProcessStatus(dir.path());
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 4u);
  EXPECT_EQ(ByMetric(*records), (std::map<std::string, double>{
                                    {"sys.host.process.count.status.d", 1},
                                    {"sys.host.process.count.status.r", 1},
                                    {"sys.host.process.count.status.s", 3},
                                    {"sys.host.process.count.status.z", 1},
                                }));
  for (const MetricValue& m : *records) {
    EXPECT_EQ(m.Tags, "");
    EXPECT_EQ(m.MetricType, "gauge");
  }
}

TEST(ProcessStatusTest, UnreadableTreeGivesNothing) {
  EXPECT_FALSE(ProcessStatus("/nonexistent/proc").has_value());
}

TEST(ProcessStatusTest, ThisMachine) {
  std::optional<std::vector<MetricValue>> records = ProcessStatus();
  ASSERT_TRUE(records.has_value());
  std::map<std::string, double> got = ByMetric(*records);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_GE(got["sys.host.process.count.status.r"], 1);  // this test itself
  EXPECT_GE(got["sys.host.process.count.status.s"], 1);
}

}  // namespace
}  // namespace agent::funcs

namespace agent::funcs {
namespace {

// A fixture tree of processes for the watch.
class WatchTree {
 public:
  WatchTree() {
    dir_.WriteFile("stat", "cpu  1 2 3 4\nbtime 1700000000\n");
    dir_.WriteFile("meminfo", "MemTotal:       1000 kB\nMemFree:         500 kB\n");
  }
  // A process started 50 s after boot, `rss_kib` resident, `fds` descriptors open.
  void Add(int pid, const std::string& cmdline, int fds = 3, int rss_kib = 40) {
    const int64_t ticks = sysconf(_SC_CLK_TCK);
    dir_.WriteFile(absl::StrCat(pid, "/stat"),
                   absl::StrCat(pid, " (p) S 1 1 1 0 -1 0 0 0 0 0 5 5 0 0 20 0 1 0 ", 50 * ticks,
                                " 4096 1 0 0 0 0 0\n"));
    dir_.WriteFile(absl::StrCat(pid, "/status"),
                   absl::StrCat("Name:\tp\nVmRSS:\t    ", rss_kib, " kB\nThreads:\t1\n"));
    dir_.WriteFile(absl::StrCat(pid, "/cmdline"), cmdline);
    for (int i = 0; i < fds; ++i) dir_.WriteFile(absl::StrCat(pid, "/fd/", i), "");
  }
  void Remove(int pid) { std::filesystem::remove_all(dir_.Join(absl::StrCat(pid))); }
  const std::string& root() const { return dir_.path(); }
  uint64_t StartTicks() const { return 50 * static_cast<uint64_t>(sysconf(_SC_CLK_TCK)); }

 private:
  common::testing::TempDir dir_;
};

std::string Args(std::initializer_list<std::string> args) {
  std::string out;
  for (const std::string& a : args) out += a + std::string(1, '\0');
  return out;
}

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
  auto round = [&](std::vector<int> pids) {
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

TEST(TopRecordsTest, ThreeRecordsPerEntryWithSafeTags) {
  std::vector<MetricValue> got =
      TopRecords({{70000, "cc1plus", "root", 99.5, 0.5, 7}, {12, "a,b", "us,er", 0, 0, 0}});
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].Metric, "sys.host.topprocess.cpu.usage");
  EXPECT_EQ(got[0].Tags, "pid=70000,process=cc1plus,user=root");
  EXPECT_EQ(got[0].Value, 99.5);
  EXPECT_EQ(got[1].Metric, "sys.host.topprocess.memory.usage");
  EXPECT_EQ(got[1].Value, 0.5);
  EXPECT_EQ(got[2].Metric, "sys.host.topprocess.open.file");
  EXPECT_EQ(got[2].Value, 7);
  EXPECT_EQ(got[3].Tags, "pid=12,process=a_b,user=us_er");
}

TEST(KernelLogTest, RecordsPerRuleAndTheCap) {
  auto rules = std::make_shared<config::KlogConfs>();
  rules->push_back({1, "Out of memory", "", "oom", nullptr});
  rules->push_back({2, "segfault", "", "se,gv", nullptr});
  config::KlogRules current;
  current.Publish(rules);
  toolkits::sys::KernelLogAlarm alarm;
  for (int i = 0; i < 3; ++i) alarm.appendData("Out of memory");
  alarm.appendData("a rule no longer listed");
  std::vector<MetricValue> got = *KernelLog(current, alarm);
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].Metric, "sys.host.kernel.log");
    EXPECT_EQ(got[i].Tags, "type=oom");
    EXPECT_EQ(got[i].Value, 1);
  }
  EXPECT_EQ(got[3].Tags, "type=se_gv");
  EXPECT_EQ(got[3].Value, 0);
  // Taken: the next call reports nothing matched.
  got = *KernelLog(current, alarm);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Value, 0);
  // Without a spill every match is handed back, however many.
  for (int i = 0; i < 1005; ++i) alarm.appendData("segfault");
  got = *KernelLog(current, alarm);
  EXPECT_EQ(got.size(), 1u + 1005u);
  // On the way out only the matches are taken; rules without any give nothing.
  alarm.appendData("segfault");
  alarm.appendData("segfault");
  uint64_t take = 0;
  got = TakeKernelLogMatches(current, alarm, &take);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Tags, "type=se_gv");
  EXPECT_EQ(got[1].Value, 1);
  EXPECT_TRUE(TakeKernelLogMatches(current, alarm, &take).empty());
}

// Past the memory bound of one round (over all rules, in list order) the records go to the spill
// in chunks; none is dropped and no chunk is larger than its bound.
TEST(KernelLogTest, MatchesBeyondTheBoundGoToTheSpillInChunks) {
  auto rules = std::make_shared<config::KlogConfs>();
  rules->push_back({1, "Out of memory", "", "oom", nullptr});
  rules->push_back({2, "segfault", "", "segv", nullptr});
  config::KlogRules current;
  current.Publish(rules);
  struct Case {
    int64_t oom, segv;
    int64_t kept_oom, kept_segv;  // handed back as value-1 records
  };
  const int64_t bound = kKlogRecordsInMemory;
  const Case cases[] = {
      {bound, 0, bound, 0},
      {bound + 1, 3, bound, 0},
      {bound - 10, 2500, bound - 10, 10},
      {5, bound + 3 * kKlogSpillChunk + 7, 5, bound - 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.oom << " " << c.segv);
    toolkits::sys::KernelLogAlarm alarm;
    for (int64_t i = 0; i < c.oom; ++i) alarm.appendData("Out of memory");
    for (int64_t i = 0; i < c.segv; ++i) alarm.appendData("segfault");
    std::map<std::string, int64_t> spilled;
    size_t largest = 0;
    KlogSpill spill = [&](std::vector<MetricValue> chunk) {
      largest = std::max(largest, chunk.size());
      for (const MetricValue& m : chunk) {
        ASSERT_EQ(m.Metric, "sys.host.kernel.log");
        ASSERT_EQ(m.Value, 1);
        ++spilled[m.Tags];
      }
    };
    std::vector<MetricValue> got = *KernelLog(current, alarm, nullptr, spill);
    std::map<std::string, int64_t> kept;
    for (const MetricValue& m : got) {
      if (m.Value == 1) ++kept[m.Tags];
    }
    EXPECT_EQ(kept["type=oom"], c.kept_oom);
    EXPECT_EQ(kept["type=segv"], c.kept_segv);
    EXPECT_EQ(spilled["type=oom"], c.oom - c.kept_oom);
    EXPECT_EQ(spilled["type=segv"], c.segv - c.kept_segv);
    EXPECT_LE(largest, static_cast<size_t>(kKlogSpillChunk));
  }
}

TEST(PsLinesTest, PidsOfLinesWithWatchedNames) {
  const std::string ps =
      "USER  PID %CPU %MEM    VSZ   RSS TTY STAT START   TIME COMMAND\n"
      "root    1  0.0  0.1 167000 11000 ?   Ss   10:00   0:01 /sbin/init\n"
      "www   812  0.3  0.2  55000  9000 ?   S    10:00   0:05 nginx: worker process\n"
      "www   813  0.3  0.2  55000  9000 ?   S    10:00   0:05 nginx: worker process\n"
      "bad   x1y  0.3  0.2  55000  9000 ?   S    10:00   0:05 nginx: broken line\n"
      "short nginx\n"
      "app  2001  9.0  1.0 900000 90000 ?   Sl   10:00   1:00 python3 worker.py\n";
  EXPECT_EQ(PidsOfPsLines(ps, {"nginx", "worker.py"}), (std::vector<int32_t>{812, 813, 2001}));
  EXPECT_TRUE(PidsOfPsLines(ps, {}).empty());
}

// A clock on which every reading takes 250 ms (a loaded host, a slow /proc): each process must
// be measured over its own window, from its first reading to its second.
class SlowReadingsClock : public common::Clock {
 public:
  explicit SlowReadingsClock(std::function<void()> during_pause) : during_pause_(during_pause) {}
  absl::Time Now() override { return absl::FromUnixSeconds(1700000000) + mono_; }
  absl::Duration Monotonic() override {
    mono_ += absl::Milliseconds(250);
    return mono_;
  }
  void SleepFor(absl::Duration d) override {
    mono_ += d;
    during_pause_();
  }
  bool SleepFor(absl::Duration d, common::StopFlag&) override {
    SleepFor(d);
    return true;
  }

 private:
  std::function<void()> during_pause_;
  absl::Duration mono_;
};

TEST(MeasureCpuTest, EachProcessOverItsOwnWindow) {
  WatchTree tree;
  tree.Add(50, Args({"a"}));
  tree.Add(51, Args({"b"}));
  const int64_t hz = sysconf(_SC_CLK_TCK);
  // Both busy on one CPU all along: 1.5 s of CPU time in each one's window of 1.5 s (reading,
  // 250 ms, pause of 1 s, reading).
  auto set_ticks = [&](int pid, int64_t ticks) {
    std::ofstream(tree.root() + absl::StrCat("/", pid, "/stat"))
        << absl::StrCat(pid, " (p) S 1 1 1 0 -1 0 0 0 0 0 ", ticks, " 0 0 0 20 0 1 0 ",
                        tree.StartTicks(), " 4096 1 0 0 0 0 0\n");
  };
  set_ticks(50, 100);
  set_ticks(51, 100);
  SlowReadingsClock clock([&] {
    set_ticks(50, 100 + hz * 3 / 2);
    set_ticks(51, 100 + hz * 3 / 2);
  });
  std::map<int32_t, CpuSample> got = MeasureCpu({50, 51}, clock, absl::Seconds(1), tree.root());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NEAR(got[50].percent, 100, 1);
  EXPECT_NEAR(got[51].percent, 100, 1);
}

// A watched process that ends during the pause, its pid taken by a process started later, is
// not measured as one process: whatever the new process's CPU time, more or less than the first
// reading's, the pid is left out (as is one whose process ended for good), and the process that
// ran all along is measured on its own.
TEST(MeasureCpuTest, APidReusedDuringThePauseIsLeftOut) {
  WatchTree tree;
  const int64_t hz = sysconf(_SC_CLK_TCK);
  auto set_stat = [&](int pid, int64_t ticks, uint64_t start) {
    std::ofstream(tree.root() + absl::StrCat("/", pid, "/stat"))
        << absl::StrCat(pid, " (p) S 1 1 1 0 -1 0 0 0 0 0 ", ticks, " 0 0 0 20 0 1 0 ", start,
                        " 4096 1 0 0 0 0 0\n");
  };
  const uint64_t start = tree.StartTicks();
  const uint64_t later = start + 3600 * hz;  // an hour after boot
  for (int pid : {50, 51, 52, 53}) {
    tree.Add(pid, Args({"p"}));
    set_stat(pid, 100, start);
  }
  SlowReadingsClock clock([&] {
    // Busy all along its window, from its first reading to its second: 2 s on this clock.
    set_stat(50, 100 + hz * 2, start);
    set_stat(51, 100 + hz, later);  // reused: more CPU time than the first reading
    set_stat(52, 3, later);         // reused: less
    tree.Remove(53);                // ended
  });
  std::map<int32_t, CpuSample> got =
      MeasureCpu({50, 51, 52, 53}, clock, absl::Seconds(1), tree.root());
  std::vector<int32_t> measured;
  for (const auto& [pid, sample] : got) measured.push_back(pid);
  ASSERT_EQ(measured, std::vector<int32_t>{50});
  EXPECT_NEAR(got[50].percent, 100, 1);
  EXPECT_EQ(got[50].start_time, start);
}

// The CPU table is written by its refreshers and read by the collectors at the same time (the
// ThreadSanitizer run checks the locking); a reader sees a whole entry or none.
TEST(CpuTableTest, RefreshersAndCollectorsShareIt) {
  ProcessCpuTable table(common::SystemClock());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      table.addProcessStat(i % 50, 1.0 * i, static_cast<uint64_t>(i % 50));
      if (i % 100 == 0) table.PruneProcessStat({1, 2, 3});
    }
    stop.store(true);
  });
  while (!stop.load()) {
    for (int32_t pid = 0; pid < 50; ++pid) {
      absl::StatusOr<double> cpu = table.getProcessStat(pid, static_cast<uint64_t>(pid));
      if (cpu.ok()) {
        EXPECT_EQ(static_cast<int64_t>(*cpu) % 50, pid);
      }
    }
  }
  writer.join();
}

// "ps aux" runs only when a watched name needs its lines; entries of ended processes go either
// way.
TEST(CpuTableTest, PsRunsOnlyForWatchedNames) {
  common::testing::TempDir bin;
  const std::string ran = bin.Join("ran");
  const std::string ps = bin.WriteFile("ps", "#!/bin/sh\necho x >> " + ran + "\n");
  ASSERT_EQ(chmod(ps.c_str(), 0755), 0);
  const std::string old_path = getenv("PATH");
  setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
  common::testing::TempDir proc;
  proc.WriteFile("7/stat", "7 (x) S 1");
  ProcessCpuTable table(common::SystemClock(), proc.path());
  table.addProcessStat(7, 1, 1);
  table.addProcessStat(99999, 1, 1);  // ended
  common::StopFlag stop;
  table.UpdateCommonProcessStat({}, stop);
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_TRUE(table.getProcessStat(7, 1).ok());
  EXPECT_FALSE(table.getProcessStat(99999, 1).ok());
  table.UpdateCommonProcessStat({"no-such-name"}, stop);
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(std::filesystem::exists(ran));
}

// One watch round at a time, whatever calls it.
TEST(ProcessWatchTest, RoundsFromSeveralThreads) {
  const MonitorProcessList watched = {{"agent_funcs_test", kProcessTypeCmd}};
  ProcessCpuTable cpu_table(common::SystemClock());
  ProcessWatch watch;
  std::vector<std::thread> threads;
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

TEST(MeasureCpuTest, BusyProcessNearOneHundredSleepingNearZero) {
  pid_t busy = fork();
  if (busy == 0) {
    for (;;) {
    }
  }
  pid_t idle = fork();
  if (idle == 0) {
    pause();
    _exit(0);
  }
  std::map<int32_t, CpuSample> got =
      MeasureCpu({busy, idle, 999999}, common::SystemClock(), absl::Milliseconds(500));
  kill(busy, SIGKILL);
  kill(idle, SIGKILL);
  waitpid(busy, nullptr, 0);
  waitpid(idle, nullptr, 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_GT(got[busy].percent, 20);  // a CPU shared with the rest of the suite
  EXPECT_LE(got[busy].percent, 110);
  EXPECT_LT(got[idle].percent, 5);
}

}  // namespace
}  // namespace agent::funcs
