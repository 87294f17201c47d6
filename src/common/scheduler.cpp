// SPDX-License-Identifier: Apache-2.0
#include "common/scheduler.h"

#include <algorithm>
#include <utility>

#include "common/thread.h"
#include "common/thread_name.h"

namespace common {

Scheduler::Scheduler(Options options)
    : clock_(options.clock != nullptr ? *options.clock : SystemClock()),
      idle_worker_(options.idle_worker),
      name_(std::move(options.name)),
      lane_names_(std::move(options.lane_names)),
      on_thread_error_(std::move(options.on_thread_error)) {
  GrowLanes(std::max<size_t>(1, options.lane_workers.size()));
  for (size_t i = 0; i < options.lane_workers.size(); ++i) {
    lanes_[i]->max_workers = std::max(1, options.lane_workers[i]);
  }
}

void Scheduler::GrowLanes(size_t n) {
  while (lanes_.size() < n) lanes_.push_back(std::make_unique<Lane>());
}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Add(Task task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  if (task.lane < 0) task.lane = 0;
  GrowLanes(static_cast<size_t>(task.lane) + 1);
  auto e = std::make_unique<Entry>();
  e->task = std::move(task);
  e->period = e->task.period ? e->task.period() : absl::ZeroDuration();
  e->due = e->task.first;
  if (started_) {
    e->due += clock_.Monotonic();
    if (Aligned(*e)) e->due = OnGrid(e->due, e->period);
  }
  e->phase = e->due;
  entries_.push_back(std::move(e));
  kick_.Raise();
}

void Scheduler::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  start_ = clock_.Monotonic();
  // Tasks added before the start count their first run from it.
  for (auto& e : entries_) {
    e->due += start_;
    e->phase += start_;
  }
  absl::StatusOr<std::thread> timer = StartThread(name_ + "-timer", [this] { TimerLoop(); });
  if (!timer.ok()) {
    // Nothing will run: the owner sees it in threads() (0) and gives up its start.
    if (on_thread_error_) on_thread_error_(timer.status());
    return;
  }
  timer_ = std::move(*timer);
}

void Scheduler::Stop() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      stop_.Raise();
      kick_.Raise();
      // Runs that were due but not begun are dropped.
      for (auto& l : lanes_) {
        for (Entry* e : l->ready) {
          e->running = false;
          --in_flight_;
        }
        l->ready.clear();
      }
      for (Waiter* w : waiting_) w->cv.notify_one();
    }
  }
  if (timer_.joinable()) timer_.join();
  std::map<int64_t, std::thread> workers;
  {
    std::unique_lock<std::mutex> lock(mu_);
    idle_cv_.wait(lock, [this] { return in_flight_ == 0; });
    workers.swap(workers_);
    exited_.clear();
  }
  for (auto& [id, t] : workers) t.join();
}

void Scheduler::Wake(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  const absl::Duration now = started_ ? clock_.Monotonic() : start_;
  for (auto& e : entries_) {
    if (e->done || e->task.name != name) continue;
    if (e->running) {
      e->woken = true;
    } else if (e->due > now) {
      // A tick task runs once more between its ticks; its grid stays.
      if (e->task.cadence == Cadence::kTicks) e->extra = true;
      e->due = now;
      kick_.Raise();
    }
  }
}

int Scheduler::RunDue() {
  std::unique_lock<std::mutex> lock(mu_);
  int started = 0;
  // Until nothing is due: a run may make another one due at once (a tick that fell during it).
  for (;;) {
    idle_cv_.wait(lock, [this] { return in_flight_ == 0; });
    if (stopping_) break;
    const absl::Duration now = clock_.Monotonic();
    int round = 0;
    std::vector<Entry*> hooked;
    for (auto& e : entries_) {
      if (e->done || e->running || e->due > now) continue;
      ++round;
      if (e->task.on_timer) {
        e->running = true;
        ++in_flight_;
        hooked.push_back(e.get());
      } else {
        Dispatch(e.get());
      }
    }
    if (!hooked.empty()) RunHooks(hooked, lock);
    if (round == 0) break;
    started += round;
  }
  return started;
}

