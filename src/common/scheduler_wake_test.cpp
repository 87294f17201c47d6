// SPDX-License-Identifier: Apache-2.0
// The scheduler's wakes and whole seconds: Wake() on a waiting, a running and a tick task, and the
// runs that share the whole seconds counted from the start.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/scheduler.h"
#include "common/scheduler_test_support.h"
#include "common/testing/eventually.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace common {
namespace {

using ::testing::ElementsAre;

using common::testing::Eventually;
using common::testing::Step;

// Wake() brings a waiting task's next run to now, and a running task's to the end of its run (a
// change that came too late for the run under way is still seen); the period then goes on.
TEST(SchedulerTest, WakeRunsAWaitingTaskNowAndARunningOneRightAfterItsRun) {
  ManualClock clock;
  Scheduler s({&clock, {2}});
  std::atomic<int> runs{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};
  const absl::Duration origin = clock.Monotonic();
  s.Add({"parked", 0, Scheduler::Cadence::kAfterRun, absl::ZeroDuration(),
         [] { return absl::Seconds(60); },
         [&] {
           runs.fetch_add(1);
           holding.store(hold.load());
           while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
           holding.store(false);
           return true;
         }});
  s.Start();
  s.RunDue();
  ASSERT_EQ(runs.load(), 1);
  EXPECT_EQ(s.RunDue(), 0);  // next one 60 s away

  s.Wake("other");  // names nothing here
  EXPECT_EQ(s.RunDue(), 0);
  s.Wake("parked");
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));

  hold.store(true);
  s.Wake("parked");
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  ASSERT_EQ(runs.load(), 3);
  s.Wake("parked");  // during the run
  hold.store(false);
  ASSERT_TRUE(Eventually([&] { return runs.load() == 4; }));
  s.RunDue();
  EXPECT_EQ(runs.load(), 4);  // one run for the wake, not more
  EXPECT_EQ(clock.Monotonic(), origin);

  Step(clock, s, absl::Seconds(59), absl::Seconds(1));
  EXPECT_EQ(runs.load(), 4);
  Step(clock, s, absl::Seconds(1), absl::Seconds(1));
  EXPECT_EQ(runs.load(), 5);  // the period counts from the last run
  s.Stop();
  s.Wake("parked");  // after the stop: nothing
  EXPECT_EQ(runs.load(), 5);
}

// A tick task woken between two ticks runs at once, as an extra run: the tick that was due stays
// due, before the first tick as after one, and the grid does not move. Woken during a tick's run
// it runs again right after it, and the next tick stays too.
TEST(SchedulerTest, AWokenTickTaskRunsOnceMoreAndKeepsItsGrid) {
  ManualClock clock;
  Scheduler s({&clock, {2}});
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};
  std::mutex mu;
  std::vector<absl::Duration> at;
  const absl::Duration origin = clock.Monotonic();
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return at.size();
  };
  s.Add({"grid", 0, Scheduler::Cadence::kTicks, absl::Seconds(1), [] { return absl::Seconds(2); },
         [&] {
           {
             std::lock_guard<std::mutex> lock(mu);
             at.push_back(clock.Monotonic() - origin);
           }
           holding.store(hold.load());
           while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
           return true;
         }});
  s.Start();
  const absl::Duration step = absl::Milliseconds(250);
  Step(clock, s, absl::Milliseconds(500), step);
  s.Wake("grid");  // at 0.5 s, before the first tick
  s.RunDue();
  Step(clock, s, absl::Seconds(3), step);  // ticks at 1 and 3
  s.Wake("grid");                          // at 3.5 s, between two ticks
  s.RunDue();
  Step(clock, s, absl::Milliseconds(1500), step);  // the tick at 5
  hold.store(true);
  clock.Advance(absl::Seconds(2));  // the tick at 7, held
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  const size_t held = count();
  s.Wake("grid");  // during the run
  hold.store(false);
  // Right after it, the clock still at 7.
  ASSERT_TRUE(Eventually([&] { return count() == held + 1; }));
  s.RunDue();
  Step(clock, s, absl::Seconds(2), step);  // the tick at 9
  s.Stop();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(at, ElementsAre(absl::Milliseconds(500), absl::Seconds(1), absl::Seconds(3),
                              absl::Milliseconds(3500), absl::Seconds(5), absl::Seconds(7),
                              absl::Seconds(7), absl::Seconds(9)));
}

