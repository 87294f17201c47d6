#include "common/clock.h"

#include <time.h>

#include <chrono>

#include "absl/time/clock.h"

namespace common {
namespace {

class RealClock : public Clock {
 public:
  absl::Time Now() override { return absl::Now(); }
  void SleepFor(absl::Duration d) override { absl::SleepFor(d); }
};

int64_t MonotonicNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Taken during static initialisation, i.e. as the process starts.
const int64_t kStartNanos = MonotonicNanos();

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();
  return *clock;
}

double MonotonicSecondsSinceStart() {
  return static_cast<double>(MonotonicNanos() - kStartNanos) / 1e9;
}

absl::Time ManualClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void ManualClock::SleepFor(absl::Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  slept_ += d;
  if (advance_on_sleep_) {
    now_ += d;
    return;
  }
  absl::Time deadline = now_ + d;
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= deadline; });
  --sleepers_;
  cv_.notify_all();
}

void ManualClock::Advance(absl::Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
  cv_.notify_all();
}

int ManualClock::sleepers() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_;
}

absl::Duration ManualClock::slept() {
  std::lock_guard<std::mutex> lock(mu_);
  return slept_;
}

bool ManualClock::WaitForSleepers(int n, absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, absl::ToChronoNanoseconds(timeout), [&] { return sleepers_ >= n; });
}

}  // namespace common
