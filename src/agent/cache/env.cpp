// SPDX-License-Identifier: Apache-2.0
#include "agent/cache/env.h"

namespace agent::cache {

bool ThreeAttempts(const std::function<absl::Status(int attempt)>& send,
                   std::atomic<int64_t>& retries, common::Clock& clock, common::Random& random,
                   common::StopFlag& stop, const std::function<void(int attempt)>& on_failure) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      if (stop.raised()) return false;
      retries.fetch_add(1);
      if (!clock.SleepFor(absl::Seconds(random.Intn(attempt == 1 ? 5 : 30)), stop)) return false;
    }
    if (send(attempt).ok()) return true;
    on_failure(attempt);
  }
  return false;
}

}  // namespace agent::cache
