// SPDX-License-Identifier: Apache-2.0
// Test helper: waits, within a bound, for a condition that another thread makes true. It waits in
// real time unless the caller hands it a clock of its own.
#ifndef COMMON_TESTING_EVENTUALLY_H_
#define COMMON_TESTING_EVENTUALLY_H_

#include <chrono>
#include <utility>

#include "absl/time/time.h"
#include "common/clock.h"

namespace common::testing {

// How Eventually waits: at most `limit`, looking again every `every`, on `clock` (the system
// clock when null).
struct Poll {
  std::chrono::milliseconds limit = std::chrono::seconds(10);
  std::chrono::milliseconds every = std::chrono::milliseconds(2);
  Clock* clock = nullptr;
};

// Asks `pred` until it holds or more than `poll.limit` has passed; whether it held.
template <typename Pred>
bool Eventually(Pred pred, const Poll& poll) {
  Clock& clock = poll.clock != nullptr ? *poll.clock : SystemClock();
  const absl::Duration end = clock.Monotonic() + absl::FromChrono(poll.limit);
  while (!pred()) {
    if (clock.Monotonic() > end) return false;
    clock.SleepFor(absl::FromChrono(poll.every));
  }
  return true;
}

// The same in real time, looking every 2 ms.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return Eventually(std::move(pred), Poll{.limit = limit});
}

}  // namespace common::testing

#endif  // COMMON_TESTING_EVENTUALLY_H_
