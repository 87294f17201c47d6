// SPDX-License-Identifier: Apache-2.0
// The agent's figures of its own work, under the names the statistics route shows them. One
// object, owned by the running agent and handed to every part that counts: the collection
// scheduler, the send queue and the spool, the upstream clients and their pools, the relay and the
// push routes. Each figure is a 64-bit integer changed atomically; a maximum is only ever raised.
#ifndef AGENT_STATS_COUNTERS_H_
#define AGENT_STATS_COUNTERS_H_

#include <atomic>
#include <cstdint>

namespace agent::stats {

struct Counters {
  // Collection: records collected, the duration of the latest and of the longest pass of a group
  // (milliseconds), and the Unix time of the latest hand-over to the send queue.
  std::atomic<int64_t> BuiltInProcesNum{0};
  std::atomic<int64_t> BuiltInCurrentLatency{0};
  std::atomic<int64_t> BuiltInMaxLatency{0};
  std::atomic<int64_t> LastUploadTime{0};
  // Plugin records (nothing in the agent produces them).
  std::atomic<int64_t> PluginProcesNum{0};

  // Transfer: records accepted, the latency of the latest accepted batch and the largest.
  std::atomic<int64_t> TransferSuccessNum{0};
  std::atomic<int64_t> TransferCurrentLatency{0};
  std::atomic<int64_t> TransferMaxLatency{0};
  // Retries of sends (the send queue and the resenders), to each deployment.
  std::atomic<int64_t> TransferRetryNum{0};
  std::atomic<int64_t> TransferGrayRetryNum{0};
  // Connections opened so far, per pool.
  std::atomic<int64_t> TransferCreateGrpcConnections{0};
  std::atomic<int64_t> HbsCreateGrpcConnections{0};
  // Spool lines that could not be read as a record.
  std::atomic<int64_t> UnmarshalFailedNum{0};

  // The upload relay and the push routes.
  std::atomic<int64_t> ThirdPartSuccessNum{0};
  std::atomic<int64_t> ThirdPartCurrentLatency{0};
  std::atomic<int64_t> ThirdPartMaxLatency{0};
  std::atomic<int64_t> ThirdPartInvalidPoints{0};
  std::atomic<int64_t> ThirdPartGraySuccessNum{0};
  std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
  std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
  std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};
  std::atomic<int64_t> ThirdPartFailedNum{0};
  std::atomic<int64_t> ThirdPartGrayFailedNum{0};
};

// Raises `max` to `value` when it is smaller (compare and set: no higher value is lost).
inline void RaiseMax(std::atomic<int64_t>& max, int64_t value) {
  int64_t seen = max.load();
  while (seen < value && !max.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace agent::stats

#endif  // AGENT_STATS_COUNTERS_H_
