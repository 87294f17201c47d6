// SPDX-License-Identifier: Apache-2.0
// Up to N worker threads taking tasks in arrival order. A worker is started only when a task
// finds none idle, and ends after it has been idle for a while, so a pool that is rarely used
// costs no thread.
#ifndef COMMON_WORKER_POOL_H_
#define COMMON_WORKER_POOL_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace common {

class WorkerPool {
 public:
  // Workers are named `name` (see common/thread_name.h).
  explicit WorkerPool(int max_workers, absl::Duration idle = absl::Seconds(30),
                      std::string name = "worker");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; after Shutdown it is dropped. When a worker is wanted and cannot be started,
  // the task waits for a busy worker, or, with none alive, runs in the caller.
  void Enqueue(std::function<void()> task);
  // Told of the first failed worker start of a run of them, with whether the task then runs in
  // the caller. Set before use.
  void SetOnThreadError(std::function<void(const absl::Status&, bool in_place)> fn);
  // Runs what is queued, then ends and joins every worker.
  void Shutdown();
  // Workers alive now.
  int threads() const;

 private:
  void Run(int64_t id);
  void JoinEnded();  // under mu_

  const int max_;
  const absl::Duration idle_;
  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;                         // guarded by mu_
  int workers_ = 0;                                                 // guarded by mu_
  int idle_workers_ = 0;                                            // guarded by mu_
  bool done_ = false;                                               // guarded by mu_
  int64_t next_id_ = 0;                                             // guarded by mu_
  std::map<int64_t, std::thread> threads_;                          // guarded by mu_
  std::vector<int64_t> ended_;                                      // guarded by mu_
  bool start_failing_ = false;                                      // guarded by mu_
  std::function<void(const absl::Status&, bool)> on_thread_error_;  // guarded by mu_
};

}  // namespace common

#endif  // COMMON_WORKER_POOL_H_
