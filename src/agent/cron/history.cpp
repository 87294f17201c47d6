#include "agent/cron/history.h"

#include <thread>

#include "agent/config/config.h"
#include "agent/funcs/cpu.h"
#include "agent/funcs/disk.h"
#include "agent/funcs/net.h"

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

void InitDataHistory() {
  std::thread([] { RunIfaceHistory(); }).detach();
  RunSecondHistory();
}

}  // namespace agent::cron
