// SPDX-License-Identifier: Apache-2.0
#include "agent/cron/heartbeat_loops.h"

#include "agent/config/config.h"
#include "agent/grpc/heartbeat.h"
#include "agent/version.h"
#include "framework/log/log.h"

namespace agent::cron {

namespace log = framework::log;

void UpdateHeartbeatAlive(const AliveLoopOptions& options) {
  common::Clock& clock = options.clock != nullptr ? *options.clock : common::SystemClock();
  int64_t seconds = config::Config()->heartbeat().AliveInterval;
  if (seconds < 1) seconds = 60;
  const absl::Duration interval = absl::Seconds(seconds);
  int64_t count = options.start_count;
  for (int64_t sent = 0; options.max_signals < 0 || sent < options.max_signals; ++sent) {
    if (count > kMaxAliveCount) {
      log::INFO(
          "[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      count = 0;
    }
    clock.SleepFor(interval);
    ++count;
    absl::StatusOr<tessel3::HeartbeatAliveResponse> resp =
        grpc::MineHeartbeatAlive(count, config::Config()->Ip);
    if (!resp.ok()) {
      log::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s",
                  count, resp.status().message());
      continue;
    }
    log::INFOF(
        "[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, "
        "duration:%d\n",
        resp->count(), resp->timestamp(), absl::ToInt64Nanoseconds(interval));
  }
}

void ReportVersion(common::Clock& clock) {
  for (;;) {
    clock.SleepFor(absl::Seconds(1));
    if (grpc::ReportVersion(config::Config()->Ip, kVersion).ok()) return;
  }
}

}  // namespace agent::cron
