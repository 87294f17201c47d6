// SPDX-License-Identifier: Apache-2.0
// The agent's figures of its own work, under the names the statistics route shows them. One
// object, owned by the running agent and handed to every part that counts: the collection
// scheduler, the send queue and the spool, the upstream clients and their pools, the relay and the
// push routes. Each figure is a 64-bit integer changed atomically; a maximum is only ever raised.
#ifndef AGENT_STATS_COUNTERS_H_
#define AGENT_STATS_COUNTERS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "absl/time/time.h"

namespace agent::stats {

// The latest run of each collector: how long it took and whether it returned a result (a
// collector that fails returns none; an empty result is a result). Thread-safe.
class CollectorRuns {
 public:
  struct Run {
    absl::Duration took;
    bool ok = false;
  };
  void Note(const std::string& name, absl::Duration took, bool ok) {
    std::lock_guard<std::mutex> lock(mu_);
    runs_[name] = Run{took, ok};
  }
  std::map<std::string, Run> Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Run> runs_;  // guarded by mu_; one entry per collector of the agent
};

// Destinations of the delivery figures.
enum Destination : int { kMain = 0, kGray = 1 };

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

  // Delivery, by Destination: batches the Transfer servers accepted and those they did not (an
  // attempt that failed counts once), and the Unix time of the latest accepted one (0: none).
  std::atomic<int64_t> SendsOk[2] = {};
  std::atomic<int64_t> SendsFailed[2] = {};
  std::atomic<int64_t> LastSendOk[2] = {};
  // Records in the send queue, as of its latest change.
  std::atomic<int64_t> QueueLength{0};
  // Each spool directory as its resender's latest look found it: spool files, their bytes, and
  // the Unix time the oldest is named by (0: none).
  std::atomic<int64_t> SpoolFiles[2] = {};
  std::atomic<int64_t> SpoolBytes[2] = {};
  std::atomic<int64_t> SpoolOldest[2] = {};
  // The collectors' latest runs.
  CollectorRuns Collectors;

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
