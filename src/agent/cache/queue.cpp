// SPDX-License-Identifier: Apache-2.0
#include "agent/cache/queue.h"

#include <iostream>

#include "absl/strings/str_format.h"
#include "agent/cache/env.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "agent/grpc/upstream.h"
#include "common/clock.h"
#include "framework/log/log.h"

namespace agent::cache {

namespace log = framework::log;

int64_t NextSleepTime(int64_t current) {
  if (current < 30) return 30;
  if (current < 60) return 60;
  if (current < 120) return 120;
  return 300;
}

// The back-off's end is measured on the monotonic clock: the Unix stamp is for display, and a
// wall clock set back must not stretch a back-off (nor one set forward end it).
bool Backoff::On(int64_t mono) const {
  return start.load() > 0 && length.load() > 0 && mono - start_mono.load() < length.load();
}

void Backoff::Evaluate(int64_t now, int64_t mono) {
  if (failed.load() > 0) {
    // A back-off still running is left alone (with none, the start is 0 and this always passes).
    const bool running = start.load() > 0 && !(length.load() < mono - start_mono.load());
    if (!running) {
      if (success.load() > 0) {
        start.store(0);
        length.store(0);
      } else {
        start.store(now);
        start_mono.store(mono);
        length.store(NextSleepTime(length.load()));
      }
    }
  }
  success.store(0);
  failed.store(0);
}

void ReceiveData::NoteFullQueue(int64_t remaining) {
  env_.counters->QueueLength.store(remaining);
  // A full queue (producers waiting for room) is told, at most once a second, but the record is
  // kept: dropping it would lose what a collector produced, while the full queue already holds
  // the producers back, which bounds memory.
  if (remaining < receiveQueue.capacity()) return;
  const absl::Duration now = env_.Clock().Monotonic();
  if (!overflow_told_ || now - last_overflow_log_ >= absl::Seconds(1)) {
    log::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
    overflow_told_ = true;
    last_overflow_log_ = now;
  }
}

void ReceiveData::AddLocked(std::unique_lock<std::mutex>& lock, record::MetricValue m) {
  items.push_back(std::move(m));
  ++items_from_queue_;
  batch_size_.store(items.size());
  // Once stopping, records only gather here for the stop path to spool.
  if (stopped_ || stopping_.raised()) return;
  if (static_cast<int64_t>(items.size()) >= config::Config()->package().Size) {
    int64_t now = env_.NowSeconds();
    SendLocked(now);
    lock.unlock();
    EvaluateBackoff(now);
  }
}

ReceiveData::ReceiveData(Env env, Spool& spool, int64_t queue_len)
    : receiveQueue(queue_len),
      env_(env),
      spool_(spool),
      send_failures_(absl::Minutes(1), &env_.Clock()),
      gray_send_failures_(absl::Minutes(1), &env_.Clock()) {}

ReceiveData::~ReceiveData() { Close(); }

void ReceiveData::AddDrainTask(common::Scheduler& scheduler, int lane) {
  const std::string name = "queue.drain";
  receiveQueue.SetOnPut([this, &scheduler, name] {
    if (draining_.load()) scheduler.Wake(name);
  });
  scheduler.Add(common::Scheduler::Task{.name = name,
                                        .lane = lane,
                                        .cadence = common::Scheduler::Cadence::kAfterRun,
                                        .first = absl::Seconds(env_.Random().Intn(10)),
                                        // Puts wake the task; the look a minute only backs them up.
                                        .period = [] { return absl::Seconds(60); },
                                        .run =
                                            [this] {
                                              Drain();
                                              return true;
                                            },
                                        .on_timer =
                                            [this] {
                                              return TryDrainQuick()
                                                         ? common::Scheduler::OnTimer::kDone
                                                         : common::Scheduler::OnTimer::kToWorker;
                                            }});
}

void ReceiveData::NoteDrainStart() {
  if (draining_.load() || draining_.exchange(true)) return;
  std::cout << "[cache][PackageDataTimer] start consumer data." << std::endl;
}

void ReceiveData::Drain() {
  NoteDrainStart();
  int64_t remaining = 0;
  record::MetricValue m;
  // Once the agent stops, the stop path takes the queue itself: the drain leaves it, so that
  // the batch lock is free for the stop at once.
  while (!stopping_.raised() && receiveQueue.TryTake(&m, &remaining)) {
    NoteFullQueue(remaining);
    {
      std::unique_lock<std::mutex> lock(mu_);
      AddLocked(lock, std::move(m));
    }
    receiveQueue.Done();
  }
}

bool ReceiveData::TryDrainQuick() {
  NoteDrainStart();
  if (stopping_.raised()) return true;  // the stop path takes the queue
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;  // a send holds the batch
  const int64_t size = config::Config()->package().Size;
  int64_t remaining = 0;
  record::MetricValue m;
  for (;;) {
    // A record that would fill the batch is left to Drain, which sends.
    if (!stopped_ && static_cast<int64_t>(items.size()) + 1 >= size) {
      return receiveQueue.size() == 0;
    }
    if (!receiveQueue.TryTake(&m, &remaining)) return true;
    NoteFullQueue(remaining);
    AddLocked(lock, std::move(m));  // fills no batch here: never sends, keeps the lock
    receiveQueue.Done();
  }
}

void ReceiveData::Close() {
  stopping_.Raise();
  receiveQueue.Close();
}

void ReceiveData::PackageDataTimerTick() {
  if (BatchSize() > 0) sendData();
}

int64_t ReceiveData::MonoSeconds() const { return absl::ToInt64Seconds(env_.Clock().Monotonic()); }

void ReceiveData::EvaluateBackoff(int64_t now) {
  if (req_count_.load() < 10) return;
  const int64_t mono = MonoSeconds();
  backoff_.Evaluate(now, mono);
  gray_backoff_.Evaluate(now, mono);
  req_count_.store(0);
}

void ReceiveData::appendData(record::MetricValue m) {
  std::lock_guard<std::mutex> lock(mu_);
  items.push_back(std::move(m));
  batch_size_.store(items.size());
}

size_t ReceiveData::BatchSize() { return batch_size_.load(); }

void ReceiveData::sendData() {
  if (stopping_.raised()) return;  // a stop starts no send
  timer_waiting_.fetch_add(1);
  std::unique_lock<std::mutex> lock(mu_);
  timer_waiting_.fetch_sub(1);
  // The batch may have been sent (or spooled on stop) while this caller waited for the lock: an
  // empty batch is no request and no success.
  if (items.empty() || stopped_ || stopping_.raised()) return;
  int64_t now = env_.NowSeconds();
  SendLocked(now);
  lock.unlock();
  EvaluateBackoff(now);
}

void ReceiveData::SendLocked(int64_t now) {
  // Marked as under way before the stop is looked at: a stop that finds no send under way knows
  // that none starts after it (this one then sees the stop).
  {
    std::lock_guard<std::mutex> sending(sending_mu_);
    sending_ = true;
  }
  struct Ended {
    ReceiveData* rd;
    ~Ended() {
      {
        std::lock_guard<std::mutex> sending(rd->sending_mu_);
        rd->sending_ = false;
      }
      rd->sending_cv_.notify_all();
    }
  } ended{this};
  if (stopping_.raised()) return;  // the stop path spools the batch
  req_count_.fetch_add(1);
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  const config::ResenderConfig& resend = cfg->resend();
  stats::Counters& counters = *env_.counters;

  const int64_t mono = MonoSeconds();
  if (backoff_.On(mono)) {
    spool_.StoreBatch(resend.Datadir, items);
  } else {
    const bool sent = ThreeAttempts(
        [&](int attempt) { return env_.upstream->Update(items, attempt); },
        counters.TransferRetryNum, env_.Clock(), env_.Random(), stopping_,
        [this](int attempt) {
          backoff_.failed.fetch_add(1);
          log::ERROR_LIMITED(
              send_failures_,
              "[cache][sendData] ReceiveData\xef\xbc\x8c sender to transfer failed, retry ",
              attempt);
        },
        [this] { return env_.upstream->TransferReachable(kReachableLook); });
    if (sent) backoff_.success.fetch_add(1);
    if (!sent && resend.Enabled) spool_.StoreBatch(resend.Datadir, items);
  }

  if (gray_backoff_.On(mono)) {
    std::cout << absl::StrFormat(
        "===>[gray] reqNum: %d, success: %d, failed: %d, StartSleepTime: %d, sleep time: %d\n",
        req_count_.load(), gray_backoff_.success.load(), gray_backoff_.failed.load(),
        gray_backoff_.start.load(), gray_backoff_.length.load());
    std::cout.flush();
    spool_.StoreBatch(resend.Datadirgray, items);
  } else if (!cfg->transfer().Gray.empty()) {
    const bool sent = ThreeAttempts(
        [&](int) { return env_.upstream->UpdateGary(items); }, counters.TransferGrayRetryNum,
        env_.Clock(), env_.Random(), stopping_,
        [this](int attempt) {
          gray_backoff_.failed.fetch_add(1);
          log::ERROR_LIMITED(gray_send_failures_,
                             "[grpc][sendData] sender to transfer gray failed, retry ", attempt);
        });
    if (sent) gray_backoff_.success.fetch_add(1);
    if (!sent && resend.Enabled) spool_.StoreBatch(resend.Datadirgray, items);
  }
  items = std::vector<record::MetricValue>();
  batch_size_.store(0);
  std::vector<std::function<void()>> due = SettleBatchLocked();
  // Callbacks are short (a write of the kernel-log position); none takes the batch lock.
  RunAll(due);
}

std::vector<std::function<void()>> ReceiveData::SettleBatchLocked() {
  const size_t n = items_from_queue_;
  items_from_queue_ = 0;
  return Settle(n);
}

std::vector<std::function<void()>> ReceiveData::Settle(uint64_t n) {
  std::vector<std::function<void()>> due;
  if (n == 0) return due;
  std::lock_guard<std::mutex> lock(settle_mu_);
  settled_ += n;
  auto end = settle_waiters_.upper_bound(settled_);
  for (auto it = settle_waiters_.begin(); it != end; ++it) due.push_back(std::move(it->second));
  settle_waiters_.erase(settle_waiters_.begin(), end);
  return due;
}

void ReceiveData::RunAll(const std::vector<std::function<void()>>& fns) {
  for (const auto& fn : fns) fn();
}

void ReceiveData::WhenSettled(uint64_t accepted, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(settle_mu_);
    if (accepted > settled_) {
      settle_waiters_.emplace(accepted, std::move(fn));
      return;
    }
  }
  fn();
}

