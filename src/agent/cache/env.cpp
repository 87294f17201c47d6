// SPDX-License-Identifier: Apache-2.0
#include "agent/cache/env.h"

#include <atomic>

namespace agent::cache {
namespace {

std::atomic<common::Clock*> g_clock{nullptr};
std::atomic<common::Random*> g_random{nullptr};

}  // namespace

common::Clock& CacheClock() {
  common::Clock* c = g_clock.load();
  return c != nullptr ? *c : common::SystemClock();
}

common::Random& CacheRandom() {
  common::Random* r = g_random.load();
  return r != nullptr ? *r : common::DefaultRandom();
}

void SetEnvForTest(common::Clock* clock, common::Random* random) {
  g_clock = clock;
  g_random = random;
}

int64_t NowSeconds() { return absl::ToUnixSeconds(CacheClock().Now()); }

}  // namespace agent::cache
