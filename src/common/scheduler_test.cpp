// SPDX-License-Identifier: Apache-2.0
// The scheduler on a manual clock: grids and delays, ticks that fall during a run, lanes that do
// not hold each other, workers that come and go and serve every lane, and a stop that interrupts
// and joins.
#include "common/scheduler.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/eventually.h"
#include "common/thread.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace common {
namespace {

using ::testing::ElementsAre;

using common::testing::Eventually;

// Moves the clock in steps, letting every run that falls due happen before the next step.
void Step(ManualClock& clock, Scheduler& s, absl::Duration by, absl::Duration step) {
  for (absl::Duration d = absl::ZeroDuration(); d < by; d += step) {
    clock.Advance(step);
    s.RunDue();
  }
}

// The same while a run is under way that RunDue would wait for: the timer starts what is due.
void StepWhileBusy(ManualClock& clock, absl::Duration by, absl::Duration step) {
  for (absl::Duration d = absl::ZeroDuration(); d < by; d += step) {
    clock.Advance(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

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

// A lane whose runs block does not hold another lane's.
TEST(SchedulerTest, LanesDoNotHoldEachOther) {
  ManualClock clock;
  Scheduler s({&clock, {1, 1}});
  std::atomic<bool> release{false};
  std::atomic<int> other{0};
  s.Add({"stuck", 0, Scheduler::Cadence::kAfterRun, absl::ZeroDuration(),
         [] { return absl::Seconds(1); },
         [&] {
           while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
           return true;
         }});
  s.Add({"free", 1, Scheduler::Cadence::kTicks, absl::Seconds(1), [] { return absl::Seconds(1); },
         [&] {
           other.fetch_add(1);
           return true;
         }});
  s.Start();
  StepWhileBusy(clock, absl::Seconds(3), absl::Seconds(1));
  EXPECT_TRUE(Eventually([&] { return other.load() >= 3; }));
  release.store(true);
  s.Stop();
}

// Workers are shared by the lanes: an idle worker takes the next run of any lane (and bears that
// lane's name), while each lane keeps its own cap of runs at once.
TEST(SchedulerTest, IdleWorkersServeEveryLaneWithinItsCap) {
  ManualClock clock;
  Scheduler s({&clock, {2, 1}, absl::Hours(1), "t", {"a", "b"}});
  std::mutex mu;
  std::map<std::string, std::thread::id> ran_on;
  std::map<std::string, std::string> named;
  auto note = [&](const std::string& task) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(mu);
    ran_on[task] = std::this_thread::get_id();
    named[task] = name;
  };
  std::atomic<bool> release{false};
  std::atomic<bool> held_running{false};
  std::atomic<bool> held_done{false};
  std::atomic<bool> next_saw_held_done{false};
  std::atomic<int> next_runs{0};
  for (const char* task : {"a0", "a1"}) {  // lane a: two runs at once need two workers
    s.Add({task, 0, Scheduler::Cadence::kTicks, absl::Seconds(1), [] { return absl::Hours(1); },
           [&, task] {
             note(task);
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             return true;
           }});
  }
  s.Add({"held", 1, Scheduler::Cadence::kTicks, absl::Seconds(2), [] { return absl::Hours(1); },
         [&] {
           note("held");
           held_running.store(true);
           while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
           held_done.store(true);
           return true;
         }});
  s.Add({"next", 1, Scheduler::Cadence::kTicks, absl::Seconds(2), [] { return absl::Hours(1); },
         [&] {
           note("next");
           next_saw_held_done.store(held_done.load());
           next_runs.fetch_add(1);
           return true;
         }});
  s.Start();
  Step(clock, s, absl::Seconds(1), absl::Seconds(1));
  ASSERT_EQ(s.threads(), 3);  // the timer and lane a's two workers, now idle
  clock.Advance(absl::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return held_running.load(); }));
  release.store(true);
  ASSERT_TRUE(Eventually([&] { return next_runs.load() == 1; }));
  // Lane b's cap of one: its second run waited for the first, though a worker was idle.
  EXPECT_TRUE(next_saw_held_done.load());
  EXPECT_EQ(s.threads(), 3);  // no worker was started for lane b
  s.Stop();
  std::lock_guard<std::mutex> lock(mu);
  const std::set<std::thread::id> lane_a = {ran_on["a0"], ran_on["a1"]};
  EXPECT_EQ(lane_a.size(), 2u);
  EXPECT_EQ(lane_a.count(ran_on["held"]), 1u);
  EXPECT_EQ(lane_a.count(ran_on["next"]), 1u);
  EXPECT_EQ(named["a0"], "t-a");
  EXPECT_EQ(named["held"], "t-b");
  EXPECT_EQ(named["next"], "t-b");
}

// Work done by the timer hook runs on the timer thread: no worker is started or woken for it,
// and a task whose hook does all of it needs no `run`.
TEST(SchedulerTest, QuickTasksRunOnTheTimerWithoutAWorker) {
  ManualClock clock;
  Scheduler s({&clock, {2}});
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::atomic<int> runs{0};
  s.Add({.name = "quick",
         .cadence = Scheduler::Cadence::kAfterRun,
         .first = absl::Seconds(1),
         .period = [] { return absl::Seconds(1); },
         .on_timer =
             [&] {
               std::lock_guard<std::mutex> lock(mu);
               ids.insert(std::this_thread::get_id());
               runs.fetch_add(1);
               return Scheduler::OnTimer::kDone;
             }});
  s.Start();
  StepWhileBusy(clock, absl::Seconds(3), absl::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return runs.load() >= 3; }));
  EXPECT_EQ(s.threads(), 1);  // the timer only
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

