// SPDX-License-Identifier: Apache-2.0
// The CPU measures of processes: each over its own window, pids reused meanwhile, the table that
// refreshers and collectors share, and the lines of "ps aux".
#include "agent/funcs/process_cpu.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "agent/funcs/process_test_support.h"
#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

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
  explicit SlowReadingsClock(std::function<void()> during_pause)
      : during_pause_(std::move(during_pause)) {}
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
  measured.reserve(got.size());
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