int Scheduler::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return (timer_.joinable() && !stopping_ ? 1 : 0) + worker_count_;
}

int64_t Scheduler::runs(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t n = 0;
  for (const auto& e : entries_) {
    if (e->task.name == name) n += e->runs;
  }
  return n;
}

void Scheduler::TimerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // Re-armed before the look: a change made after it wakes the wait below at once.
    kick_.Reset();
    const absl::Duration now = clock_.Monotonic();
    RetryStarts(now);
    absl::Duration next = retry_start_at_;
    std::vector<Entry*> inline_runs;
    for (auto& e : entries_) {
      if (e->done || e->running) continue;
      if (e->due > now + Slack(*e)) {
        next = std::min(next, e->due);
      } else if (e->task.on_timer) {
        e->running = true;
        ++in_flight_;
        inline_runs.push_back(e.get());
      } else {
        Dispatch(e.get());
      }
    }
    if (!inline_runs.empty()) {
      RunHooks(inline_runs, lock);
      continue;  // time went by: look again
    }
    timer_wake_ = next;
    lock.unlock();
    clock_.SleepFor(next == absl::InfiniteDuration() ? absl::Hours(24) : next - now, kick_);
    lock.lock();
  }
}

void Scheduler::RunHooks(const std::vector<Entry*>& due, std::unique_lock<std::mutex>& lock) {
  // Short reads and checks run here: no worker is woken for them.
  lock.unlock();
  std::vector<OnTimer> outcomes;
  outcomes.reserve(due.size());
  for (Entry* e : due) outcomes.push_back(e->task.on_timer());
  lock.lock();
  for (size_t i = 0; i < due.size(); ++i) {
    Entry* e = due[i];
    if (outcomes[i] == OnTimer::kToWorker) {
      e->running = false;
      --in_flight_;
      if (!stopping_) Dispatch(e);
      continue;
    }
    if (outcomes[i] == OnTimer::kEnded) e->done = true;
    Finish(e);
  }
}

absl::Duration Scheduler::OnGrid(absl::Duration due, absl::Duration period) const {
  // A pause counted from the end of a short run that began on a whole second of the start, or
  // the first run of a task added shortly after the start, ends just after a whole second: it
  // ends on it instead, with the runs of the other tasks.
  if (period < absl::Seconds(1)) return due;
  const absl::Duration tolerance = std::min(absl::Milliseconds(50), period / 20);
  const absl::Duration since = due - start_;
  const absl::Duration off = since - absl::Floor(since, absl::Seconds(1));
  if (off <= tolerance) return due - off;
  return due;
}

bool Scheduler::Aligned(const Entry& e) {
  return e.task.cadence == Cadence::kTicks || e.task.align;
}

absl::Duration Scheduler::Slack(const Entry& e) {
  if (!Aligned(e)) return absl::ZeroDuration();
  return std::max(absl::ZeroDuration(), std::min(absl::Milliseconds(10), e.period / 10));
}

void Scheduler::JoinExited() { JoinEnded(workers_, exited_); }

void Scheduler::Dispatch(Entry* e) {
  e->running = true;
  ++in_flight_;
  Lane& l = *lanes_[e->task.lane];
  if (l.busy >= l.max_workers) {  // a busy worker of the lane takes it when it is free
    l.ready.push_back(e);
    return;
  }
  ++l.busy;
  if (!waiting_.empty()) {
    // The worker that went idle last: the others stay idle and end once idle long enough, so
    // only the workers the load needs stay alive.
    Waiter* w = waiting_.back();
    waiting_.pop_back();
    w->job = e;
    w->cv.notify_one();
    return;
  }
  JoinExited();
  const int64_t id = next_worker_++;
  absl::StatusOr<std::thread> worker = StartThread(WorkerName(e->task.lane), [this, e, id] {
    WorkerLoop(e);
    std::lock_guard<std::mutex> lock(mu_);
    exited_.push_back(id);
  });
  if (!worker.ok()) {
    // The run waits at the head of its lane: a worker of the lane takes it when one is free, or
    // the timer tries another start a moment later.
    --l.busy;
    l.ready.push_front(e);
    retry_start_at_ = clock_.Monotonic() + kStartRetry;
    kick_.Raise();
    if (!start_failing_ && on_thread_error_) on_thread_error_(worker.status());
    start_failing_ = true;
    return;
  }
  start_failing_ = false;
  ++worker_count_;
  workers_[id] = std::move(*worker);
}

