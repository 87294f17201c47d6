// SPDX-License-Identifier: Apache-2.0
// The two heartbeat loops: the alive signal every interval, and the version report until it
// has succeeded once.
#ifndef AGENT_CRON_HEARTBEAT_LOOPS_H_
#define AGENT_CRON_HEARTBEAT_LOOPS_H_

#include <cstdint>

#include "common/clock.h"

namespace agent::cron {

// Signals are numbered 1 to 518400, then from 1 again.
inline constexpr int64_t kMaxAliveCount = 518399;

struct AliveLoopOptions {
  common::Clock* clock = nullptr;  // nullptr: the system clock
  int64_t start_count = 0;         // the counter before the first signal
  int64_t max_signals = -1;        // stop after this many signals; -1: never (tests bound it)
};

// Sends an alive signal every "heartbeat" "alive_interval" seconds (60 when below 1), the first
// one interval after start.
void UpdateHeartbeatAlive(const AliveLoopOptions& options = {});

// Reports the version once a second until one report succeeds, then returns.
void ReportVersion(common::Clock& clock = common::SystemClock());

}  // namespace agent::cron

#endif  // AGENT_CRON_HEARTBEAT_LOOPS_H_
