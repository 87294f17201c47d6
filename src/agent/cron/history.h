// SPDX-License-Identifier: Apache-2.0
// The history refreshers: they keep the samples that the rate collectors compare fresh, and the
// kernel-log watcher that notes matches for its collector.
#ifndef AGENT_CRON_HISTORY_H_
#define AGENT_CRON_HISTORY_H_

#include <condition_variable>
#include <mutex>
#include <string>

#include "absl/time/time.h"
#include "agent/funcs/mappers.h"
#include "common/scheduler.h"

namespace agent::cron {

// Pauses of the refreshers, read anew after every refresh; a configured value below 1 is
// written back to the configuration as its default first.
// "interval" "net" seconds (60).
absl::Duration IfaceRefreshPauseStoringDefault();
// "interval" "agent" seconds (10).
absl::Duration SelfCpuRefreshPauseStoringDefault();
// Half the "transfer" "interval" (60), at least one second.
absl::Duration WatchedCpuRefreshPauseStoringDefault();

// Adds to `scheduler` on `lane`, each task running again a pause after it ends:
//   "history.second"      CPU and block-device samples, every second;
//   "history.iface"       the interfaces;
//   "history.self_cpu"    the CPU-table entries of the agent itself (and its updater);
//   "history.watched_cpu" the CPU-table entries of the watched processes.
// Each runs first at the start.
void AddHistoryTasks(common::Scheduler& scheduler, int lane, funcs::Collectors& collectors);

// The kernel-log follower's own stop: the agent ends the follower before it spools the matches
// noted so far, since a line matched after that would be noted and never handed on. Thread-safe.
class FollowerStop {
 public:
  common::StopFlag& flag() { return flag_; }
  // Raises the flag and waits, at most `limit`, for a follower run under way to return; true
  // when none runs any more.
  bool StopAndWait(absl::Duration limit);
  // A follower run begins or ends (the watcher's task).
  void Begin();
  void End();

 private:
  common::StopFlag flag_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;  // guarded by mu_
};

// Adds the kernel-log watcher on `lane`: once the first rules have come (they wake it), one run
// that lasts until the scheduler stops (or `stop`, when given, is raised) follows `path`, keeping
// its record file in `logdir` (or the kernel's log device `kmsg_path`, when given, while `path`
// does not exist).
void AddKernelLogWatcher(common::Scheduler& scheduler, int lane, funcs::Collectors& collectors,
                         const std::string& logdir, const std::string& path,
                         FollowerStop* stop = nullptr, const std::string& kmsg_path = "");

}  // namespace agent::cron

#endif  // AGENT_CRON_HISTORY_H_
