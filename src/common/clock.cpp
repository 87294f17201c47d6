// SPDX-License-Identifier: Apache-2.0
#include "common/clock.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace common {
namespace {

int64_t MonotonicNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The kernel's wall clock, read each time. absl::Now() is not used: it extrapolates from the CPU's
// cycle counter between kernel readings, and on a virtual machine it was seen to fall a quarter
// of an hour behind and then advance a fraction of a millisecond a second.
absl::Time WallNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return absl::TimeFromTimespec(ts);
}

// Sleeps are measured on the monotonic clock (std::chrono::steady_clock), so a step of the wall
// clock neither stretches nor shortens them.
class RealClock : public Clock {
 public:
  absl::Time Now() override { return WallNow(); }
  absl::Duration Monotonic() override { return absl::Nanoseconds(MonotonicNanos()); }
  void SleepFor(absl::Duration d) override { absl::SleepFor(d); }
  bool SleepFor(absl::Duration d, StopFlag& stop) override { return !stop.WaitFor(d); }
};

// Taken during static initialisation, i.e. as the process starts.
const int64_t kStartNanos = MonotonicNanos();

// Real-time slice in which a manual-clock sleeper looks at its stop flag again.
constexpr auto kStopPoll = std::chrono::milliseconds(5);

}  // namespace

StopFlag::~StopFlag() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

void StopFlag::Raise() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    raised_.store(true);
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      (void)!write(wake_fd_, &one, sizeof(one));
    }
  }
  cv_.notify_all();
}

void StopFlag::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  raised_.store(false);
  if (wake_fd_ >= 0) {
    uint64_t count;
    (void)!read(wake_fd_, &count, sizeof(count));
  }
}

int StopFlag::WakeFd() {
  std::lock_guard<std::mutex> lock(mu_);
  if (wake_fd_ < 0) {
    wake_fd_ = eventfd(raised_.load() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return wake_fd_;
}

bool StopFlag::WaitFor(absl::Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  if (d <= absl::ZeroDuration()) return raised_.load();
  const auto deadline = std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(d);
  return cv_.wait_until(lock, deadline, [&] { return raised_.load(); });
}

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

absl::Duration ManualClock::Monotonic() {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

void ManualClock::SleepFor(absl::Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  slept_ += d;
  if (advance_on_sleep_) {
    now_ += d;
    mono_ += d;
    return;
  }
  absl::Duration deadline = mono_ + d;
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return mono_ >= deadline; });
  --sleepers_;
  cv_.notify_all();
}

bool ManualClock::SleepFor(absl::Duration d, StopFlag& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stop.raised()) return false;
  slept_ += d;
  if (advance_on_sleep_) {
    now_ += d;
    mono_ += d;
    return true;
  }
  absl::Duration deadline = mono_ + d;
  ++sleepers_;
  cv_.notify_all();
  // The flag has no link to this clock's condition variable: look at it every few milliseconds.
  while (mono_ < deadline && !stop.raised()) cv_.wait_for(lock, kStopPoll);
  --sleepers_;
  cv_.notify_all();
  return mono_ >= deadline;
}

void ManualClock::Advance(absl::Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
  mono_ += d;
  cv_.notify_all();
}

void ManualClock::StepWall(absl::Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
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
