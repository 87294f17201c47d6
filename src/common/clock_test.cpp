// SPDX-License-Identifier: Apache-2.0
#include "common/clock.h"

#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "common/random.h"
#include "gtest/gtest.h"

namespace common {
namespace {

// Exercises the manual and system clocks, the stop flag and the random helpers. Tests of blocking
// calls put the sleeper or poller on its own thread, while the main thread moves time or raises
// the flag and then joins. With a ManualClock, WaitForSleepers must come before Advance: the
// deadline is computed on entry to SleepFor, so time advanced earlier would not count and the join
// could hang. The random tests use FixedRandom, which replays given values and records the ranges
// it was asked for.
TEST(ManualClockTest, SleepersWakeWhenTimeIsAdvanced) {
  ManualClock clock(absl::FromUnixSeconds(100));
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.SleepFor(absl::Seconds(600));
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(absl::Seconds(599));
  EXPECT_FALSE(woke.load());
  EXPECT_EQ(clock.sleepers(), 1);
  clock.Advance(absl::Seconds(1));
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.Now(), absl::FromUnixSeconds(700));

  // With the second argument true, SleepFor moves the clock itself, so no other thread is needed.
  ManualClock self_advancing(absl::FromUnixSeconds(0), true);
  self_advancing.SleepFor(absl::Seconds(6));
  EXPECT_EQ(self_advancing.Now(), absl::FromUnixSeconds(6));
  EXPECT_EQ(self_advancing.slept(), absl::Seconds(6));
}

TEST(ManualClockTest, WallStepsLeaveMonotonicTimeAndSleepersAlone) {
  ManualClock clock(absl::FromUnixSeconds(100));
  const absl::Duration m0 = clock.Monotonic();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.SleepFor(absl::Seconds(10));
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.StepWall(absl::Hours(-1));
  clock.StepWall(absl::Hours(2));
  // One hour back and two forward leave the wall clock 3600 s ahead. The sleeper's deadline is on
  // monotonic time, so it stays blocked.
  EXPECT_EQ(clock.Now(), absl::FromUnixSeconds(100 + 3600));
  EXPECT_EQ(clock.Monotonic(), m0);
  EXPECT_FALSE(woke.load());
  clock.Advance(absl::Seconds(10));
  sleeper.join();
  EXPECT_EQ(clock.Monotonic() - m0, absl::Seconds(10));
  EXPECT_EQ(clock.Now(), absl::FromUnixSeconds(110 + 3600));
}

TEST(ClockTest, StopFlagCutsPausesShort) {
  // The manual clock is never advanced here, so only the flag can end its pause.
  for (Clock* clock : {static_cast<Clock*>(new ManualClock()), &SystemClock()}) {
    StopFlag stop;
    // Starts true, so that the false expected later must come from SleepFor's result.
    std::atomic<bool> full{true};
    std::thread sleeper([&] { full = clock->SleepFor(absl::Hours(1), stop); });
    // Gives the sleeper real time to enter its pause. If the raise still came first, SleepFor
    // would return false just the same.
    absl::SleepFor(absl::Milliseconds(20));
    stop.Raise();
    sleeper.join();
    EXPECT_FALSE(full.load());
    // Once raised, a pause does not start at all.
    EXPECT_FALSE(clock->SleepFor(absl::Hours(1), stop));
    // The system clock lives as long as the process and must not be deleted.
    if (clock != &SystemClock()) delete clock;
  }
  ManualClock manual;
  StopFlag never;
  // The opposite case: the flag stays down and the deadline is reached, so the result is true.
  std::thread sleeper([&] { EXPECT_TRUE(manual.SleepFor(absl::Seconds(3), never)); });
  ASSERT_TRUE(manual.WaitForSleepers(1));
  manual.Advance(absl::Seconds(3));
  sleeper.join();
}

TEST(ClockTest, StopFlagDescriptorIsReadableWhileRaised) {
  auto readable = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    // A zero timeout makes poll report the present state without waiting.
    return poll(&p, 1, 0) == 1;
  };
  StopFlag stop;
  const int fd = stop.WakeFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(stop.WakeFd(), fd);  // one per flag
  EXPECT_FALSE(readable(fd));
  // A poller is woken by the raise.
  std::thread poller([fd] {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1);
  });
  // No need to wait for the poller: if the raise comes first, the descriptor is already readable
  // when poll starts.
  stop.Raise();
  poller.join();
  EXPECT_TRUE(readable(fd));
  // poll does not consume the eventfd's count; only the read in Reset clears it.
  EXPECT_TRUE(readable(fd));  // stays readable: every poller sees it
  stop.Reset();
  EXPECT_FALSE(readable(fd));
  // Made after the raise, it is readable at once.
  StopFlag raised;
  // No descriptor exists yet, so the raise writes to none. WakeFd then creates the eventfd with a
  // count of 1.
  raised.Raise();
  EXPECT_TRUE(readable(raised.WakeFd()));
}

TEST(RandomTest, FixedSequenceAndBounds) {
  FixedRandom r({3, 7, 12});
  EXPECT_EQ(r.Intn(10), 3);
  EXPECT_EQ(r.Intn(10), 7);
  // The third value, 12, comes out as 2 for a range of 10.
  EXPECT_EQ(r.Intn(10), 2);
  EXPECT_EQ(r.Intn(10), 2);  // the last value repeats
  EXPECT_EQ(r.Intn(0), 0);
  // The request with range 0 is recorded too.
  EXPECT_EQ(r.ranges(), (std::vector<int64_t>{10, 10, 10, 10, 0}));
  // Real random values can only be checked against their bounds.
  for (int i = 0; i < 100; ++i) {
    int64_t v = DefaultRandom().Intn(5);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 5);
  }
}

// The first run of a periodic task falls anywhere from 1 s to the period, in whole seconds; a
// period below 2 s is kept.
TEST(RandomPhaseTest, WholeSecondsFromOneToThePeriod) {
  struct Case {
    absl::Duration period;
    int64_t drawn;  // what the generator gives
    absl::Duration first;
    std::vector<int64_t> ranges;  // what it is asked for
  };
  // The result is the draw plus one second: 0 gives 1 s, and 299 of 300 gives the full 300 s. For
  // 1 s and 1.5 s nothing is drawn, so the list of ranges stays empty.
  const std::vector<Case> cases = {
      {absl::Seconds(300), 0, absl::Seconds(1), {300}},
      {absl::Seconds(300), 299, absl::Seconds(300), {300}},
      {absl::Seconds(5), 2, absl::Seconds(3), {5}},
      {absl::Seconds(1), 0, absl::Seconds(1), {}},
      {absl::Milliseconds(1500), 0, absl::Milliseconds(1500), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::FormatDuration(c.period));
    // A new generator for each case keeps its recorded ranges apart from the others.
    FixedRandom random({c.drawn});
    EXPECT_EQ(RandomPhase(c.period, random), c.first);
    EXPECT_EQ(random.ranges(), c.ranges);
  }
}

}  // namespace
}  // namespace common
