// SPDX-License-Identifier: Apache-2.0
#include "common/worker_pool.h"

#include <algorithm>
#include <utility>

#include "common/thread.h"

namespace common {

WorkerPool::WorkerPool(int max_workers, absl::Duration idle, std::string name)
    : max_(std::max(1, max_workers)), idle_(idle), name_(std::move(name)) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Enqueue(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  if (done_) return;
  tasks_.push_back(std::move(task));
  // One idle worker per queued task; otherwise a new worker while the cap allows.
  if (static_cast<int>(tasks_.size()) <= idle_workers_) {
    cv_.notify_one();
    return;
  }
  if (workers_ >= max_) {
    if (idle_workers_ > 0) cv_.notify_one();
    return;
  }
  JoinEnded();
  const int64_t id = next_id_++;
  absl::StatusOr<std::thread> worker = StartThread(name_, [this, id] { Run(id); });
  if (worker.ok()) {
    ++workers_;
    threads_[id] = std::move(*worker);
    start_failing_ = false;
    return;
  }
  // No new worker: a busy one takes the task when it is free; with none at all, it runs here.
  const bool first = !start_failing_;
  start_failing_ = true;
  std::function<void()> in_place;
  if (workers_ == 0) {
    in_place = std::move(tasks_.back());
    tasks_.pop_back();
  }
  std::function<void(const absl::Status&, bool)> tell = first ? on_thread_error_ : nullptr;
  lock.unlock();
  if (tell) tell(worker.status(), in_place != nullptr);
  if (in_place) in_place();
}

void WorkerPool::SetOnThreadError(std::function<void(const absl::Status&, bool)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  on_thread_error_ = std::move(fn);
}

void WorkerPool::Run(int64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (done_) break;
    ++idle_workers_;
    const bool woke = cv_.wait_for(lock, absl::ToChronoNanoseconds(idle_),
                                   [this] { return done_ || !tasks_.empty(); });
    --idle_workers_;
    if (!woke) break;  // idle too long: a later task starts a new worker
  }
  --workers_;
  ended_.push_back(id);
}

void WorkerPool::JoinEnded() { common::JoinEnded(threads_, ended_); }

void WorkerPool::Shutdown() {
  std::map<int64_t, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
    threads.swap(threads_);
    ended_.clear();
  }
  for (auto& [id, t] : threads) t.join();
}

int WorkerPool::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_;
}

}  // namespace common
