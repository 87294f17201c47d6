// SPDX-License-Identifier: Apache-2.0
// Time and randomness used by the send queue and the spool. Production uses the system clock and
// the time-seeded generator; tests install a manual clock and a fixed sequence.
#ifndef AGENT_CACHE_ENV_H_
#define AGENT_CACHE_ENV_H_

#include "common/clock.h"
#include "common/random.h"

namespace agent::cache {

struct Env {
  common::Clock* clock = nullptr;
  common::Random* random = nullptr;
};

// The clock and generator currently in use (never null).
common::Clock& CacheClock();
common::Random& CacheRandom();
// Installs a clock and a generator (nullptr: the defaults). Tests only; call before the tasks
// start.
void SetEnvForTest(common::Clock* clock, common::Random* random);

// Now in whole Unix seconds on the cache clock.
int64_t NowSeconds();

}  // namespace agent::cache

#endif  // AGENT_CACHE_ENV_H_
