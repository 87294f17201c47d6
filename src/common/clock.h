// SPDX-License-Identifier: Apache-2.0
// Time source for everything that sleeps, ticks or reads "now". Production code uses SystemClock();
// tests hand a ManualClock to the component under test so periods of minutes pass instantly.
//
// Two readings: Now() is the wall clock (record stamps, file names, the same-second rule) and may
// jump when the host's time is set; Monotonic() only ever moves forward at the rate of real time
// (intervals, rates, schedules, deadlines). Sleeps are always monotonic.
#ifndef COMMON_CLOCK_H_
#define COMMON_CLOCK_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "absl/time/time.h"

namespace common {

// A flag that wakes the sleepers of any clock that wait on it. Thread-safe. A stop flag is raised
// once and stays so; Reset() lets the same flag serve as a re-armable wake-up.
class StopFlag {
 public:
  StopFlag() = default;
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;
  ~StopFlag();

  void Raise();
  void Reset();
  bool raised() const { return raised_.load(); }
  // Waits in real time for at most `d`; true when the flag is (or becomes) raised.
  bool WaitFor(absl::Duration d);
  // A descriptor that is readable while the flag is raised, for a thread that waits in poll() on
  // descriptors of its own; made on first use, owned by the flag; -1 when none can be made.
  int WakeFd();

 private:
  std::atomic<bool> raised_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int wake_fd_ = -1;  // guarded by mu_
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time.
  virtual absl::Time Now() = 0;
  // Monotonic reading from an arbitrary origin; differences are elapsed time.
  virtual absl::Duration Monotonic() = 0;
  // Blocks the calling thread for `d` of this clock's time.
  virtual void SleepFor(absl::Duration d) = 0;
  // Like SleepFor, but returns early once `stop` is raised. True when the whole pause elapsed.
  virtual bool SleepFor(absl::Duration d, StopFlag& stop) = 0;
};

// The real clocks and real sleeps. Thread-safe; lives for the whole process.
Clock& SystemClock();

// A clock that only moves when told. SleepFor blocks until Advance() has moved time past the
// sleeper's deadline. Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(absl::Time start = absl::FromUnixSeconds(1700000000),
                       bool advance_on_sleep = false)
      : now_(start), advance_on_sleep_(advance_on_sleep) {}

  absl::Time Now() override;
  absl::Duration Monotonic() override;
  void SleepFor(absl::Duration d) override;
  bool SleepFor(absl::Duration d, StopFlag& stop) override;

  // Moves wall and monotonic time together (time passing).
  void Advance(absl::Duration d);
  // Moves only the wall clock, forwards or backwards (someone set the host's time).
  void StepWall(absl::Duration d);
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
  absl::Duration mono_ = absl::Hours(1);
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