// A run that is not wanted is skipped on the timer: no worker, the period starts again; once
// wanted it runs on a worker.
TEST(SchedulerTest, UnwantedRunsAreSkippedWithoutAWorker) {
  ManualClock clock;
  Scheduler s({&clock, {2}});
  std::atomic<bool> wanted{false};
  std::atomic<int> asked{0};
  std::atomic<int> runs{0};
  Scheduler::Task t{"maybe",
                    0,
                    Scheduler::Cadence::kAfterRun,
                    absl::Seconds(1),
                    [] { return absl::Seconds(1); },
                    [&] {
                      runs.fetch_add(1);
                      return true;
                    }};
  t.on_timer = [&] {
    asked.fetch_add(1);
    return wanted.load() ? Scheduler::OnTimer::kToWorker : Scheduler::OnTimer::kDone;
  };
  s.Add(std::move(t));
  s.Start();
  StepWhileBusy(clock, absl::Seconds(3), absl::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return asked.load() >= 3; }));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(s.threads(), 1);  // the timer only
  wanted.store(true);
  StepWhileBusy(clock, absl::Seconds(2), absl::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return runs.load() >= 1; }));
  EXPECT_EQ(s.threads(), 2);  // one worker took it
}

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

// Stop wakes the waits of the runs under way (on the stop flag), waits for them and joins every
// thread; runs that were due are dropped.
TEST(SchedulerTest, StopInterruptsWaitsAndJoins) {
  Scheduler s({nullptr, {1}});
  std::atomic<bool> waiting{false};
  std::atomic<bool> woke_early{false};
  std::atomic<int> queued_runs{0};
  s.Add({"waits", 0, Scheduler::Cadence::kAfterRun, absl::ZeroDuration(),
         [] { return absl::Seconds(1); },
         [&] {
           waiting.store(true);
           woke_early.store(!s.clock().SleepFor(absl::Hours(1), s.stop_flag()));
           return true;
         }});
  s.Add({"queued", 0, Scheduler::Cadence::kAfterRun, absl::ZeroDuration(),
         [] { return absl::Seconds(1); },
         [&] {
           queued_runs.fetch_add(1);
           return true;
         }});
  s.Start();
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  EXPECT_EQ(s.threads(), 2);  // the timer and the one worker of the lane
  const auto before = std::chrono::steady_clock::now();
  s.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(woke_early.load());
  EXPECT_EQ(queued_runs.load(), 0);  // behind the one worker, dropped at the stop
  EXPECT_EQ(s.threads(), 0);
}

