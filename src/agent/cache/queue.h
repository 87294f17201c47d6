// SPDX-License-Identifier: Apache-2.0
// The send queue: a bounded queue of records filled by the collection tasks, one consumer that
// packs them into batches, a timer that sends partial batches, three attempts per send, the
// gray deployment, the spool hand-off and the back-off after repeated failure.
#ifndef AGENT_CACHE_QUEUE_H_
#define AGENT_CACHE_QUEUE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/time/time.h"
#include "agent/funcs/metric_value.h"
#include "common/clock.h"

namespace agent::cache {

// Back-off state and counters; single 64-bit values read and written atomically.
extern std::atomic<int64_t> ReqCount;
extern std::atomic<int64_t> SuccessCount;
extern std::atomic<int64_t> FailedCount;
extern std::atomic<int64_t> SuccessCountGray;
extern std::atomic<int64_t> FailedCountGray;
extern std::atomic<int64_t> StartSleepTime;
extern std::atomic<int64_t> SleepTime;
extern std::atomic<int64_t> StartSleepTimeGray;
extern std::atomic<int64_t> SleepTimeGray;

// A bounded multi-producer queue of records. Holds at most `capacity` records (one with a
// capacity of 0, handed straight to the consumer); producers wait while it is full.
class BoundedQueue {
 public:
  explicit BoundedQueue(int64_t capacity) : capacity_(capacity) {}

  void Put(funcs::MetricValue m);
  // Takes the oldest record, waiting while the queue is empty. `*remaining` is the number of
  // records left, counting the record of one waiting producer as already queued.
  funcs::MetricValue Take(int64_t* remaining);
  // Everything queued now, without waiting.
  std::vector<funcs::MetricValue> TakeAll();
  int64_t capacity() const { return capacity_; }
  size_t size();
  // The consumer has dealt with the record its last Take returned.
  void Done();
  // True when the queue is empty, no producer waits for room and no taken record is still being
  // dealt with: every record put so far has reached the consumer's destination. A consumer that
  // has not started taking yet holds nothing.
  bool Drained();
  // Producers waiting for room.
  int WaitingProducers();

 private:
  const int64_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<funcs::MetricValue> items_;  // guarded by mu_
  int waiting_producers_ = 0;             // guarded by mu_
  int in_hand_ = 0;                       // taken, Done not called yet; guarded by mu_
};

class ReceiveData {
 public:
  explicit ReceiveData(int64_t queue_len) : receiveQueue(queue_len) {}

  // The consumer task body: never returns.
  void StoreMetricValue();
  // The send timer task body: every `period_seconds`, sends a non-empty batch. Never returns.
  void PackageDataTimer(int64_t period_seconds);

  void appendData(funcs::MetricValue m);
  // Sends the current batch (three attempts, gray deployment, spool, back-off) and empties it.
  // Does nothing when the batch is empty or the stop path has taken over.
  void sendData();
  // Number of records in the current batch.
  size_t BatchSize();
  // Callers of sendData waiting for the batch lock (tests).
  int SendersWaitingForTest() const { return timer_waiting_.load(); }

  // On the way out: writes the records of the current batch and of the queue to the spool
  // directory (unless "resend" "enabled" is false). A send in progress makes no further attempt
  // or pause and spools its batch itself; this waits at most `limit` for it to release the batch
  // and for the consumer to hand over what it holds. Afterwards nothing is sent any more: records
  // still arriving gather in the batch. `extra` (records that never went through the queue) is
  // spooled with them. Returns the number of records written here.
  size_t SpoolOnStop(absl::Duration limit, std::vector<funcs::MetricValue> extra = {});

  BoundedQueue receiveQueue;

 private:
  // Consumer side of one record (what StoreMetricValue does per record).
  void Consume(funcs::MetricValue m, int64_t remaining);
  // Sends the batch; the batch lock is held.
  void SendLocked(int64_t now);

  std::mutex mu_;                         // the batch lock, held for a whole send
  std::vector<funcs::MetricValue> items;  // guarded by mu_
  bool stopped_ = false;                  // guarded by mu_: the stop path owns the batch
  std::atomic<size_t> batch_size_{0};
  std::atomic<int> timer_waiting_{0};
  common::StopFlag stopping_;  // raised by SpoolOnStop: sends skip their remaining attempts
  // The consumer's own: when it last told of a full queue.
  bool overflow_told_ = false;
  absl::Duration last_overflow_log_;
};

// The process-wide queue owner, published by start-up before any producer runs.
extern std::atomic<ReceiveData*> ReceiveDataCache;

// Back-off evaluation after a send (exposed for tests).
void EvaluateBackoff(int64_t now);
// Next back-off length after `current` seconds: 30, 60, 120, 300, 300 ...
int64_t NextSleepTime(int64_t current);
// Resets every counter above (tests).
void ResetCountersForTest();

}  // namespace agent::cache

#endif  // AGENT_CACHE_QUEUE_H_
