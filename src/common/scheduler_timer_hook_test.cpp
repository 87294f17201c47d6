// SPDX-License-Identifier: Apache-2.0
// The scheduler's timer hook: quick work done on the timer thread without a worker, runs that are
// skipped there or handed on to a worker, and RunDue asking the hook as the timer does.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/scheduler.h"
#include "common/scheduler_test_support.h"
#include "common/testing/eventually.h"
#include "gtest/gtest.h"

namespace common {
namespace {

using common::testing::Eventually;
using common::testing::StepWhileBusy;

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

}  // namespace
}  // namespace common
