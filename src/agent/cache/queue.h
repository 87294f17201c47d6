// SPDX-License-Identifier: Apache-2.0
// The send queue: a bounded queue of records filled by the collection tasks, a drain task that
// packs them into batches (woken by the puts), a timer that sends partial batches, three attempts
// per send, the gray deployment, the spool hand-off and the back-off after repeated failure.
#ifndef AGENT_CACHE_QUEUE_H_
#define AGENT_CACHE_QUEUE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "absl/time/time.h"
#include "agent/cache/env.h"
#include "agent/cache/spool.h"
#include "agent/record/metric_value.h"
#include "common/clock.h"
#include "common/scheduler.h"
#include "framework/log/log.h"

namespace agent::cache {

// A bounded multi-producer queue of records. Holds at most `capacity` records (one with a
// capacity of 0, handed straight to the consumer); producers wait while it is full. The consumer
// takes without waiting and learns of new records from the put hook.
class BoundedQueue {
 public:
  explicit BoundedQueue(int64_t capacity) : capacity_(capacity) {}

  // Called, without the queue's lock, after a put into the empty queue, at the latest before
  // that producer waits for room. The consumer must then take until it finds the queue empty.
  // Set before the first put.
  void SetOnPut(std::function<void()> on_put) { on_put_ = std::move(on_put); }

  // Waits while the queue is full. Once the queue is closed the record is not taken: it is
  // given back.
  std::optional<record::MetricValue> Put(record::MetricValue m);
  // Puts records in order, waiting for room as Put does, and wakes the consumer once for them
  // rather than once per record. Returns the records not taken (the queue was closed).
  std::vector<record::MetricValue> PutAll(std::vector<record::MetricValue> ms);
  // Puts records in order while there is room, without waiting. Returns the records not taken
  // (the queue was full or closed), in order. `*accepted`, when given, receives the number of
  // records the queue has taken since it was made, these included.
  std::vector<record::MetricValue> TryPutAll(std::vector<record::MetricValue> ms,
                                             uint64_t* accepted = nullptr);
  bool closed();
  // Records taken in since the queue was made.
  uint64_t accepted();
  // Takes the oldest record into `*out`; false when the queue is empty. `*remaining` is the
  // number of records left, counting the record of one waiting producer as already queued.
  bool TryTake(record::MetricValue* out, int64_t* remaining);
  // Ends every wait: producers return (their records dropped); what is queued stays to be taken.
  void Close();
  // Everything queued now, without waiting.
  std::vector<record::MetricValue> TakeAll();
  int64_t capacity() const { return capacity_; }
  size_t size();
  // The consumer has dealt with the record its last TryTake returned.
  void Done();
  // True when the queue is empty, no producer waits for room and no taken record is still being
  // dealt with: every record put so far has reached the consumer's destination. A consumer that
  // has not started taking yet holds nothing.
  bool Drained();
  // Producers waiting for room.
  int WaitingProducers();

 private:
  std::vector<record::MetricValue> Put(std::vector<record::MetricValue> ms, bool wait,
                                       uint64_t* accepted);

  const int64_t capacity_;
  std::function<void()> on_put_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::deque<record::MetricValue> items_;  // guarded by mu_
  int waiting_producers_ = 0;              // guarded by mu_
  int in_hand_ = 0;                        // taken, Done not called yet; guarded by mu_
  bool closed_ = false;                    // guarded by mu_
  uint64_t accepted_ = 0;                  // records taken in since the start; guarded by mu_
};

// The back-off of one deployment: after ten requests, a run of failures without a success
// starts a pause in which batches go to the spool at once (30, 60, 120, 300, 300 ... seconds).
struct Backoff {
  std::atomic<int64_t> success{0};
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> start{0};       // Unix seconds the pause began (shown); 0: none
  std::atomic<int64_t> length{0};      // seconds
  std::atomic<int64_t> start_mono{0};  // monotonic seconds it began: what its end is measured on