std::vector<record::MetricValue> ReceiveData::Offer(std::vector<record::MetricValue> records,
                                                    uint64_t* accepted) {
  std::vector<record::MetricValue> rest = receiveQueue.TryPutAll(std::move(records), accepted);
  env_.counters->QueueLength.store(static_cast<int64_t>(receiveQueue.size()));
  if (rest.empty() || receiveQueue.closed()) return rest;
  // The queue is full: a send holds the batch (a slow or unreachable upstream). Waiting would
  // lose the next samples for good; the spool keeps these until the resender delivers them.
  const int64_t n = static_cast<int64_t>(rest.size());
  spool_.StoreBatch(config::Config()->resend().Datadir, rest);
  overflow_spooled_.fetch_add(n);
  const absl::Duration now = env_.Clock().Monotonic();
  int64_t told = 0;
  {
    std::lock_guard<std::mutex> lock(overflow_mu_);
    overflow_unlogged_ += n;
    if (!overflow_logged_ || now - overflow_logged_at_ >= absl::Seconds(1)) {
      overflow_logged_ = true;
      overflow_logged_at_ = now;
      told = overflow_unlogged_;
      overflow_unlogged_ = 0;
    }
  }
  if (told > 0) {
    log::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
    log::WARNF("[cache][Offer] the send queue is full: %d records written to the spool (%d in all)",
               told, overflow_spooled_.load());
  }
  return {};
}

