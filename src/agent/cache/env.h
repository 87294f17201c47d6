// SPDX-License-Identifier: Apache-2.0
// What the send queue and the spool work with: the counters they raise, the upstream client they
// send through, time and randomness (a manual clock and a fixed sequence in tests), and the flag
// that ends their pauses when the agent stops. Everything pointed at must outlive the users.
#ifndef AGENT_CACHE_ENV_H_
#define AGENT_CACHE_ENV_H_

#include <atomic>
#include <cstdint>
#include <functional>

#include "absl/status/status.h"
#include "agent/grpc/upstream.h"
#include "agent/stats/counters.h"
#include "common/clock.h"
#include "common/random.h"

namespace agent::cache {

struct Env {
  stats::Counters* counters = nullptr;  // required
  rpc::Upstream* upstream = nullptr;    // required
  common::Clock* clock = nullptr;       // nullptr: the system clock
  common::Random* random = nullptr;     // nullptr: the time-seeded generator
  common::StopFlag* stop = nullptr;     // nullptr: never raised

  common::Clock& Clock() const { return clock != nullptr ? *clock : common::SystemClock(); }
  common::Random& Random() const { return random != nullptr ? *random : common::DefaultRandom(); }
  // Now in whole Unix seconds.
  int64_t NowSeconds() const { return absl::ToUnixSeconds(Clock().Now()); }
};

// How often, and how long each time, a pause after an unanswered attempt looks whether the
// upstream is back.
inline constexpr absl::Duration kReachableLook = absl::Seconds(1);

// Up to three attempts of `send` with random pauses of 0..4 s and 0..29 s before the second and
// the third (each retry counted in `retries`); `on_failure` is told of every failed attempt. No
// further attempt or pause once `stop` is raised. True when an attempt succeeded.
//
// `reachable` (optional) is asked about once each kReachableLook during a pause that follows an
// attempt no server answered (rpc::Unanswered: a partition, a black hole): once it says a server
// accepts connections again the pause ends there, so records sampled after the path heals are
// not held behind the rest of a pause of up to 29 s. After an answered failure (the server is up
// and refusing) the pause is kept whole, so that a failing server is not pressed harder.
bool ThreeAttempts(const std::function<absl::Status(int attempt)>& send,
                   std::atomic<int64_t>& retries, common::Clock& clock, common::Random& random,
                   common::StopFlag& stop, const std::function<void(int attempt)>& on_failure,
                   const std::function<bool()>& reachable = nullptr);

}  // namespace agent::cache

#endif  // AGENT_CACHE_ENV_H_
