// Time source for everything that sleeps, ticks or reads "now". Production code uses SystemClock();
// tests hand a ManualClock to the component under test so periods of minutes pass instantly.
#ifndef COMMON_CLOCK_H_
#define COMMON_CLOCK_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "absl/time/time.h"

namespace common {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual absl::Time Now() = 0;
  // Blocks the calling thread for `d` of this clock's time.
  virtual void SleepFor(absl::Duration d) = 0;
};

// The real wall clock and real sleeps. Thread-safe; lives for the whole process.
Clock& SystemClock();

// A clock that only moves when told. SleepFor blocks until Advance() has moved time past the
// sleeper's deadline. Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(absl::Time start = absl::FromUnixSeconds(1700000000),
                       bool advance_on_sleep = false)
      : now_(start), advance_on_sleep_(advance_on_sleep) {}

  absl::Time Now() override;
  void SleepFor(absl::Duration d) override;

  void Advance(absl::Duration d);
  // Number of threads currently blocked in SleepFor.
  int sleepers();
  // Total of all durations passed to SleepFor so far.
  absl::Duration slept();
  // Waits (in real time, at most `timeout`) until at least `n` threads sleep; true when they do.
  bool WaitForSleepers(int n, absl::Duration timeout = absl::Seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  absl::Time now_;
  // When set, SleepFor moves the clock itself and returns at once (code that only has to be seen
  // sleeping the right amounts).
  bool advance_on_sleep_;
  int sleepers_ = 0;
  absl::Duration slept_ = absl::ZeroDuration();
};

// Seconds since the process started on the monotonic clock (fatal.log start mark).
double MonotonicSecondsSinceStart();

}  // namespace common

#endif  // COMMON_CLOCK_H_
