// SPDX-License-Identifier: Apache-2.0
#include "agent/cron/history.h"

#include <algorithm>
#include <thread>

#include "agent/config/config.h"
#include "agent/funcs/cpu.h"
#include "agent/funcs/disk.h"
#include "agent/funcs/net.h"
#include "agent/funcs/process_cpu.h"
#include "agent/toolkits/sys/klog.h"

namespace agent::cron {
namespace {

common::Clock& ClockOf(const HistoryOptions& o) {
  return o.clock != nullptr ? *o.clock : common::SystemClock();
}

}  // namespace

void RunIfaceHistory(const HistoryOptions& options) {
  common::Clock& clock = ClockOf(options);
  for (int64_t pass = 0; options.max_passes < 0 || pass < options.max_passes; ++pass) {
    (void)funcs::UpdateIfStats(options.proc_root, options.sys_root, &clock);
    int64_t seconds = config::Config()->interval().Net;
    if (seconds < 1) {
      seconds = 60;
      config::Update([](config::GlobalConfig& c) {
        if (!c.Interval) c.Interval.emplace();
        if (c.Interval->Net < 1) c.Interval->Net = 60;
      });
    }
    clock.SleepFor(absl::Seconds(seconds));
  }
}

void RunSecondHistory(const HistoryOptions& options) {
  common::Clock& clock = ClockOf(options);
  for (int64_t pass = 0; options.max_passes < 0 || pass < options.max_passes; ++pass) {
    (void)funcs::UpdateCpuStat(options.proc_root);
    (void)funcs::UpdateDiskStats(options.proc_root, &clock);
    clock.SleepFor(absl::Seconds(1));
  }
}

void RunProcessHistory(const HistoryOptions& options) {
  common::Clock& clock = ClockOf(options);
  for (int64_t pass = 0; options.max_passes < 0 || pass < options.max_passes; ++pass) {
    funcs::UpdateProcessStat(clock);
    int64_t seconds = config::Config()->interval().Agent;
    if (seconds < 1) {
      seconds = 10;
      config::Update([](config::GlobalConfig& c) {
        if (!c.Interval) c.Interval.emplace();
        if (c.Interval->Agent < 1) c.Interval->Agent = 10;
      });
    }
    clock.SleepFor(absl::Seconds(seconds));
  }
}

void RunWatchedProcessHistory(const HistoryOptions& options) {
  common::Clock& clock = ClockOf(options);
  for (int64_t pass = 0; options.max_passes < 0 || pass < options.max_passes; ++pass) {
    funcs::UpdateCommonProcessStat(clock);
    std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
    int64_t seconds = cfg->Transfer ? cfg->Transfer->Interval : 0;
    if (seconds < 1) {
      seconds = 60;
      config::Update([](config::GlobalConfig& c) {
        if (!c.Transfer) c.Transfer.emplace();
        if (c.Transfer->Interval < 1) c.Transfer->Interval = 60;
      });
    }
    // An interval of 1 would give 0: "ps aux" back to back.
    clock.SleepFor(absl::Seconds(std::max<int64_t>(1, seconds / 2)));
  }
}

void InitDataHistory() {
  std::thread([] { RunIfaceHistory(); }).detach();
  std::thread([] { RunProcessHistory(); }).detach();
  std::thread([] { RunWatchedProcessHistory(); }).detach();
  std::thread([logdir = config::Config()->log().Logdir] {
    toolkits::sys::CollectKernelLog(logdir);
  }).detach();
  RunSecondHistory();
}

}  // namespace agent::cron
