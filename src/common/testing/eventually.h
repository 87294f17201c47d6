// SPDX-License-Identifier: Apache-2.0
// Test helper: waits in real time, within a bound, for a condition that another thread makes true.
#ifndef COMMON_TESTING_EVENTUALLY_H_
#define COMMON_TESTING_EVENTUALLY_H_

#include <chrono>
#include <thread>

namespace common::testing {

// Polls `pred` every 2 ms until it holds or `limit` has passed; whether it held.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace common::testing

#endif  // COMMON_TESTING_EVENTUALLY_H_
