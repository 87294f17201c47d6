// SPDX-License-Identifier: Apache-2.0
// The bounded queue between the collectors and the batch.
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "agent/cache/queue.h"

namespace agent::cache {

std::optional<record::MetricValue> BoundedQueue::Put(record::MetricValue m) {
  std::vector<record::MetricValue> one;
  one.push_back(std::move(m));
  std::vector<record::MetricValue> refused = PutAll(std::move(one));
  if (refused.empty()) return std::nullopt;
  return std::move(refused.front());
}

std::vector<record::MetricValue> BoundedQueue::PutAll(std::vector<record::MetricValue> ms) {
  return Put(std::move(ms), true, nullptr);
}

std::vector<record::MetricValue> BoundedQueue::TryPutAll(std::vector<record::MetricValue> ms,
                                                         uint64_t* accepted) {
  return Put(std::move(ms), false, accepted);
}

uint64_t BoundedQueue::accepted() {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

bool BoundedQueue::closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

std::vector<record::MetricValue> BoundedQueue::Put(std::vector<record::MetricValue> ms, bool wait,
                                                   uint64_t* accepted) {
  std::unique_lock<std::mutex> lock(mu_);
  const size_t limit = static_cast<size_t>(std::max<int64_t>(capacity_, 1));
  size_t i = 0;
  // The consumer takes until it finds the queue empty, so only a put into an empty queue needs
  // telling: until it finds it empty again, it sees whatever follows.
  bool untold = false;
  while (i < ms.size() && !closed_) {
    if (items_.size() < limit) {
      if (items_.empty()) untold = true;
      items_.push_back(std::move(ms[i++]));
      ++accepted_;
      continue;
    }
    if (!wait) break;
    if (untold) {
      // What was put so far must reach the consumer before this producer sleeps.
      untold = false;
      lock.unlock();
      if (on_put_) on_put_();
      lock.lock();
      continue;  // there may be room by now
    }
    ++waiting_producers_;
    not_full_.wait(lock, [&] { return items_.size() < limit || closed_; });
    --waiting_producers_;
  }
  if (accepted != nullptr) *accepted = accepted_;
  lock.unlock();
  if (untold && on_put_) on_put_();
  ms.erase(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(i));
  return ms;
}

bool BoundedQueue::TryTake(record::MetricValue* out, int64_t* remaining) {
  std::lock_guard<std::mutex> lock(mu_);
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

}  // namespace agent::cache
