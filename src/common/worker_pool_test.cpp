// SPDX-License-Identifier: Apache-2.0
#include "common/worker_pool.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "common/testing/eventually.h"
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

}  // namespace
}  // namespace common