size_t ReceiveData::SpoolOnStop(absl::Duration limit, std::vector<record::MetricValue> extra) {
  // From here on no send starts, and a send in progress skips its remaining pauses and attempts
  // and spools its batch itself; the drain takes nothing more from the queue.
  stopping_.Raise();
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  if (!cfg->resend().Enabled) return 0;
  // The limit is real time: the process is on its way out.
  common::Clock& clock = common::SystemClock();
  const absl::Duration deadline = clock.Monotonic() + limit;
  // Only a send under way holds the batch for long: wait for it to end (a wait with a time limit,
  // not a poll of the lock that a busy drain could outrun), then take the batch.
  bool idle = false;
  {
    std::unique_lock<std::mutex> sending(sending_mu_);
    idle = sending_cv_.wait_for(sending, absl::ToChronoNanoseconds(limit),
                                [this] { return !sending_; });
  }
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  if (idle) lock.lock();
  if (!idle) {
    log::ERRORF(
        "[cache][SpoolOnStop] a send still holds the batch after %d ms: %d records of it "
        "not spooled",
        absl::ToInt64Milliseconds(limit), batch_size_.load());
    std::vector<record::MetricValue> queued = receiveQueue.TakeAll();
    env_.counters->QueueLength.store(0);
    queued.insert(queued.end(), std::make_move_iterator(extra.begin()),
                  std::make_move_iterator(extra.end()));
    // Not settled: the batch of the send under way came before them.
    if (!queued.empty()) spool_.StoreBatch(cfg->resend().Datadir, queued);
    return queued.size();
  }
  stopped_ = true;
  lock.unlock();
  // From here on the batch is only gathered, never sent (the batch lock is held for moments
  // only). Gather until the queue is empty, no producer waits for room and the drain holds no
  // record: the record the drain held while the batch was locked and the records of producers
  // that were waiting reach the batch or the queue meanwhile.
  size_t spooled = 0;
  uint64_t from_queue = 0;
  for (;;) {
    const bool drained = receiveQueue.Drained();
    lock.lock();
    std::vector<record::MetricValue> pending = std::move(items);
    items.clear();
    from_queue += items_from_queue_;
    items_from_queue_ = 0;
    batch_size_.store(0);
    lock.unlock();
    std::vector<record::MetricValue> queued = receiveQueue.TakeAll();
    env_.counters->QueueLength.store(0);
    from_queue += queued.size();
    pending.insert(pending.end(), std::make_move_iterator(queued.begin()),
                   std::make_move_iterator(queued.end()));
    pending.insert(pending.end(), std::make_move_iterator(extra.begin()),
                   std::make_move_iterator(extra.end()));
    extra.clear();
    if (!pending.empty()) {
      spool_.StoreBatch(cfg->resend().Datadir, pending);
      spooled += pending.size();
    } else if (drained || clock.Monotonic() >= deadline) {
      break;
    } else {
      absl::SleepFor(absl::Milliseconds(2));
    }
  }
  RunAll(Settle(from_queue));
  return spooled;
}

}  // namespace agent::cache
