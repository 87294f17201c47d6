// SPDX-License-Identifier: Apache-2.0
// The two heartbeat tasks: the alive signal every interval, and the version report until it has
// succeeded once.
#ifndef AGENT_CRON_HEARTBEAT_LOOPS_H_
#define AGENT_CRON_HEARTBEAT_LOOPS_H_

#include <cstdint>

#include "agent/grpc/upstream.h"
#include "common/scheduler.h"

namespace agent::cron {

// Signals are numbered 1 to 518400, then from 1 again.
inline constexpr int64_t kMaxAliveCount = 518399;

// The alive signal and its count.
class AliveSignal {
 public:
  // `count` is the counter before the first signal.
  explicit AliveSignal(rpc::Upstream& upstream, int64_t count = 0)
      : upstream_(upstream), count_(count) {}
  // Sends the next signal with the host's address and logs its answer; `interval` is the pause
  // between signals, as the log line tells it.
  void Send(absl::Duration interval);
  int64_t count() const { return count_; }

 private:
  rpc::Upstream& upstream_;
  int64_t count_;
};

// Adds to `scheduler` on `lane`: the alive signal one "heartbeat" "alive_interval" (60 seconds
// when below 1; read at the start) after the start and after each signal; and the version
// report once a second, the first a second after the start, until one succeeds.
void AddHeartbeatTasks(common::Scheduler& scheduler, int lane, rpc::Upstream& upstream);

}  // namespace agent::cron

#endif  // AGENT_CRON_HEARTBEAT_LOOPS_H_
