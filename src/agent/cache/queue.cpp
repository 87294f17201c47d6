// SPDX-License-Identifier: Apache-2.0
#include "agent/cache/queue.h"

#include <iostream>

#include "absl/strings/str_format.h"
#include "agent/cache/env.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "agent/grpc/upstream.h"
#include "common/clock.h"
#include "common/thread_name.h"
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

std::optional<record::MetricValue> BoundedQueue::Put(record::MetricValue m) {
  std::vector<record::MetricValue> one;
  one.push_back(std::move(m));
  std::vector<record::MetricValue> refused = PutAll(std::move(one));
  if (refused.empty()) return std::nullopt;
  return std::move(refused.front());
}

std::vector<record::MetricValue> BoundedQueue::PutAll(std::vector<record::MetricValue> ms) {
  return Put(std::move(ms), true);
}

std::vector<record::MetricValue> BoundedQueue::TryPutAll(std::vector<record::MetricValue> ms) {
  return Put(std::move(ms), false);
}

std::vector<record::MetricValue> BoundedQueue::Put(std::vector<record::MetricValue> ms, bool wait) {
  std::unique_lock<std::mutex> lock(mu_);
  const size_t limit = static_cast<size_t>(std::max<int64_t>(capacity_, 1));
  size_t i = 0;
  for (; i < ms.size(); ++i) {
    if (items_.size() >= limit && !closed_) {
      if (!wait) break;
      // What was put so far must reach the consumer before this producer sleeps.
      if (consumer_waiting_) not_empty_.notify_one();
      ++waiting_producers_;
      not_full_.wait(lock, [&] { return items_.size() < limit || closed_; });
      --waiting_producers_;
    }
    if (closed_) break;
    items_.push_back(std::move(ms[i]));
  }
  if (i > 0 && consumer_waiting_) not_empty_.notify_one();
  ms.erase(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(i));
  return ms;
}

bool BoundedQueue::Take(record::MetricValue* out, int64_t* remaining) {
  std::unique_lock<std::mutex> lock(mu_);
  consumer_waiting_ = true;
  not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
  consumer_waiting_ = false;
  if (items_.empty()) return false;
  ++in_hand_;
  *out = std::move(items_.front());
  items_.pop_front();
  // A waiting producer's record goes in the moment room appears: count it as queued.
  *remaining = static_cast<int64_t>(items_.size()) + (waiting_producers_ > 0 ? 1 : 0);
  if (waiting_producers_ > 0) not_full_.notify_one();
  return true;
}

void BoundedQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  not_full_.notify_all();
  not_empty_.notify_all();
}

std::vector<record::MetricValue> BoundedQueue::TakeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<record::MetricValue> out(std::make_move_iterator(items_.begin()),
                                       std::make_move_iterator(items_.end()));
  items_.clear();
  not_full_.notify_all();
  return out;
}

size_t BoundedQueue::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

int BoundedQueue::WaitingProducers() {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_producers_;
}

void BoundedQueue::Done() {
  std::lock_guard<std::mutex> lock(mu_);
  if (in_hand_ > 0) --in_hand_;
}

bool BoundedQueue::Drained() {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.empty() && waiting_producers_ == 0 && in_hand_ == 0;
}

void ReceiveData::Consume(record::MetricValue m, int64_t remaining) {
  // A full queue (producers waiting for room) is told, at most once a second, but the record is
  // kept: dropping it would lose what a collector produced, while the full queue already holds
  // the producers back, which bounds memory.
  if (remaining >= receiveQueue.capacity()) {
    const absl::Duration now = env_.Clock().Monotonic();
    if (!overflow_told_ || now - last_overflow_log_ >= absl::Seconds(1)) {
      log::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
      overflow_told_ = true;
      last_overflow_log_ = now;
    }
  }
  std::unique_lock<std::mutex> lock(mu_);
  items.push_back(std::move(m));
  batch_size_.store(items.size());
  // Once stopping, records only gather here for the stop path to spool.
  if (stopped_) return;
  if (static_cast<int64_t>(items.size()) >= config::Config()->package().Size) {
    int64_t now = env_.NowSeconds();
    SendLocked(now);
    lock.unlock();
    EvaluateBackoff(now);
  }
}

