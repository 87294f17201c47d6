#include "common/clock.h"

#include <thread>

#include "common/random.h"
#include "gtest/gtest.h"

namespace common {
namespace {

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

  ManualClock self_advancing(absl::FromUnixSeconds(0), true);
  self_advancing.SleepFor(absl::Seconds(6));
  EXPECT_EQ(self_advancing.Now(), absl::FromUnixSeconds(6));
  EXPECT_EQ(self_advancing.slept(), absl::Seconds(6));
}

TEST(RandomTest, FixedSequenceAndBounds) {
  FixedRandom r({3, 7, 12});
  EXPECT_EQ(r.Intn(10), 3);
  EXPECT_EQ(r.Intn(10), 7);
  EXPECT_EQ(r.Intn(10), 2);
  EXPECT_EQ(r.Intn(10), 2);  // the last value repeats
  EXPECT_EQ(r.Intn(0), 0);
  for (int i = 0; i < 100; ++i) {
    int64_t v = DefaultRandom().Intn(5);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 5);
  }
}

}  // namespace
}  // namespace common
