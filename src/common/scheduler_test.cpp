// SPDX-License-Identifier: Apache-2.0
// The scheduler on a manual clock: the two cadences, tick tasks on their grid (and the ticks that
// fall during a run) and tasks that pause for their period after each run.
#include "common/scheduler.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/scheduler_test_support.h"
#include "common/testing/eventually.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace common {
namespace {

using ::testing::ElementsAre;

using common::testing::Eventually;
using common::testing::Step;
using common::testing::StepWhileBusy;

TEST(SchedulerTest, TicksOnTheirGridFromTheFirstRun) {
  ManualClock clock;
  Scheduler s({&clock});
  std::mutex mu;
  std::vector<absl::Duration> at;
  const absl::Duration origin = clock.Monotonic();
  s.Add({"grid", 0, Scheduler::Cadence::kTicks, absl::Seconds(3), [] { return absl::Seconds(10); },
         [&] {
           std::lock_guard<std::mutex> lock(mu);
           at.push_back(clock.Monotonic() - origin);
           return true;
         }});
  s.Start();
  Step(clock, s, absl::Seconds(35), absl::Seconds(1));
  s.Stop();
  EXPECT_THAT(
      at, ElementsAre(absl::Seconds(3), absl::Seconds(13), absl::Seconds(23), absl::Seconds(33)));
}

// A run that lasts several periods: the ticks that fell are dropped but one, which runs as soon
// as the run ends; the grid stays where it was.
TEST(SchedulerTest, TicksThatFallDuringARunAreDroppedButOne) {
  ManualClock clock;
  Scheduler s({&clock});
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::mutex mu;
  std::vector<absl::Duration> at;
  const absl::Duration origin = clock.Monotonic();
  s.Add({"slow", 0, Scheduler::Cadence::kTicks, absl::Seconds(1), [] { return absl::Seconds(2); },
         [&] {
           {
             std::lock_guard<std::mutex> lock(mu);
             at.push_back(clock.Monotonic() - origin);
           }
           if (runs.fetch_add(1) == 0) {
             while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
           }
           return true;
         }});
  s.Start();
  clock.Advance(absl::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  StepWhileBusy(clock, absl::Seconds(6), absl::Seconds(1));  // ticks at 3, 5, 7 fall meanwhile
  EXPECT_EQ(runs.load(), 1);                                 // never twice at once
  release.store(true);
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));  // one of them, at once
  s.RunDue();
  Step(clock, s, absl::Seconds(4), absl::Seconds(1));  // then 9 and 11
  s.Stop();
  EXPECT_THAT(at,
              ElementsAre(absl::Seconds(1), absl::Seconds(7), absl::Seconds(9), absl::Seconds(11)));
}

// A run that ends between two ticks, after several fell during it: the one run they leave is due
// at once, at the end of the long run, off the grid; it does not move the grid, whose next ticks
// come where they always would have.
TEST(SchedulerTest, TheRunLeftByFallenTicksStartsWhenTheLongRunEndsOffTheGrid) {
  ManualClock clock;
  Scheduler s({&clock});
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::mutex mu;
  std::vector<absl::Duration> at;
  const absl::Duration origin = clock.Monotonic();
  s.Add({"slow", 0, Scheduler::Cadence::kTicks, absl::Seconds(1), [] { return absl::Seconds(2); },
         [&] {
           {
             std::lock_guard<std::mutex> lock(mu);
             at.push_back(clock.Monotonic() - origin);
           }
           if (runs.fetch_add(1) == 0) {
             while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
           }
           return true;
         }});
  s.Start();
  clock.Advance(absl::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  clock.Advance(absl::Milliseconds(6500));  // ticks at 3, 5 and 7 fall; the run ends at 7.5
  release.store(true);
  // The clock stays at 7.5 s: the run that follows starts without waiting for a tick.
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));
  EXPECT_EQ(s.RunDue(), 0);  // one run for the three ticks: none is left due
  Step(clock, s, absl::Seconds(4), absl::Milliseconds(250));
  s.Stop();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(at, ElementsAre(absl::Seconds(1), absl::Milliseconds(7500), absl::Seconds(9),
                              absl::Seconds(11)));
}

TEST(SchedulerTest, AfterRunReadsItsPeriodAgainAndEnds) {
  ManualClock clock;
  Scheduler s({&clock});
  std::atomic<int> runs{0};
  std::atomic<int64_t> period{5};
  s.Add({"loop", 0, Scheduler::Cadence::kAfterRun, absl::ZeroDuration(),
         [&] { return absl::Seconds(period.load()); },
         [&] {
           runs.fetch_add(1);
           return true;
         }});
  s.Add({"once", 0, Scheduler::Cadence::kAfterRun, absl::Seconds(2),
         [] { return absl::Seconds(1); }, [] { return false; }});
  s.Start();
  s.RunDue();
  EXPECT_EQ(runs.load(), 1);  // at once
  Step(clock, s, absl::Seconds(5), absl::Seconds(1));
  EXPECT_EQ(runs.load(), 2);
  period.store(0);  // read after the next run: it is the last
  Step(clock, s, absl::Seconds(5), absl::Seconds(1));
  EXPECT_EQ(runs.load(), 3);
  Step(clock, s, absl::Seconds(20), absl::Seconds(5));
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(s.runs("once"), 1);
  s.Stop();
}

}  // namespace
}  // namespace common