ReceiveData::ReceiveData(Env env, Spool& spool, int64_t queue_len)
    : receiveQueue(queue_len), env_(env), spool_(spool) {}

ReceiveData::~ReceiveData() { Close(); }

void ReceiveData::StartConsumer() {
  if (consumer_.joinable()) return;
  consumer_ = std::thread([this] {
    common::NameThisThread("agent-queue");
    StoreMetricValue();
  });
}

void ReceiveData::StoreMetricValue() {
  if (!env_.Clock().SleepFor(absl::Seconds(env_.Random().Intn(10)), stopping_)) return;
  std::cout << "[cache][PackageDataTimer] start consumer data." << std::endl;
  int64_t remaining = 0;
  record::MetricValue m;
  while (receiveQueue.Take(&m, &remaining)) {
    Consume(std::move(m), remaining);
    receiveQueue.Done();
  }
}

void ReceiveData::Close() {
  stopping_.Raise();
  receiveQueue.Close();
  if (consumer_.joinable()) consumer_.join();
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
  timer_waiting_.fetch_add(1);
  std::unique_lock<std::mutex> lock(mu_);
  timer_waiting_.fetch_sub(1);
  // The batch may have been sent (or spooled on stop) while this caller waited for the lock: an
  // empty batch is no request and no success.
  if (items.empty() || stopped_) return;
  int64_t now = env_.NowSeconds();
  SendLocked(now);
  lock.unlock();
  EvaluateBackoff(now);
}

void ReceiveData::SendLocked(int64_t now) {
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
          log::ERROR("[cache][sendData] ReceiveData\xef\xbc\x8c sender to transfer failed, retry ",
                     attempt);
        });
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
          log::ERROR("[grpc][sendData] sender to transfer gray failed, retry ", attempt);
        });
    if (sent) gray_backoff_.success.fetch_add(1);
    if (!sent && resend.Enabled) spool_.StoreBatch(resend.Datadirgray, items);
  }
  items = std::vector<record::MetricValue>();
  batch_size_.store(0);
}

size_t ReceiveData::SpoolOnStop(absl::Duration limit, std::vector<record::MetricValue> extra) {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  if (!cfg->resend().Enabled) return 0;
  // A send in progress skips its remaining pauses and attempts and spools its batch itself.
  stopping_.Raise();
  // The limit is real time: the process is on its way out.
  common::Clock& clock = common::SystemClock();
  const absl::Duration deadline = clock.Monotonic() + limit;
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  // A send holds the batch for its whole length; look for it to end every 2 ms until the limit.
  bool locked = lock.try_lock();
  while (!locked && clock.Monotonic() < deadline) {
    absl::SleepFor(absl::Milliseconds(2));
    locked = lock.try_lock();
  }
  if (!locked) {
    log::ERRORF(
        "[cache][SpoolOnStop] a send still holds the batch after %d ms: %d records of it "
        "not spooled",
        absl::ToInt64Milliseconds(limit), batch_size_.load());
    std::vector<record::MetricValue> queued = receiveQueue.TakeAll();
    queued.insert(queued.end(), std::make_move_iterator(extra.begin()),
                  std::make_move_iterator(extra.end()));
    if (!queued.empty()) spool_.StoreBatch(cfg->resend().Datadir, queued);
    return queued.size();
  }
  stopped_ = true;
  lock.unlock();
  // From here on the batch is only gathered, never sent (the batch lock is held for moments
  // only). Gather until the consumer waits on an empty queue with no producer waiting for room:
  // the record the consumer held while the batch was locked and the records of producers that
  // were waiting reach the batch meanwhile.
  size_t spooled = 0;
  for (;;) {
    const bool drained = receiveQueue.Drained();
    lock.lock();
    std::vector<record::MetricValue> pending = std::move(items);
    items.clear();
    batch_size_.store(0);
    lock.unlock();
    std::vector<record::MetricValue> queued = receiveQueue.TakeAll();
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
  return spooled;
}

}  // namespace agent::cache
