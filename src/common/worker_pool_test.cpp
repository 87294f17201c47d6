// SPDX-License-Identifier: Apache-2.0
#include "common/worker_pool.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/testing/eventually.h"
#include "common/thread.h"
#include "gtest/gtest.h"

namespace common {
namespace {

using common::testing::Eventually;

// No thread before the first task; at most the cap however many tasks wait; workers end when
// idle and come back for later work; a shutdown runs what is queued and joins.
TEST(WorkerPoolTest, GrowsOnDemandUpToItsCapAndShrinksWhenIdle) {
  WorkerPool pool(3, absl::Milliseconds(50));
  EXPECT_EQ(pool.threads(), 0);
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    pool.Enqueue([&] {
      running.fetch_add(1);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      done.fetch_add(1);
    });
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == 3; }));
  EXPECT_EQ(pool.threads(), 3);  // the other three tasks wait for a worker
  release.store(true);
  ASSERT_TRUE(Eventually([&] { return done.load() == 6; }));
  ASSERT_TRUE(Eventually([&] { return pool.threads() == 0; }));
  pool.Enqueue([&] { done.fetch_add(1); });
  ASSERT_TRUE(Eventually([&] { return done.load() == 7; }));
  EXPECT_LE(pool.threads(), 1);
  pool.Shutdown();
  EXPECT_EQ(pool.threads(), 0);
  pool.Enqueue([&] { done.fetch_add(1); });  // dropped after the shutdown
  EXPECT_EQ(done.load(), 7);
}

TEST(WorkerPoolTest, ShutdownRunsWhatIsQueued) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(1);
    std::atomic<bool> release{false};
    pool.Enqueue([&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      done.fetch_add(1);
    });
    for (int i = 0; i < 4; ++i) pool.Enqueue([&] { done.fetch_add(1); });
    release.store(true);
  }  // the destructor shuts down
  EXPECT_EQ(done.load(), 5);
}

// With no worker to be had, a task waits for a busy worker, or runs in the caller when there is
// none; the first failure after a start that worked is told.
TEST(WorkerPoolTest, TasksAreNotLostWhenNoWorkerCanStart) {
  WorkerPool pool(2, absl::Milliseconds(50));
  std::vector<bool> told;  // in place?
  pool.SetOnThreadError([&told](const absl::Status&, bool in_place) { told.push_back(in_place); });
  std::atomic<bool> refuse{true};
  SetThreadStartRefusal([&refuse](const std::string&) { return refuse.load(); });
  std::thread::id ran_on;
  pool.Enqueue([&ran_on] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  refuse.store(false);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  pool.Enqueue([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done.fetch_add(1);
  });
  refuse.store(true);
  std::thread::id second_on;
  pool.Enqueue([&] {
    second_on = std::this_thread::get_id();
    done.fetch_add(1);
  });
  EXPECT_EQ(done.load(), 0);  // it waits for the busy worker
  release.store(true);
  ASSERT_TRUE(Eventually([&] { return done.load() == 2; }));
  SetThreadStartRefusal(nullptr);
  EXPECT_NE(second_on, std::this_thread::get_id());
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  pool.Shutdown();
}

}  // namespace
}  // namespace common
