// SPDX-License-Identifier: Apache-2.0
// The scheduler's threads: lanes that do not hold each other, workers that come and go and serve
// every lane, a process that cannot start more threads, and a stop that interrupts and joins.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/scheduler.h"
#include "common/scheduler_test_support.h"
#include "common/testing/eventually.h"
#include "common/thread.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace common {
namespace {

using common::testing::Eventually;
using common::testing::Step;
using common::testing::StepWhileBusy;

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
