// SPDX-License-Identifier: Apache-2.0
// Process-wide source of whole-second random delays (start delays, retry pauses).
#ifndef COMMON_RANDOM_H_
#define COMMON_RANDOM_H_

#include <cstdint>
#include <mutex>
#include <vector>

#include "absl/time/time.h"

namespace common {

class Random {
 public:
  virtual ~Random() = default;
  // A number in [0, n); 0 when n <= 0.
  virtual int64_t Intn(int64_t n) = 0;
};

// Reseeded with the current time in nanoseconds at every draw. Thread-safe.
Random& DefaultRandom();

// The first run of a periodic task: a random whole number of seconds from 1 to the period (the
// period itself when it is below 2 s). Hosts that start together (a fleet restarted at once) so
// do not all run it in the same second, while every later run keeps the period.
absl::Duration RandomPhase(absl::Duration period, Random& random);

// Returns the given numbers in turn (each taken modulo n), then repeats the last one, and records
// every range asked for so a test can check it. Tests only.
class FixedRandom : public Random {
 public:
  explicit FixedRandom(std::vector<int64_t> values) : values_(std::move(values)) {}
  int64_t Intn(int64_t n) override;
  // The `n` of every Intn call so far, in order.
  std::vector<int64_t> ranges();

 private:
  std::mutex mu_;
  std::vector<int64_t> values_;
  size_t next_ = 0;
  std::vector<int64_t> ranges_;
};

}  // namespace common

#endif  // COMMON_RANDOM_H_
