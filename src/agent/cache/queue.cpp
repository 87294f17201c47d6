// SPDX-License-Identifier: Apache-2.0
#include "agent/cache/queue.h"

#include <iostream>

#include "absl/strings/str_format.h"
#include "agent/cache/env.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "agent/grpc/transfer.h"
#include "common/clock.h"
#include "framework/log/log.h"

namespace agent::cache {

std::atomic<int64_t> ReqCount{0};
std::atomic<int64_t> SuccessCount{0};
std::atomic<int64_t> FailedCount{0};
std::atomic<int64_t> SuccessCountGray{0};
std::atomic<int64_t> FailedCountGray{0};
std::atomic<int64_t> StartSleepTime{0};
std::atomic<int64_t> SleepTime{0};
std::atomic<int64_t> StartSleepTimeGray{0};
std::atomic<int64_t> SleepTimeGray{0};
std::atomic<ReceiveData*> ReceiveDataCache{nullptr};

namespace log = framework::log;

namespace {

// Back-off starts on the monotonic clock: the Unix stamps above are for display, and a wall clock
// set back must not stretch a back-off (nor one set forward end it).
std::atomic<int64_t> start_mono{0};
std::atomic<int64_t> start_mono_gray{0};

int64_t MonoSeconds() { return absl::ToInt64Seconds(CacheClock().Monotonic()); }

bool BackoffOn(int64_t mono, const std::atomic<int64_t>& start, const std::atomic<int64_t>& len,
               const std::atomic<int64_t>& start_at) {
  int64_t s = start.load();
  int64_t l = len.load();
  return s > 0 && l > 0 && mono - start_at.load() < l;
}

void SetSleepTime(int64_t now, int64_t mono, std::atomic<int64_t>& failed,
                  std::atomic<int64_t>& success, std::atomic<int64_t>& start,
                  std::atomic<int64_t>& len, std::atomic<int64_t>& start_at) {
  if (failed.load() <= 0) return;
  // A back-off still running is left alone (with none, the start is 0 and this always passes).
  if (start.load() > 0 && !(len.load() < mono - start_at.load())) return;
  if (success.load() > 0) {
    start.store(0);
    len.store(0);
    return;
  }
  start.store(now);
  start_at.store(mono);
  len.store(NextSleepTime(len.load()));
}

// Up to three attempts with pauses of 0..4 s and 0..29 s before the second and third. Once `stop`
// is raised no further attempt is made: the caller spools the batch at once.
template <typename Send>
bool ThreeAttempts(Send send, std::atomic<int64_t>& retry_counter, std::atomic<int64_t>& success,
                   std::atomic<int64_t>& failed, const char* failure_text, common::StopFlag& stop) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      if (stop.raised()) return false;
      retry_counter.fetch_add(1);
      if (!CacheClock().SleepFor(absl::Seconds(CacheRandom().Intn(attempt == 1 ? 5 : 30)), stop)) {
        return false;
      }
    }
    if (send(attempt).ok()) {
      success.fetch_add(1);
      return true;
    }
    failed.fetch_add(1);
    log::ERROR(failure_text, attempt);
  }
  return false;
}

}  // namespace

int64_t NextSleepTime(int64_t current) {
  if (current < 30) return 30;
  if (current < 60) return 60;
  if (current < 120) return 120;
  return 300;
}

void EvaluateBackoff(int64_t now) {
  if (ReqCount.load() < 10) return;
  const int64_t mono = MonoSeconds();
  SetSleepTime(now, mono, FailedCount, SuccessCount, StartSleepTime, SleepTime, start_mono);
  SetSleepTime(now, mono, FailedCountGray, SuccessCountGray, StartSleepTimeGray, SleepTimeGray,
               start_mono_gray);
  for (auto* c : {&ReqCount, &SuccessCount, &FailedCount, &SuccessCountGray, &FailedCountGray}) {
    c->store(0);
  }
}

void ResetCountersForTest() {
  for (auto* c : {&ReqCount, &SuccessCount, &FailedCount, &SuccessCountGray, &FailedCountGray,
                  &StartSleepTime, &SleepTime, &StartSleepTimeGray, &SleepTimeGray, &start_mono,
                  &start_mono_gray}) {
    c->store(0);
  }
}

void BoundedQueue::Put(funcs::MetricValue m) {
  std::unique_lock<std::mutex> lock(mu_);
  const size_t limit = static_cast<size_t>(std::max<int64_t>(capacity_, 1));
  if (items_.size() >= limit) {
    ++waiting_producers_;
    not_full_.wait(lock, [&] { return items_.size() < limit; });
    --waiting_producers_;
  }
  items_.push_back(std::move(m));
  // Only an empty queue can have a consumer waiting on it.
  if (items_.size() == 1) not_empty_.notify_one();
}