// Runs due within a moment of a whole second of the start share its wake: a tick task added just
// after the start, and an aligned pause that ended just after a whole second, are moved back
// onto it; a pause that is not aligned (samples turned into rates) is never cut short.
TEST(SchedulerTest, AlignedRunsShareTheWholeSecondsOfTheStart) {
  ManualClock clock;
  Scheduler s({&clock, {3}});
  const absl::Duration origin = clock.Monotonic();
  std::mutex mu;
  std::map<std::string, std::vector<absl::Duration>> at;
  auto note = [&](const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    at[name].push_back(clock.Monotonic() - origin);
  };
  // Every run of these "lasts" 5 ms: the pause starts 5 ms after a whole second.
  auto after_run = [&](const std::string& name, bool align) {
    Scheduler::Task t{name,
                      0,
                      Scheduler::Cadence::kAfterRun,
                      absl::Seconds(1),
                      [] { return absl::Seconds(1); },
                      [&, name] {
                        note(name);
                        clock.Advance(absl::Milliseconds(5));
                        return true;
                      }};
    t.align = align;
    return t;
  };
  s.Add(after_run("aligned", true));
  s.Add(after_run("strict", false));
  s.Start();
  clock.Advance(absl::Milliseconds(20));
  s.Add({"late tick", 0, Scheduler::Cadence::kTicks, absl::Seconds(1),
         [] { return absl::Seconds(1); },
         [&] {
           note("late tick");
           return true;
         }});
  // Whole seconds from the start, one RunDue each (the runs of one look move the clock by 5 ms
  // each, so the look comes a few ms after the second).
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(origin + absl::Seconds(i) - clock.Monotonic());
    s.RunDue();
  }
  s.Stop();
  std::lock_guard<std::mutex> lock(mu);
  // The tick task's first run comes with the look at the start's second 1 (which the other runs
  // of that look move on by 5 ms each), not at 1.02 s.
  ASSERT_FALSE(at["late tick"].empty());
  EXPECT_LT(at["late tick"].front(), absl::Seconds(1) + absl::Milliseconds(20));
  // The aligned pause ends on each whole second.
  EXPECT_EQ(at["aligned"].size(), 3u);
  // The strict one waits its whole second after each run's end, so it misses every second look
  // after its first: at least a second between runs.
  ASSERT_GE(at["strict"].size(), 1u);
  for (size_t i = 1; i < at["strict"].size(); ++i) {
    EXPECT_GE(at["strict"][i] - at["strict"][i - 1], absl::Seconds(1) + absl::Milliseconds(5));
  }
  EXPECT_LT(at["strict"].size(), 3u);
}

// The whole seconds that runs share are counted from the scheduler's start, not from the clock's
// origin: a start 0.37 s past a whole second of the clock (monotonic and wall alike) keeps them
// 0.37 s past it. A tick task added 20 ms after the start runs on the start's seconds, and so
// does an aligned pause that ends 5 ms after one.
TEST(SchedulerTest, WholeSecondsAreCountedFromTheStart) {
  const absl::Duration off_the_second = absl::Milliseconds(370);
  {
    ManualClock clock;
    clock.Advance(off_the_second);
    Scheduler s({&clock});
    const absl::Duration start = clock.Monotonic();
    ASSERT_NE(start, absl::Floor(start, absl::Seconds(1)));
    std::mutex mu;
    std::vector<absl::Duration> at;
    s.Start();
    clock.Advance(absl::Milliseconds(20));
    s.Add({"late tick", 0, Scheduler::Cadence::kTicks, absl::Seconds(1),
           [] { return absl::Seconds(1); },
           [&] {
             std::lock_guard<std::mutex> lock(mu);
             at.push_back(clock.Monotonic() - start);
             return true;
           }});
    // Steps of 20 ms: no look comes within the timer's 10 ms of slack before a second.
    Step(clock, s, absl::Seconds(3), absl::Milliseconds(20));
    s.Stop();
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_THAT(at, ElementsAre(absl::Seconds(1), absl::Seconds(2), absl::Seconds(3)));
  }
  {
    ManualClock clock;
    clock.Advance(off_the_second);
    Scheduler s({&clock});
    const absl::Duration start = clock.Monotonic();
    std::vector<absl::Duration> at;  // written by the one run at a time, read after the stop
    Scheduler::Task t{"aligned",
                      0,
                      Scheduler::Cadence::kAfterRun,
                      absl::Seconds(1),
                      [] { return absl::Seconds(1); },
                      [&] {
                        at.push_back(clock.Monotonic() - start);
                        clock.Advance(absl::Milliseconds(5));  // the run takes 5 ms
                        return true;
                      }};
    t.align = true;
    s.Add(std::move(t));
    s.Start();
    for (int i = 1; i <= 3; ++i) {
      clock.Advance(start + absl::Seconds(i) - clock.Monotonic());
      s.RunDue();
    }
    s.Stop();
    EXPECT_THAT(at, ElementsAre(absl::Seconds(1), absl::Seconds(2), absl::Seconds(3)));
  }
}

}  // namespace
}  // namespace common