void Scheduler::RetryStarts(absl::Duration now) {
  if (retry_start_at_ > now) return;
  retry_start_at_ = absl::InfiniteDuration();
  for (auto& l : lanes_) {
    while (!l->ready.empty() && l->busy < l->max_workers &&
           retry_start_at_ == absl::InfiniteDuration()) {
      Entry* e = l->ready.front();
      l->ready.pop_front();
      e->running = false;
      --in_flight_;
      Dispatch(e);
    }
  }
}

std::string Scheduler::WorkerName(int lane) const {
  return name_ + "-" +
         (static_cast<size_t>(lane) < lane_names_.size() ? lane_names_[lane]
                                                         : "lane" + std::to_string(lane));
}

void Scheduler::WorkerLoop(Entry* job) {
  std::unique_lock<std::mutex> lock(mu_);
  int named = -1;  // the lane whose name the thread bears
  while (true) {
    if (job != nullptr) {
      Lane& l = *lanes_[job->task.lane];  // lanes only grow and keep their addresses
      if (stopping_) {  // handed before the stop and not begun: dropped like the lists' runs
        job->running = false;
        --in_flight_;
        --l.busy;
        idle_cv_.notify_all();
        job = nullptr;
        continue;
      }
      const int lane = job->task.lane;
      lock.unlock();
      if (lane != named) {
        NameThisThread(WorkerName(lane));
        named = lane;
      }
      const bool again = job->task.run();
      lock.lock();
      if (!again) job->done = true;
      Finish(job);
      if (!l.ready.empty()) {
        job = l.ready.front();
        l.ready.pop_front();
      } else {
        --l.busy;
        job = nullptr;
      }
      continue;
    }
    if (stopping_) break;
    Waiter w;
    waiting_.push_back(&w);
    w.cv.wait_for(lock, absl::ToChronoNanoseconds(idle_worker_),
                  [&] { return stopping_ || w.job != nullptr; });
    job = w.job;
    if (job == nullptr) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &w));
      if (!stopping_) break;  // idle too long: the next due run starts a new worker
    }
  }
  --worker_count_;
}

void Scheduler::Finish(Entry* e) {
  e->running = false;
  ++e->runs;
  --in_flight_;
  const bool woken = std::exchange(e->woken, false);
  const bool extra = std::exchange(e->extra, false);
  if (!stopping_ && !e->done) {
    const absl::Duration now = clock_.Monotonic();
    if (e->task.cadence == Cadence::kAfterRun) {
      e->period = e->task.period ? e->task.period() : absl::ZeroDuration();
      if (e->period <= absl::ZeroDuration()) {
        e->done = true;
      } else {
        e->due = now + e->period;
        if (e->task.align) e->due = OnGrid(e->due, e->period);
      }
    } else if (e->period <= absl::ZeroDuration()) {
      e->done = true;
    } else if (!woken) {  // a woken run is an extra one: the grid's next tick stays due after it
      // After a tick's run the next tick is due; after an extra run the tick that was due before
      // it still is (it may be the first, still ahead of the grid's origin). When that tick fell
      // during the run, the last tick at or before now runs at once and the others are dropped.
      const int64_t next = extra ? e->tick : e->tick + 1;
      const absl::Duration next_at = e->phase + next * e->period;
      if (now >= next_at) {
        e->tick = (now - e->phase) / e->period;
        e->due = now;
      } else {
        e->tick = next;
        e->due = next_at;
      }
    }
    if (woken && !e->done) {
      e->due = now;
      e->extra = extra;  // the run after an extra run, woken during it, is an extra one too
    }
    if (!e->done && e->due < timer_wake_) kick_.Raise();
  }
  idle_cv_.notify_all();
}

}  // namespace common