// Workers end when idle and come back when work is due.
TEST(SchedulerTest, IdleWorkersEnd) {
  ManualClock clock;
  Scheduler s({&clock, {3}, absl::Milliseconds(50)});
  std::atomic<int> runs{0};
  for (int i = 0; i < 3; ++i) {
    s.Add({"t", 0, Scheduler::Cadence::kTicks, absl::Seconds(1), [] { return absl::Seconds(60); },
           [&] {
             runs.fetch_add(1);
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             return true;
           }});
  }
  s.Start();
  EXPECT_EQ(s.threads(), 1);  // the timer only
  Step(clock, s, absl::Seconds(1), absl::Seconds(1));
  EXPECT_EQ(runs.load(), 3);
  ASSERT_TRUE(Eventually([&] { return s.threads() == 1; }));
  Step(clock, s, absl::Seconds(60), absl::Seconds(60));
  EXPECT_EQ(runs.load(), 6);
  s.Stop();
  EXPECT_EQ(s.threads(), 0);
}

// A quick try runs on the timer; when it says it could not finish, the run goes to a worker,
// whose `run` finishes it.
TEST(SchedulerTest, QuickTriesHandWhatTheyCannotFinishToAWorker) {
  ManualClock clock;
  Scheduler s({&clock, {2}});
  std::atomic<int> tries{0};
  std::atomic<bool> finish_inline{true};
  std::atomic<int> worker_runs{0};
  Scheduler::Task t{"try",
                    0,
                    Scheduler::Cadence::kTicks,
                    absl::Seconds(1),
                    [] { return absl::Seconds(1); },
                    [&] {
                      worker_runs.fetch_add(1);
                      return true;
                    }};
  t.on_timer = [&] {
    tries.fetch_add(1);
    return finish_inline.load() ? Scheduler::OnTimer::kDone : Scheduler::OnTimer::kToWorker;
  };
  s.Add(std::move(t));
  s.Start();
  StepWhileBusy(clock, absl::Seconds(2), absl::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return tries.load() >= 2; }));
  EXPECT_EQ(worker_runs.load(), 0);
  EXPECT_EQ(s.threads(), 1);  // the timer only
  finish_inline.store(false);
  const int before = tries.load();
  StepWhileBusy(clock, absl::Seconds(1), absl::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return worker_runs.load() == 1; }));
  EXPECT_EQ(tries.load(), before + 1);
  EXPECT_EQ(s.threads(), 2);
  s.Stop();
}

