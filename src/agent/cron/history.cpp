// SPDX-License-Identifier: Apache-2.0
#include "agent/cron/history.h"

#include <algorithm>

#include "agent/config/config.h"
#include "agent/toolkits/sys/klog.h"

namespace agent::cron {

absl::Duration IfaceRefreshPauseStoringDefault() {
  return absl::Seconds(
      config::AtLeastOrStore(config::Config()->interval().Net, 1, 60, [](config::GlobalConfig& c) {
        if (!c.Interval) c.Interval.emplace();
        if (c.Interval->Net < 1) c.Interval->Net = 60;
      }));
}

absl::Duration SelfCpuRefreshPauseStoringDefault() {
  return absl::Seconds(config::AtLeastOrStore(config::Config()->interval().Agent, 1, 10,
                                              [](config::GlobalConfig& c) {
                                                if (!c.Interval) c.Interval.emplace();
                                                if (c.Interval->Agent < 1) c.Interval->Agent = 10;
                                              }));
}

absl::Duration WatchedCpuRefreshPauseStoringDefault() {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  const int64_t seconds = config::AtLeastOrStore(cfg->Transfer ? cfg->Transfer->Interval : 0, 1, 60,
                                                 [](config::GlobalConfig& c) {
                                                   if (!c.Transfer) c.Transfer.emplace();
                                                   if (c.Transfer->Interval < 1)
                                                     c.Transfer->Interval = 60;
                                                 });
  // An interval of 1 would give 0: "ps aux" back to back.
  return absl::Seconds(std::max<int64_t>(1, seconds / 2));
}

void AddHistoryTasks(common::Scheduler& scheduler, int lane, funcs::Collectors& collectors) {
  using Task = common::Scheduler::Task;
  using OnTimer = common::Scheduler::OnTimer;
  constexpr auto kAfterRun = common::Scheduler::Cadence::kAfterRun;
  funcs::Collectors* c = &collectors;
  common::StopFlag* stop = &scheduler.stop_flag();
  // Two reads of /proc files a second: on the timer thread.
  scheduler.Add(Task{.name = "history.second",
                     .lane = lane,
                     .cadence = kAfterRun,
                     .period = [] { return absl::Seconds(1); },
                     .on_timer =
                         [c] {
                           (void)c->cpu.UpdateCpuStat();
                           (void)c->disks.UpdateDiskStats();
                           return OnTimer::kDone;
                         }});
  // Reads of /proc/net/dev and of each interface's link speed in /sys: on a worker, since a
  // /sys read can be held (a driver that sleeps) and the timer must not be.
  scheduler.Add(Task{.name = "history.iface",
                     .lane = lane,
                     .cadence = kAfterRun,
                     .period = IfaceRefreshPauseStoringDefault,
                     .run = [c] {
                       (void)c->ifaces.UpdateIfStats();
                       return true;
                     }});
  scheduler.Add(Task{.name = "history.self_cpu",
                     .lane = lane,
                     .cadence = kAfterRun,
                     .period = SelfCpuRefreshPauseStoringDefault,
                     .run = [c, stop] {
                       c->process_cpu.UpdateProcessStat(*stop);
                       return true;
                     }});
  // With no watched name the run only drops the entries of ended processes (a look at /proc's
  // directory): on the timer thread. Otherwise "ps aux" and a second's measure, on a worker.
  scheduler.Add(Task{.name = "history.watched_cpu",
                     .lane = lane,
                     .cadence = kAfterRun,
                     .period = WatchedCpuRefreshPauseStoringDefault,
                     .run =
                         [c, stop] {
                           c->process_cpu.UpdateCommonProcessStat(c->WatchedNames(), *stop);
                           return true;
                         },
                     .on_timer =
                         [c, stop] {
                           const std::vector<std::string> names = c->WatchedNames();
                           if (!names.empty()) return OnTimer::kToWorker;
                           c->process_cpu.UpdateCommonProcessStat(names, *stop);
                           return OnTimer::kDone;
                         }});
}

bool FollowerStop::StopAndWait(absl::Duration limit) {
  flag_.Raise();
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, absl::ToChronoNanoseconds(limit), [this] { return !running_; });
}

void FollowerStop::Begin() {
  std::lock_guard<std::mutex> lock(mu_);
  running_ = true;
}

void FollowerStop::End() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
  }
  cv_.notify_all();
}

void AddKernelLogWatcher(common::Scheduler& scheduler, int lane, funcs::Collectors& collectors,
                         const std::string& logdir, const std::string& path, FollowerStop* stop,
                         const std::string& kmsg_path) {
  funcs::Collectors* c = &collectors;
  common::Scheduler* s = &scheduler;
  const std::string name = "klog.watch";
  // No thread waits for the first rules: they wake the task when they come, and a look a minute
  // backs that up.
  collectors.klog_rules.SetOnInited([s, name] { s->Wake(name); });
  scheduler.Add(common::Scheduler::Task{
      .name = name,
      .lane = lane,
      .cadence = common::Scheduler::Cadence::kAfterRun,
      .period = [] { return absl::Seconds(60); },
      .run =
          [c, s, logdir, path, stop, kmsg_path] {
            if (stop == nullptr) {
              toolkits::sys::CollectKernelLog(logdir, path, c->klog_rules, c->klog_alarm,
                                              c->clock(), s->stop_flag(), kmsg_path);
              return false;
            }
            stop->Begin();
            toolkits::sys::CollectKernelLog(logdir, path, c->klog_rules, c->klog_alarm, c->clock(),
                                            stop->flag(), kmsg_path);
            stop->End();
            return false;
          },
      // Until the rules are fetched there is nothing to follow: no worker is woken.
      .on_timer =
          [c] {
            using OnTimer = common::Scheduler::OnTimer;
            return c->klog_rules.inited() ? OnTimer::kToWorker : OnTimer::kDone;
          },
      .align = true});
}

}  // namespace agent::cron
