// SPDX-License-Identifier: Apache-2.0
#include "agent/cron/heartbeat_loops.h"

#include <memory>

#include "agent/config/config.h"
#include "agent/version.h"
#include "framework/log/log.h"

namespace agent::cron {

namespace log = framework::log;

void AliveSignal::Send(absl::Duration interval) {
  if (count_ > kMaxAliveCount) {
    log::INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
    count_ = 0;
  }
  ++count_;
  absl::StatusOr<tessel3::HeartbeatAliveResponse> resp =
      upstream_.MineHeartbeatAlive(count_, config::Config()->Ip);
  if (!resp.ok()) {
    static log::RepeatLimit limit;
    log::ERRORF_LIMITED(
        limit, "[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s", count_,
        resp.status().message());
    return;
  }
  log::INFOF(
      "[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, "
      "duration:%d\n",
      resp->count(), resp->timestamp(), absl::ToInt64Nanoseconds(interval));
}

void AddHeartbeatTasks(common::Scheduler& scheduler, int lane, rpc::Upstream& upstream) {
  const absl::Duration interval =
      absl::Seconds(config::SecondsOrMinute(config::Config()->heartbeat().AliveInterval));
  auto alive = std::make_shared<AliveSignal>(upstream);
  scheduler.Add(common::Scheduler::Task{
      .name = "heartbeat.version",
      .lane = lane,
      .cadence = common::Scheduler::Cadence::kAfterRun,
      .first = absl::Seconds(1),
      .period = [] { return absl::Seconds(1); },
      .run =
          [&upstream] {
            // Done once a report has been taken.
            return !upstream.ReportVersion(config::Config()->Ip, kVersion).ok();
          },
      .align = true});
  scheduler.Add(common::Scheduler::Task{.name = "heartbeat.alive",
                                        .lane = lane,
                                        .cadence = common::Scheduler::Cadence::kAfterRun,
                                        .first = interval,
                                        .period = [interval] { return interval; },
                                        .run =
                                            [alive, interval] {
                                              alive->Send(interval);
                                              return true;
                                            },
                                        .align = true});
}

}  // namespace agent::cron