// RunDue asks the hook as the timer does (on its caller's thread): a run the hook finished is not
// run again by a worker, one it hands over is, and kEnded ends the task.
TEST(SchedulerTest, RunDueAsksTheTimerHookToo) {
  ManualClock clock;
  Scheduler s({&clock, {1}});  // not started: only RunDue runs anything
  std::atomic<int> asked{0};
  std::atomic<int> worker_runs{0};
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<Scheduler::OnTimer> answers = {
      Scheduler::OnTimer::kDone, Scheduler::OnTimer::kToWorker, Scheduler::OnTimer::kEnded};
  s.Add({.name = "hooked",
         .cadence = Scheduler::Cadence::kAfterRun,
         .period = [] { return absl::Seconds(1); },
         .run =
             [&] {
               worker_runs.fetch_add(1);
               return true;
             },
         .on_timer =
             [&] {
               EXPECT_EQ(std::this_thread::get_id(), caller);
               return answers[std::min<size_t>(asked.fetch_add(1), answers.size() - 1)];
             }});
  EXPECT_EQ(s.RunDue(), 1);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(worker_runs.load(), 0);
  clock.Advance(absl::Seconds(1));
  EXPECT_EQ(s.RunDue(), 1);
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(worker_runs.load(), 1);
  ASSERT_TRUE(Eventually([&] { return s.threads() == 1; }));
  clock.Advance(absl::Seconds(1));
  EXPECT_EQ(s.RunDue(), 1);
  EXPECT_EQ(asked.load(), 3);
  clock.Advance(absl::Seconds(5));
  EXPECT_EQ(s.RunDue(), 0);  // ended
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(worker_runs.load(), 1);
  EXPECT_EQ(s.runs("hooked"), 3);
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

// The worker that went idle last is woken first, so workers beyond what the load needs stay idle
// and end, instead of taking turns and staying alive.
TEST(SchedulerTest, LastIdleWorkerIsWokenFirstSoSpareWorkersEnd) {
  ManualClock clock;
  Scheduler s({&clock, {3}, absl::Milliseconds(200)});
  std::atomic<int> busy_runs{0};
  std::atomic<bool> spread{true};
  for (int i = 0; i < 3; ++i) {
    s.Add({"t" + std::to_string(i), 0, Scheduler::Cadence::kTicks, absl::Seconds(1),
           [i] { return i == 0 ? absl::Seconds(1) : absl::Hours(1); },
           [&] {
             busy_runs.fetch_add(1);
             // The first round needs three workers at once.
             if (spread.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
             return true;
           }});
  }
  s.Start();
  Step(clock, s, absl::Seconds(1), absl::Seconds(1));
  ASSERT_EQ(busy_runs.load(), 3);
  ASSERT_EQ(s.threads(), 4);  // the timer and three workers
  spread.store(false);
  // One run a step, a step well below the idle time: taking turns, no worker would ever end.
  bool shrank = false;
  for (int i = 0; i < 60 && !shrank; ++i) {
    Step(clock, s, absl::Seconds(1), absl::Seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    shrank = s.threads() == 2;
  }
  EXPECT_TRUE(shrank) << "threads: " << s.threads();
  s.Stop();
}

// A process at its thread limit: a due run whose worker cannot be started waits (told once) and
// runs once a start succeeds, on the real clock's retry a second later; nothing is dropped.
TEST(SchedulerTest, RunsWaitWhileNoWorkerCanStartAndRunOnceOneCan) {
  std::atomic<bool> refuse{true};
  std::atomic<int> attempts{0};
  SetThreadStartRefusal([&](const std::string& name) {
    if (name.ends_with("-timer")) return false;  // the timer itself starts
    attempts.fetch_add(1);
    return refuse.load();
  });
  std::mutex mu;
  std::vector<std::string> told;
  Scheduler::Options o;
  o.lane_workers = {2};
  o.on_thread_error = [&](const absl::Status& st) {
    std::lock_guard<std::mutex> lock(mu);
    told.push_back(std::string(st.message()));
  };
  Scheduler s(o);
  std::atomic<int> runs{0};
  s.Add({"t", 0, Scheduler::Cadence::kTicks, absl::ZeroDuration(),
         [] { return absl::Seconds(600); },
         [&] {
           runs.fetch_add(1);
           return true;
         }});
  s.Start();
  ASSERT_TRUE(Eventually([&] { return attempts.load() >= 2; }));  // the retry, refused again
  EXPECT_EQ(runs.load(), 0);
  refuse.store(false);
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  s.Stop();
  SetThreadStartRefusal(nullptr);
  EXPECT_EQ(runs.load(), 1);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_THAT(told[0], ::testing::HasSubstr("cannot start thread sched-lane0"));
}

// Without a timer nothing would ever run: the owner learns it from threads() and the error.
TEST(SchedulerTest, ATimerThatCannotStartIsTold) {
  SetThreadStartRefusal([](const std::string& name) { return name.ends_with("-timer"); });
  std::vector<std::string> told;
  Scheduler::Options o;
  o.on_thread_error = [&](const absl::Status& st) { told.push_back(std::string(st.message())); };
  Scheduler s(o);
  s.Start();
  SetThreadStartRefusal(nullptr);
  EXPECT_EQ(s.threads(), 0);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_THAT(told[0], ::testing::HasSubstr("cannot start thread sched-timer"));
  s.Stop();
}

}  // namespace
}  // namespace common