funcs::MetricValue BoundedQueue::Take(int64_t* remaining) {
  std::unique_lock<std::mutex> lock(mu_);
  not_empty_.wait(lock, [&] { return !items_.empty(); });
  ++in_hand_;
  funcs::MetricValue m = std::move(items_.front());
  items_.pop_front();
  // A waiting producer's record goes in the moment room appears: count it as queued.
  *remaining = static_cast<int64_t>(items_.size()) + (waiting_producers_ > 0 ? 1 : 0);
  if (waiting_producers_ > 0) not_full_.notify_one();
  return m;
}

std::vector<funcs::MetricValue> BoundedQueue::TakeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<funcs::MetricValue> out(std::make_move_iterator(items_.begin()),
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

void ReceiveData::Consume(funcs::MetricValue m, int64_t remaining) {
  // A full queue (producers waiting for room) is told, at most once a second, but the record is
  // kept: dropping it would lose what a collector produced, while the full queue already holds
  // the producers back, which bounds memory.
  if (remaining >= receiveQueue.capacity()) {
    const absl::Duration now = CacheClock().Monotonic();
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
    int64_t now = NowSeconds();
    SendLocked(now);
    lock.unlock();
    EvaluateBackoff(now);
  }
}

void ReceiveData::StoreMetricValue() {
  CacheClock().SleepFor(absl::Seconds(CacheRandom().Intn(10)));
  std::cout << "[cache][PackageDataTimer] start consumer data." << std::endl;
  for (;;) {
    int64_t remaining = 0;
    funcs::MetricValue m = receiveQueue.Take(&remaining);
    Consume(std::move(m), remaining);
    receiveQueue.Done();
  }
}

void ReceiveData::PackageDataTimer(int64_t period_seconds) {
  for (;;) {
    CacheClock().SleepFor(absl::Seconds(period_seconds));
    if (BatchSize() > 0) sendData();
  }
}

void ReceiveData::appendData(funcs::MetricValue m) {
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
  int64_t now = NowSeconds();
  SendLocked(now);
  lock.unlock();
  EvaluateBackoff(now);
}

void ReceiveData::SendLocked(int64_t now) {
  ReqCount.fetch_add(1);
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  const config::ResenderConfig& resend = cfg->resend();

  const int64_t mono = MonoSeconds();
  if (BackoffOn(mono, StartSleepTime, SleepTime, start_mono)) {
    StoreBatch(resend.Datadir, items);
  } else {
    bool sent = ThreeAttempts(
        [&](int attempt) { return grpc::Update(items, attempt); }, grpc::TransferRetryNum,
        SuccessCount, FailedCount,
        "[cache][sendData] ReceiveData\xef\xbc\x8c sender to transfer failed, retry ", stopping_);
    if (!sent && resend.Enabled) StoreBatch(resend.Datadir, items);
  }

  if (BackoffOn(mono, StartSleepTimeGray, SleepTimeGray, start_mono_gray)) {
    std::cout << absl::StrFormat(
        "===>[gray] reqNum: %d, success: %d, failed: %d, StartSleepTime: %d, sleep time: %d\n",
        ReqCount.load(), SuccessCountGray.load(), FailedCountGray.load(), StartSleepTimeGray.load(),
        SleepTimeGray.load());
    std::cout.flush();
    StoreBatch(resend.Datadirgray, items);
  } else if (!cfg->transfer().Gray.empty()) {
    bool sent = ThreeAttempts([&](int) { return grpc::UpdateGary(items); },
                              grpc::TransferGrayRetryNum, SuccessCountGray, FailedCountGray,
                              "[grpc][sendData] sender to transfer gray failed, retry ", stopping_);
    if (!sent && resend.Enabled) StoreBatch(resend.Datadirgray, items);
  }
  items = std::vector<funcs::MetricValue>();
  batch_size_.store(0);
}

size_t ReceiveData::SpoolOnStop(absl::Duration limit, std::vector<funcs::MetricValue> extra) {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  if (!cfg->resend().Enabled) return 0;
  // A send in progress skips its remaining pauses and attempts and spools its batch itself.
  stopping_.Raise();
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
    std::vector<funcs::MetricValue> queued = receiveQueue.TakeAll();
    queued.insert(queued.end(), std::make_move_iterator(extra.begin()),
                  std::make_move_iterator(extra.end()));
    if (!queued.empty()) StoreBatch(cfg->resend().Datadir, queued);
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
    std::vector<funcs::MetricValue> pending = std::move(items);
    items.clear();
    batch_size_.store(0);
    lock.unlock();
    std::vector<funcs::MetricValue> queued = receiveQueue.TakeAll();
    pending.insert(pending.end(), std::make_move_iterator(queued.begin()),
                   std::make_move_iterator(queued.end()));
    pending.insert(pending.end(), std::make_move_iterator(extra.begin()),
                   std::make_move_iterator(extra.end()));
    extra.clear();
    if (!pending.empty()) {
      StoreBatch(cfg->resend().Datadir, pending);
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