  bool On(int64_t mono) const;
  // After a round of requests: starts, keeps or ends the pause.
  void Evaluate(int64_t now, int64_t mono);
};

class ReceiveData {
 public:
  // `spool` (and what `env` points at) must outlive the object.
  ReceiveData(Env env, Spool& spool, int64_t queue_len);
  ~ReceiveData();
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // Adds the drain task to `scheduler` (which must stop before this object goes): its first run
  // comes after a random pause of 0..9 s, then every put wakes it. It moves records from the
  // queue into the batch and sends a full batch; moves that need no send and no wait for the
  // batch are made on the scheduler's timer thread.
  void AddDrainTask(common::Scheduler& scheduler, int lane);
  // The drain task's run: moves every queued record into the batch, sending each full batch,
  // waiting for the batch while a send holds it.
  void Drain();
  // The drain task's quick try: moves queued records into the batch while that needs no wait
  // for the batch lock and fills no batch. True when the queue was emptied so; false leaves
  // the rest to Drain.
  bool TryDrainQuick();
  // What the send timer task does at every tick: sends a non-empty batch.
  void PackageDataTimerTick();
  void appendData(record::MetricValue m);
  // Sends the current batch (three attempts, gray deployment, spool, back-off) and empties it.
  // Does nothing when the batch is empty or the stop path has taken over.
  void sendData();
  // Number of records in the current batch.
  size_t BatchSize();
  // What a collection pass hands over: the records the queue has room for are queued, the rest
  // are written to the spool at once (the collectors never wait for the network, and nothing is
  // dropped). Returns the records refused because the queue is closed (the agent stops).
  // `*accepted`, when given, receives the queue's count of records taken in, these included
  // (for WhenSettled).
  std::vector<record::MetricValue> Offer(std::vector<record::MetricValue> records,
                                         uint64_t* accepted = nullptr);
  // Runs `fn` (once, on whichever thread settles them, outside the queue's locks) when the
  // first `accepted` records the queue took in have been delivered, spooled or given up by a
  // failed send; at once when they have.
  void WhenSettled(uint64_t accepted, std::function<void()> fn);
  // Records written to the spool because the queue was full, since the start.
  int64_t overflow_spooled() const { return overflow_spooled_.load(); }
  // Callers of sendData waiting for the batch lock.
  int SendersWaiting() const { return timer_waiting_.load(); }
  // On the way out: writes the records of the current batch and of the queue to the spool
  // directory (unless "resend" "enabled" is false). A send in progress makes no further attempt
  // or pause and spools its batch itself; this waits at most `limit` for it to release the batch
  // and for the drain to hand over the record it holds. Afterwards nothing is sent any more:
  // records still arriving gather in the batch. `extra` (records that never went through the queue)
  // is spooled with them. Returns the number of records written here.
  size_t SpoolOnStop(absl::Duration limit, std::vector<record::MetricValue> extra = {});
  // Closes the queue (waiting producers return); sends in progress make no further attempt.
  void Close();

  // Requests since the last evaluation, and the back-off of each deployment.
  int64_t requests() const { return req_count_.load(); }
  const Backoff& backoff() const { return backoff_; }
  const Backoff& gray_backoff() const { return gray_backoff_; }

  BoundedQueue receiveQueue;

 private:
  // The first run of the drain task tells of it; later puts wake it.
  void NoteDrainStart();
  // Tells of a full queue (producers waiting for room), at most once a second.
  void NoteFullQueue(int64_t remaining);
  // One record into the batch, sending the batch when full; the batch lock is held.
  void AddLocked(std::unique_lock<std::mutex>& lock, record::MetricValue m);
  // Sends the batch; the batch lock is held. Starts no send once the agent stops: the batch stays
  // for the stop path.
  void SendLocked(int64_t now);
  // The batch was delivered, spooled or given up: its records from the queue are settled. The
  // batch lock is held; the callbacks due are returned, to be run outside it.
  std::vector<std::function<void()>> SettleBatchLocked();
  std::vector<std::function<void()>> Settle(uint64_t n);
  static void RunAll(const std::vector<std::function<void()>>& fns);
  // After a send: the back-off of both deployments once ten requests were made.
  void EvaluateBackoff(int64_t now);
  int64_t MonoSeconds() const;

  const Env env_;
  Spool& spool_;
  std::atomic<int64_t> req_count_{0};
  Backoff backoff_;
  Backoff gray_backoff_;
  // The failed attempts of the sends, told at most once a minute for each deployment.
  framework::log::RepeatLimit send_failures_;
  framework::log::RepeatLimit gray_send_failures_;
  // The batch lock, held for a whole send. After a stop no send starts and the drain takes
  // nothing more, so the stop waits only for a send under way (sending_), within its bound.
  std::mutex mu_;
  std::vector<record::MetricValue> items;  // guarded by mu_
  size_t items_from_queue_ = 0;            // guarded by mu_: how many of them came from the queue
  bool stopped_ = false;                   // guarded by mu_: the stop path owns the batch
  std::atomic<size_t> batch_size_{0};
  std::atomic<int> timer_waiting_{0};
  std::mutex sending_mu_;
  std::condition_variable sending_cv_;  // a send ended
  bool sending_ = false;                // guarded by sending_mu_: a send is under way
  common::StopFlag stopping_;          // raised by SpoolOnStop and Close: sends skip their attempts
  std::atomic<bool> draining_{false};  // the drain task has begun: puts wake it
  // The drain's own (one run at a time): when it last told of a full queue.
  bool overflow_told_ = false;
  absl::Duration last_overflow_log_;

  std::atomic<int64_t> overflow_spooled_{0};
  std::mutex overflow_mu_;             // the line about records spooled for a full queue
  bool overflow_logged_ = false;       // guarded by overflow_mu_
  absl::Duration overflow_logged_at_;  // guarded by overflow_mu_
  int64_t overflow_unlogged_ = 0;      // guarded by overflow_mu_

  std::mutex settle_mu_;
  uint64_t settled_ = 0;  // guarded by settle_mu_: records of the queue delivered or spooled
  std::multimap<uint64_t, std::function<void()>> settle_waiters_;  // guarded by settle_mu_
};

// Next back-off length after `current` seconds: 30, 60, 120, 300, 300 ...
int64_t NextSleepTime(int64_t current);

}  // namespace agent::cache

#endif  // AGENT_CACHE_QUEUE_H_
