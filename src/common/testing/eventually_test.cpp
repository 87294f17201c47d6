// SPDX-License-Identifier: Apache-2.0
#include "common/testing/eventually.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "absl/time/time.h"
#include "common/clock.h"
#include "gtest/gtest.h"

namespace common::testing {
namespace {

using std::chrono::milliseconds;

constexpr int kNever = std::numeric_limits<int>::max();

// On a clock that moves by itself when slept on: each look after the first costs one `every`.
TEST(EventuallyTest, LooksUntilTheConditionHoldsOrTheBoundHasPassed) {
  struct Case {
    const char* label;
    int true_from_look;  // the first look that finds the condition true
    bool want;
    int want_looks;
    absl::Duration want_slept;
  };
  const Case cases[] = {
      {"true at once", 1, true, 1, absl::ZeroDuration()},
      {"true later", 4, true, 4, absl::Milliseconds(30)},
      {"true at the look at the bound", 11, true, 11, absl::Milliseconds(100)},
      // One look past the bound: what it finds still counts, and it is the last.
      {"true at the first look past the bound", 12, true, 12, absl::Milliseconds(110)},
      {"never true", kNever, false, 12, absl::Milliseconds(110)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ManualClock clock(absl::FromUnixSeconds(1700000000), /*advance_on_sleep=*/true);
    int looks = 0;
    const bool held =
        Eventually([&] { return ++looks >= c.true_from_look; },
                   Poll{.limit = milliseconds(100), .every = milliseconds(10), .clock = &clock});
    EXPECT_EQ(held, c.want);
    EXPECT_EQ(looks, c.want_looks);
    EXPECT_EQ(clock.slept(), c.want_slept);
  }
}

// Without a clock of its own it waits in real time for another thread.
TEST(EventuallyTest, SeesWhatAnotherThreadDoesInRealTime) {
  std::atomic<bool> done{false};
  std::thread other([&] { done = true; });
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  other.join();
}

TEST(EventuallyTest, GivesUpInRealTimeOnceTheBoundHasPassed) {
  const absl::Duration start = SystemClock().Monotonic();
  EXPECT_FALSE(Eventually([] { return false; }, milliseconds(20)));
  EXPECT_GT(SystemClock().Monotonic() - start, absl::Milliseconds(20));
}

}  // namespace
}  // namespace common::testing
