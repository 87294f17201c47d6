// SPDX-License-Identifier: Apache-2.0
#include "common/random.h"

#include <time.h>

#include <random>

namespace common {
namespace {

// Supplies random whole numbers below a bound, from the clock in normal use or from a fixed list
// in tests, and derives a task's first delay from them. The clock-based source keeps no state
// between draws, so it needs no lock, whereas FixedRandom guards its position and its record with
// a mutex.
class TimeSeededRandom : public Random {
 public:
  int64_t Intn(int64_t n) override {
    if (n <= 0) return 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    std::mt19937_64 gen(static_cast<uint64_t>(ts.tv_sec) * 1000000000ull +
                        static_cast<uint64_t>(ts.tv_nsec));
    return static_cast<int64_t>(gen() % static_cast<uint64_t>(n));
  }
};

}  // namespace

Random& DefaultRandom() {
  // Never deleted, so the reference stays valid during static destruction.
  static TimeSeededRandom* random = new TimeSeededRandom();
  return *random;
}

absl::Duration RandomPhase(absl::Duration period, Random& random) {
  const int64_t seconds = absl::ToInt64Seconds(period);
  if (seconds < 2) return period;
  // For 10 s, Intn gives 0 to 9, hence 1 to 10 s.
  return absl::Seconds(1 + random.Intn(seconds));
}

int64_t FixedRandom::Intn(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  ranges_.push_back(n);
  if (n <= 0 || values_.empty()) return 0;
  int64_t v = values_[std::min(next_, values_.size() - 1)];
  if (next_ < values_.size()) ++next_;
  // The second modulo lifts negatives into range: -3 with n = 5 gives 2.
  return ((v % n) + n) % n;
}

std::vector<int64_t> FixedRandom::ranges() {
  std::lock_guard<std::mutex> lock(mu_);
  return ranges_;
}

}  // namespace common
