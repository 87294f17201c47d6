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

 private:
  const int64_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<funcs::MetricValue> items_;  // guarded by mu_
  int waiting_producers_ = 0;             // guarded by mu_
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
  void sendData();
  // Number of records in the current batch.
  size_t BatchSize();

  // On the way out: writes the records of the current batch and of the queue to the spool
  // directory (unless "resend" "enabled" is false). Waits at most `limit` for a send in progress
  // to release the batch; returns the number of records written.
  size_t SpoolOnStop(absl::Duration limit);

  BoundedQueue receiveQueue;

 private:
  // Consumer side of one record (what StoreMetricValue does per record).
  void Consume(funcs::MetricValue m, int64_t remaining);
  // Sends the batch; the batch lock is held.
  void SendLocked(int64_t now);

  std::timed_mutex mu_;                   // the batch lock, held for a whole send
  std::vector<funcs::MetricValue> items;  // guarded by mu_
  std::atomic<size_t> batch_size_{0};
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
