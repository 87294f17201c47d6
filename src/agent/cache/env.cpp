// SPDX-License-Identifier: Apache-2.0
#include "agent/cache/env.h"

#include <algorithm>

#include "agent/grpc/upstream.h"

namespace agent::cache {
namespace {

// Sleeps `d`; with `reachable`, looks each kReachableLook whether to end early. False when `stop`
// was raised.
bool Pause(absl::Duration d, common::Clock& clock, common::StopFlag& stop,
           const std::function<bool()>& reachable) {
  if (!reachable) return clock.SleepFor(d, stop);
  const absl::Duration end = clock.Monotonic() + d;
  for (;;) {
    const absl::Duration left = end - clock.Monotonic();
    if (left <= absl::ZeroDuration()) return !stop.raised();
    if (!clock.SleepFor(std::min(left, kReachableLook), stop)) return false;
    if (clock.Monotonic() < end && reachable()) return !stop.raised();
  }
}

}  // namespace

bool ThreeAttempts(const std::function<absl::Status(int attempt)>& send,
                   std::atomic<int64_t>& retries, common::Clock& clock, common::Random& random,
                   common::StopFlag& stop, const std::function<void(int attempt)>& on_failure,
                   const std::function<bool()>& reachable) {
  bool unanswered = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      if (stop.raised()) return false;
      retries.fetch_add(1);
      const absl::Duration pause = absl::Seconds(random.Intn(attempt == 1 ? 5 : 30));
      if (!Pause(pause, clock, stop, unanswered ? reachable : nullptr)) return false;
    }
    absl::Status st = send(attempt);
    if (st.ok()) return true;
    unanswered = rpc::Unanswered(st);
    on_failure(attempt);
  }
  return false;
}

}  // namespace agent::cache
